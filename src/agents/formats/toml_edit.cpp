#include "agents/formats/toml_edit.h"

#include <toml++/toml.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace velmora::agents {
namespace {

bool is_prefix(const TomlPath& pre, const TomlPath& full) {
  return pre.size() <= full.size() && std::equal(pre.begin(), pre.end(), full.begin());
}
bool is_proper_prefix(const TomlPath& pre, const TomlPath& full) {
  return pre.size() < full.size() && is_prefix(pre, full);
}
TomlPath join(const TomlPath& path, std::string_view key) {
  TomlPath out = path;
  out.emplace_back(key);
  return out;
}
TomlPath join(const TomlPath& path, const TomlPath& more) {
  TomlPath out = path;
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

Error invalid_table(std::string_view key) {
  return make_error("Invalid table: " + std::string(key));
}

std::string render_value(const TomlValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return render_toml_string(*s);
  return std::to_string(std::get<std::int64_t>(value));
}

// The members of `copy` with `replace` set: in place where the copy has the
// member, after the others where it has not.
std::vector<std::pair<TomlPath, std::string>> merged_members(const TomlTableCopy& copy,
                                                             const TomlReplacements& replace) {
  auto members = copy.members;
  for (const auto& [name, value] : replace) {
    auto it = std::find_if(members.begin(), members.end(),
                           [&](const auto& m) { return m.first.size() == 1 && m.first[0] == name; });
    if (it != members.end()) {
      it->second = render_value(value);
    } else {
      members.emplace_back(TomlPath{name}, render_value(value));
    }
  }
  return members;
}

std::string section_body(const std::vector<std::pair<TomlPath, std::string>>& members, const std::string& nl) {
  std::string body;
  for (const auto& [k, v] : members) body += render_toml_path(k) + " = " + v + nl;
  return body;
}

Result<std::shared_ptr<toml::table>> read_toml(std::string_view text) {
  try {
    return std::make_shared<toml::table>(toml::parse(text));
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return make_error(std::string(e.description()) + " (line " + std::to_string(at.line) + ", column " +
                      std::to_string(at.column) + ")");
  }
}

// Line breaks directly before `pos`, a CR LF counting as one.
int trailing_breaks(std::string_view text, std::size_t pos) {
  int n = 0;
  while (pos > 0 && text[pos - 1] == '\n') {
    ++n;
    --pos;
    if (pos > 0 && text[pos - 1] == '\r') --pos;
  }
  return n;
}

// Past the line that starts at `pos`, its break included.
std::size_t next_line(std::string_view text, std::size_t pos) {
  const std::size_t lf = text.find('\n', pos);
  return lf == std::string_view::npos ? text.size() : lf + 1;
}

// What the line at `pos` holds besides blanks: its first byte, or 0 for none.
char line_start(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  if (pos >= text.size() || text[pos] == '\n' || text[pos] == '\r') return 0;
  return text[pos];
}

}  // namespace

bool is_toml_table(TomlKind kind) {
  return kind == TomlKind::standard_table || kind == TomlKind::implicit_table || kind == TomlKind::dotted_table ||
         kind == TomlKind::inline_table;
}

// A key/value with its full path. Section entries have no parent; members of an
// inline table point at it.
struct Def {
  TomlPath path;
  std::size_t container_len = 0;
  const TomlEntry* entry = nullptr;
  const TomlEntry* parent = nullptr;
};

struct TomlDocument::Parsed {
  std::shared_ptr<toml::table> data;
  TomlSyntax syntax;
  std::vector<TomlPath> arrays;  // paths of arrays of tables
  std::vector<bool> scoped;      // per section: inside an array of tables
  std::vector<Def> defs;         // outside arrays of tables, in text order
  std::string newline = "\n";

  const TomlSection* section(const TomlPath& path) const {
    if (path.empty()) return &syntax.sections[0];
    for (std::size_t i = 1; i < syntax.sections.size(); ++i) {
      if (!scoped[i] && syntax.sections[i].path == path) return &syntax.sections[i];
    }
    return nullptr;
  }
  const Def* def(const TomlPath& path) const {
    for (const auto& d : defs) {
      if (d.path == path) return &d;
    }
    return nullptr;
  }

  TomlKind kind(const TomlPath& path) const {
    if (path.empty()) return TomlKind::standard_table;
    for (const auto& a : arrays) {
      if (is_prefix(a, path)) return TomlKind::array_of_tables;
    }
    if (section(path) != nullptr) return TomlKind::standard_table;
    if (const Def* d = def(path)) {
      return d->entry->shape == TomlValueShape::inline_table ? TomlKind::inline_table : TomlKind::value;
    }
    for (const auto& d : defs) {
      if (is_proper_prefix(path, d.path) && path.size() > d.container_len) {
        return TomlKind::dotted_table;
      }
    }
    for (std::size_t i = 1; i < syntax.sections.size(); ++i) {
      if (is_proper_prefix(path, syntax.sections[i].path)) return TomlKind::implicit_table;
    }
    return TomlKind::absent;
  }

  // Where the own text of section `i` (i >= 1) ends: past its last key line (or
  // its header) and the comment lines right below it, but before the comments
  // that head the next section. Blank lines after it are not included.
  std::size_t body_end(std::string_view text, std::size_t i) const {
    const auto& s = syntax.sections[i];
    std::size_t pos = s.entries.empty() ? s.header_end : s.entries.back().line_end;
    const std::size_t limit = i + 1 < syntax.sections.size() ? syntax.sections[i + 1].lead_begin : text.size();
    while (pos < limit && line_start(text, pos) == '#') pos = next_line(text, pos);
    return std::min(pos, limit);
  }

  // Whether `path` lies in an inline table (is one, or is below one).
  bool inline_scope(const TomlPath& path) const {
    for (const auto& d : defs) {
      if (d.entry->shape == TomlValueShape::inline_table && is_prefix(d.path, path)) return true;
    }
    return false;
  }
};

Status validate_toml(std::string_view text) {
  auto data = read_toml(text);
  if (!data.ok()) return std::move(data).error();
  return ok_status();
}

namespace {

void index_entry(std::vector<Def>& defs, const TomlPath& container, const TomlEntry& entry, const TomlEntry* parent) {
  Def d;
  d.path = join(container, entry.key);
  d.container_len = container.size();
  d.entry = &entry;
  d.parent = parent;
  defs.push_back(d);
  const TomlPath own = defs.back().path;
  for (const auto& m : entry.members) index_entry(defs, own, m, &entry);
}

}  // namespace

Result<TomlDocument> TomlDocument::parse(std::string text) {
  TomlDocument doc;
  RETURN_IF_ERROR(doc.replace_text(std::move(text)));
  return doc;
}

Status TomlDocument::replace_text(std::string text) {
  auto data = read_toml(text);
  if (!data.ok()) return std::move(data).error();
  auto parsed = std::make_shared<Parsed>();
  parsed->data = std::move(data).value();
  auto syntax = scan_toml(text);
  if (!syntax.ok()) return std::move(syntax).error();
  parsed->syntax = std::move(syntax).value();
  const auto& sections = parsed->syntax.sections;
  for (const auto& s : sections) {
    if (s.array && std::find(parsed->arrays.begin(), parsed->arrays.end(), s.path) == parsed->arrays.end()) {
      parsed->arrays.push_back(s.path);
    }
  }
  parsed->scoped.assign(sections.size(), false);
  for (std::size_t i = 1; i < sections.size(); ++i) {
    for (const auto& a : parsed->arrays) {
      if (is_prefix(a, sections[i].path)) parsed->scoped[i] = true;
    }
  }
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (parsed->scoped[i]) continue;
    for (const auto& e : sections[i].entries) index_entry(parsed->defs, sections[i].path, e, nullptr);
  }
  const auto lf = text.find('\n');
  if (lf != std::string::npos && lf > 0 && text[lf - 1] == '\r') parsed->newline = "\r\n";
  text_ = std::move(text);
  parsed_ = std::move(parsed);
  return ok_status();
}

TomlTable TomlDocument::root() {
  return TomlTable(*this, {});
}

TomlKind TomlDocument::kind(const TomlPath& path) const {
  const TomlKind kind = parsed_->kind(path);
  if (kind == TomlKind::absent && std::find(created_.begin(), created_.end(), path) != created_.end()) {
    return TomlKind::standard_table;
  }
  return kind;
}

std::optional<std::string> TomlDocument::get_string(const TomlPath& path) const {
  const toml::node* node = parsed_->data.get();
  for (const auto& part : path) {
    const toml::table* table = node->as_table();
    if (table == nullptr) return std::nullopt;
    node = table->get(part);
    if (node == nullptr) return std::nullopt;
  }
  if (const auto* s = node->as_string()) return s->get();
  return std::nullopt;
}

std::vector<std::string> TomlDocument::keys(const TomlPath& path) const {
  std::vector<std::pair<std::size_t, std::string>> found;
  for (const auto& d : parsed_->defs) {
    if (is_proper_prefix(path, d.path)) found.emplace_back(d.entry->key_begin, d.path[path.size()]);
  }
  const auto& sections = parsed_->syntax.sections;
  for (std::size_t i = 1; i < sections.size(); ++i) {
    if (is_proper_prefix(path, sections[i].path)) {
      found.emplace_back(sections[i].begin, sections[i].path[path.size()]);
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& f : found) {
    if (seen.insert(f.second).second) out.push_back(std::move(f.second));
  }
  return out;
}

Status TomlDocument::apply(const std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::string>>& edits) {
  auto sorted = edits;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first.first > b.first.first; });
  std::string next = text_;
  for (const auto& [range, replacement] : sorted) {
    next.replace(range.first, range.second - range.first, replacement);
  }
  Status s = replace_text(std::move(next));
  if (!s.ok()) return Error::with_context("Edited TOML does not read back", std::move(s).error());
  return ok_status();
}

Status TomlDocument::insert_member(const TomlPath& path, const TomlPath& key, const std::string& value_text) {
  const Parsed& p = *parsed_;
  const std::string& nl = p.newline;
  const std::string line_text = render_toml_path(key) + " = " + value_text;
  // A line of its own at `pos`, the start of a line or the end of the text,
  // which may lack its final break.
  auto line_at = [&](std::size_t pos, const std::string& line) {
    std::string out;
    if (pos == text_.size() && !text_.empty() && text_.back() != '\n') out += nl;
    return out + line + nl;
  };
  switch (p.kind(path)) {
    case TomlKind::standard_table: {
      const TomlSection* s = p.section(path);
      if (!s->entries.empty()) {
        const std::size_t pos = s->entries.back().line_end;
        return apply({{{pos, pos}, line_at(pos, line_text)}});
      }
      if (!path.empty()) {
        return apply({{{s->header_end, s->header_end}, line_at(s->header_end, line_text)}});
      }
      // Keys of the root come before the first header, apart from it by a blank line.
      if (p.syntax.sections.size() > 1) {
        const std::size_t pos = p.syntax.sections[1].lead_begin;
        return apply({{{pos, pos}, line_text + nl + nl}});
      }
      return apply({{{text_.size(), text_.size()}, line_at(text_.size(), line_text)}});
    }
    case TomlKind::dotted_table: {
      const Def* last = nullptr;
      for (const auto& d : p.defs) {
        if (is_proper_prefix(path, d.path) && d.container_len < path.size()) last = &d;
      }
      TomlPath rel(path.begin() + static_cast<std::ptrdiff_t>(last->container_len), path.end());
      rel = join(rel, key);
      if (last->parent == nullptr) {
        const std::size_t pos = last->entry->line_end;
        return apply({{{pos, pos}, line_at(pos, render_toml_path(rel) + " = " + value_text)}});
      }
      const std::size_t pos = last->entry->value_end;
      return apply({{{pos, pos}, ", " + render_toml_path(rel) + " = " + value_text}});
    }
    case TomlKind::inline_table: {
      const TomlEntry* e = p.def(path)->entry;
      if (e->members.empty()) return apply({{{e->open + 1, e->close}, " " + line_text + " "}});
      const std::size_t pos = e->members.back().value_end;
      return apply({{{pos, pos}, ", " + line_text}});
    }
    case TomlKind::implicit_table: {
      // A header for the table itself, before the first of its sub-tables.
      const TomlSection* first = nullptr;
      for (std::size_t i = 1; i < p.syntax.sections.size() && first == nullptr; ++i) {
        if (is_proper_prefix(path, p.syntax.sections[i].path)) first = &p.syntax.sections[i];
      }
      const std::size_t pos = first->lead_begin;
      const int breaks = trailing_breaks(text_, pos);
      std::string sep = pos == 0 || breaks >= 2 ? "" : nl;
      return apply({{{pos, pos}, sep + "[" + render_toml_path(path) + "]" + nl + line_text + nl + nl}});
    }
    case TomlKind::absent: {
      if (p.inline_scope(path)) {
        TomlPath parent = path;
        TomlPath rel;
        while (!parent.empty() && p.kind(parent) == TomlKind::absent) {
          rel.insert(rel.begin(), parent.back());
          parent.pop_back();
        }
        return insert_member(parent, join(rel, key), value_text);
      }
      return insert_section(path, line_text + nl);
    }
    case TomlKind::value:
    case TomlKind::array_of_tables:
      break;
  }
  return invalid_table(path.empty() ? std::string() : path.back());
}

Status TomlDocument::insert_section(const TomlPath& path, const std::string& body, const std::string& after) {
  const Parsed& p = *parsed_;
  const auto& sections = p.syntax.sections;
  // The nearest table that exists; the new one follows the last of its sections.
  TomlPath anchor = path;
  TomlKind anchor_kind = TomlKind::absent;
  while (!anchor.empty()) {
    anchor.pop_back();
    anchor_kind = p.kind(anchor);
    if (anchor_kind != TomlKind::absent) break;
  }
  if (!anchor.empty() && !is_toml_table(anchor_kind)) return invalid_table(anchor.back());
  TomlPath scope = anchor;
  if (anchor_kind == TomlKind::dotted_table) {
    // Written by dotted keys in some section: that section's tables are the scope.
    for (const auto& d : p.defs) {
      if (is_proper_prefix(anchor, d.path) && d.container_len < anchor.size()) {
        scope.assign(d.path.begin(), d.path.begin() + static_cast<std::ptrdiff_t>(d.container_len));
      }
    }
  }
  std::size_t last = 0;
  for (std::size_t i = 1; i < sections.size(); ++i) {
    if (is_prefix(scope, sections[i].path)) last = i;
  }
  // Right after the last of those tables' keys: comments and blank lines that
  // follow stay with what comes next.
  const std::size_t pos = last == 0 ? text_.size() : p.body_end(text_, last);
  const std::string& nl = p.newline;
  const int breaks = trailing_breaks(text_, pos);
  std::string out = pos == 0 ? "" : breaks >= 2 ? "" : breaks == 1 ? nl : nl + nl;
  out += "[" + render_toml_path(path) + "]" + nl + body + after;
  if (pos < text_.size() && line_start(text_, pos) != 0) out += nl;
  return apply({{{pos, pos}, out}});
}

Status TomlDocument::set(const TomlPath& path, std::string_view key, const TomlValue& value) {
  const TomlPath full = join(path, key);
  const TomlKind kind = parsed_->kind(full);
  if (kind == TomlKind::value || kind == TomlKind::inline_table) {
    const TomlEntry* e = parsed_->def(full)->entry;
    return apply({{{e->value_begin, e->value_end}, render_value(value)}});
  }
  if (kind != TomlKind::absent) RETURN_IF_ERROR(remove(path, key));
  return insert_member(path, {std::string(key)}, render_value(value));
}

Status TomlDocument::set_all(const TomlPath& path, const TomlReplacements& values) {
  const Parsed& p = *parsed_;
  const std::string& nl = p.newline;
  std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::string>> in_place;
  std::string lines;  // the keys that are new, one line each
  std::unordered_set<std::string> seen;
  bool one_by_one = false;
  for (const auto& [key, value] : values) {
    const TomlPath full = join(path, key);
    const TomlKind kind = p.kind(full);
    if (!seen.insert(key).second) {
      one_by_one = true;
    } else if (kind == TomlKind::value || kind == TomlKind::inline_table) {
      const TomlEntry* e = p.def(full)->entry;
      in_place.push_back({{e->value_begin, e->value_end}, render_value(value)});
    } else if (kind == TomlKind::absent) {
      lines += render_toml_key(key) + " = " + render_value(value) + nl;
    } else {
      one_by_one = true;
    }
  }
  // All replaced in place, or all new lines of a (new) standard table other
  // than the root: each set would have gone where the one before left off.
  const TomlKind table = p.kind(path);
  if (!one_by_one && lines.empty()) return in_place.empty() ? ok_status() : apply(in_place);
  if (!one_by_one && in_place.empty() && !path.empty() && !p.inline_scope(path)) {
    if (table == TomlKind::absent) return insert_section(path, lines);
    if (table == TomlKind::standard_table) {
      const TomlSection* s = p.section(path);
      const std::size_t pos = s->entries.empty() ? s->header_end : s->entries.back().line_end;
      const bool open_line = pos == text_.size() && !text_.empty() && text_.back() != '\n';
      return apply({{{pos, pos}, (open_line ? nl : std::string()) + lines}});
    }
  }
  for (const auto& [key, value] : values) RETURN_IF_ERROR(set(path, key, value));
  return ok_status();
}

Status TomlDocument::set_empty_inline(const TomlPath& path, std::string_view key) {
  if (!parsed_->inline_scope(path)) return invalid_table(path.empty() ? "" : path.back());
  RETURN_IF_ERROR(remove(path, key));
  return insert_member(path, {std::string(key)}, "{}");
}

Status TomlDocument::remove(const TomlPath& path, std::string_view key) {
  const TomlPath full = join(path, key);
  std::erase_if(created_, [&](const TomlPath& t) { return is_prefix(full, t); });
  const Parsed& p = *parsed_;
  const TomlKind kind = p.kind(full);
  if (kind == TomlKind::absent) return ok_status();
  // Members of inline tables go one at a time: their commas depend on their
  // neighbours.
  for (const auto& d : p.defs) {
    const bool own = d.path == full;
    const bool dotted = is_proper_prefix(full, d.path) && d.container_len < full.size();
    if (d.parent == nullptr || (!own && !dotted)) continue;
    const auto& members = d.parent->members;
    const auto at = static_cast<std::size_t>(d.entry - members.data());
    if (members.size() == 1) {
      RETURN_IF_ERROR(apply({{{d.parent->open + 1, d.parent->close}, ""}}));
    } else if (at + 1 < members.size()) {
      RETURN_IF_ERROR(apply({{{d.entry->key_begin, members[at + 1].key_begin}, ""}}));
    } else {
      RETURN_IF_ERROR(apply({{{members[at - 1].value_end, d.entry->value_end}, ""}}));
    }
    return remove(path, key);
  }
  // Key lines that name the table from outside its sections (dotted keys, or the
  // key itself), then its sections with all deeper ones.
  std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::string>> edits;
  for (const auto& d : p.defs) {
    if (d.parent == nullptr && is_prefix(full, d.path) && d.container_len < full.size()) {
      edits.push_back({{d.entry->line_begin, d.entry->line_end}, ""});
    }
  }
  const auto& sections = p.syntax.sections;
  for (std::size_t i = 1; i < sections.size(); ++i) {
    if (!is_prefix(full, sections[i].path)) continue;
    std::size_t j = i;
    while (j + 1 < sections.size() && is_prefix(full, sections[j + 1].path)) ++j;
    // The tables' own text and the blank lines after it; comments that follow
    // a table are kept.
    std::size_t begin = sections[i].begin;
    const std::size_t own_end = p.body_end(text_, j);
    const std::size_t limit = j + 1 < sections.size() ? sections[j + 1].lead_begin : text_.size();
    std::size_t end = own_end;
    while (end < limit && line_start(text_, end) == 0) end = next_line(text_, end);
    if (own_end == text_.size() && trailing_breaks(text_, begin) >= 2) {
      // The last tables of the text: the blank line that set them apart goes too.
      begin -= text_.compare(begin - 2, 2, "\r\n") == 0 ? 2 : 1;
    }
    edits.push_back({{begin, std::min(end, limit)}, ""});
    i = j;
  }
  return apply(edits);
}

Status TomlDocument::remove_keys(const TomlPath& path, const std::vector<std::string>& keys) {
  std::optional<std::string> text = remove_simple_tables(path, keys);
  if (!text) {
    for (const std::string& key : keys) RETURN_IF_ERROR(remove(path, key));
    return ok_status();
  }
  for (const std::string& key : keys) {
    const TomlPath full = join(path, key);
    std::erase_if(created_, [&](const TomlPath& t) { return is_prefix(full, t); });
  }
  if (*text == text_) return ok_status();
  Status s = replace_text(std::move(*text));
  if (!s.ok()) return Error::with_context("Edited TOML does not read back", std::move(s).error());
  return ok_status();
}

// The text after one remove per key, worked out on the offsets of the sections
// rather than by reading the text again after each: possible when every key
// present is a standard table of one header of its own that nothing else
// names (no dotted keys, deeper tables, arrays or inline tables). Nothing
// otherwise.
std::optional<std::string> TomlDocument::remove_simple_tables(const TomlPath& path,
                                                              const std::vector<std::string>& keys) const {
  const Parsed& p = *parsed_;
  const auto& sections = p.syntax.sections;
  for (const auto& a : p.arrays) {
    if (is_prefix(a, path)) return std::nullopt;
  }
  if (p.inline_scope(path)) return std::nullopt;
  std::unordered_map<std::string, std::size_t> own;
  std::unordered_set<std::string> other;
  for (std::size_t i = 1; i < sections.size(); ++i) {
    const TomlSection& s = sections[i];
    if (!is_proper_prefix(path, s.path)) continue;
    const std::string& key = s.path[path.size()];
    if (s.path.size() == path.size() + 1 && !s.array && !p.scoped[i] && own.emplace(key, i).second) continue;
    other.insert(key);
  }
  for (const auto& d : p.defs) {
    if (is_proper_prefix(path, d.path) && d.container_len <= path.size()) other.insert(d.path[path.size()]);
  }
  for (const std::string& key : keys) {
    if (other.count(key) > 0) return std::nullopt;
  }

  // Per section: where its comments begin, its header, and the end of its
  // keys (or header), as remove reads them from a freshly scanned text.
  struct Span {
    std::size_t lead = 0;
    std::size_t begin = 0;
    std::size_t keys_end = 0;
    bool alive = true;
  };
  std::vector<Span> spans;
  spans.reserve(sections.size());
  for (const auto& s : sections) {
    spans.push_back({s.lead_begin, s.begin, s.entries.empty() ? s.header_end : s.entries.back().line_end});
  }
  std::string text = text_;
  const std::size_t text_start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  for (const std::string& key : keys) {
    auto found = own.find(key);
    if (found == own.end() || !spans[found->second].alive) continue;
    const std::size_t i = found->second;
    std::size_t next = i + 1;
    while (next < spans.size() && !spans[next].alive) ++next;
    const std::size_t limit = next < spans.size() ? spans[next].lead : text.size();
    std::size_t own_end = spans[i].keys_end;
    while (own_end < limit && line_start(text, own_end) == '#') own_end = next_line(text, own_end);
    own_end = std::min(own_end, limit);
    std::size_t end = own_end;
    while (end < limit && line_start(text, end) == 0) end = next_line(text, end);
    end = std::min(end, limit);
    std::size_t begin = spans[i].begin;
    if (own_end == text.size() && trailing_breaks(text, begin) >= 2) {
      begin -= text.compare(begin - 2, 2, "\r\n") == 0 ? 2 : 1;
    }
    text.erase(begin, end - begin);
    spans[i].alive = false;
    for (std::size_t j = i + 1; j < spans.size(); ++j) {
      if (!spans[j].alive) continue;
      spans[j].lead -= end - begin;
      spans[j].begin -= end - begin;
      spans[j].keys_end -= end - begin;
    }
    // Comment lines left right above the next table's own comments become
    // part of them, as a scan of the new text finds them.
    if (next < spans.size() && spans[next].lead == begin && begin > text_start) {
      std::size_t prev = i - 1;
      while (prev > 0 && !spans[prev].alive) --prev;
      const std::size_t floor = std::max(spans[prev].keys_end, text_start);
      std::size_t start = begin;
      while (start > floor) {
        const std::size_t lf = start >= 2 ? text.rfind('\n', start - 2) : std::string::npos;
        const std::size_t line = std::max(lf == std::string::npos ? 0 : lf + 1, text_start);
        if (line < floor || line_start(text, line) != '#') break;
        start = line;
      }
      spans[next].lead = start;
    }
  }
  return text;
}

Result<TomlTableCopy> TomlDocument::copy_table(const TomlPath& path) const {
  const Parsed& p = *parsed_;
  const TomlKind kind = this->kind(path);
  if (!is_toml_table(kind)) return invalid_table(path.empty() ? "" : path.back());
  TomlTableCopy copy;
  copy.inline_form = p.inline_scope(path);
  for (const auto& d : p.defs) {
    if (!is_proper_prefix(path, d.path)) continue;
    // Members of an inline table inside the copied table travel with its text.
    if (d.parent != nullptr && d.container_len > path.size()) continue;
    const TomlEntry& e = *d.entry;
    copy.members.emplace_back(TomlPath(d.path.begin() + static_cast<std::ptrdiff_t>(path.size()), d.path.end()),
                              text_.substr(e.value_begin, e.value_end - e.value_begin));
  }
  return copy;
}

Status TomlDocument::insert_copy(const TomlPath& path, std::string_view key, const TomlTableCopy& copy,
                                 const TomlReplacements& replace) {
  const TomlPath full = join(path, key);
  if (kind(full) != TomlKind::absent) {
    return make_error("Key already exists: " + std::string(key));
  }
  const auto members = merged_members(copy, replace);
  if (copy.inline_form || parsed_->inline_scope(path)) {
    std::string text = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
      text += i == 0 ? " " : ", ";
      text += render_toml_path(members[i].first) + " = " + members[i].second;
    }
    text += members.empty() ? "}" : " }";
    return insert_member(path, {std::string(key)}, text);
  }
  if (members.empty()) return ok_status();
  return insert_section(full, section_body(members, parsed_->newline));
}

Status TomlDocument::insert_copies(const TomlPath& path, const TomlTableCopy& copy,
                                   const std::vector<std::pair<std::string, TomlReplacements>>& tables) {
  const TomlKind parent = kind(path);
  // Standard tables under a table that is not inline: each table after the
  // first lands right below the one before, so the run is written at once.
  const bool run = !copy.inline_form && !parsed_->inline_scope(path) &&
                   (parent == TomlKind::absent || parent == TomlKind::standard_table ||
                    parent == TomlKind::implicit_table || parent == TomlKind::dotted_table);
  std::unordered_set<std::string> taken;
  if (run) {
    for (std::string& key : keys(path)) taken.insert(std::move(key));
    for (const TomlPath& t : created_) {
      if (t.size() == path.size() + 1 && is_prefix(path, t)) taken.insert(t.back());
    }
  }
  std::unordered_set<std::string> seen;
  for (const auto& [key, replace] : tables) {
    const bool exists = run ? taken.count(key) > 0 : kind(join(path, key)) != TomlKind::absent;
    if (exists || !seen.insert(key).second) return make_error("Key already exists: " + key);
  }
  if (!run) {
    for (const auto& [key, replace] : tables) RETURN_IF_ERROR(insert_copy(path, key, copy, replace));
    return ok_status();
  }
  // The first table finds its place as insert_copy would; each later one
  // lands right below the one before (a blank line, its header, its members),
  // so the whole run goes in as one edit.
  const std::string& nl = parsed_->newline;
  std::optional<std::pair<TomlPath, std::string>> first;
  std::string after;
  for (const auto& [key, replace] : tables) {
    const auto members = merged_members(copy, replace);
    if (members.empty()) continue;  // insert_copy writes nothing for it
    if (!first) {
      first.emplace(join(path, key), section_body(members, nl));
    } else {
      after += nl + "[" + render_toml_path(join(path, key)) + "]" + nl + section_body(members, nl);
    }
  }
  if (!first) return ok_status();
  return insert_section(first->first, first->second, after);
}

TomlKind TomlTable::kind() const {
  return doc_->kind(path_);
}
bool TomlTable::contains(std::string_view key) const {
  return kind(key) != TomlKind::absent;
}
TomlKind TomlTable::kind(std::string_view key) const {
  return doc_->kind(join(path_, key));
}
std::optional<std::string> TomlTable::get_string(std::string_view key) const {
  return doc_->get_string(join(path_, key));
}
std::vector<std::string> TomlTable::keys() const {
  return doc_->keys(path_);
}
Status TomlTable::insert(std::string_view key, const TomlValue& value) {
  return doc_->set(path_, key, value);
}
Status TomlTable::insert_all(const TomlReplacements& values) {
  return doc_->set_all(path_, values);
}
Status TomlTable::remove(std::string_view key) {
  return doc_->remove(path_, key);
}

Result<TomlTable> toml_table(const TomlTable& parent, std::string_view key) {
  TomlDocument& doc = parent.document();
  const TomlKind kind = parent.kind(key);
  if (is_toml_table(kind)) return TomlTable(doc, join(parent.path(), key));
  if (kind != TomlKind::absent) return invalid_table(key);
  const TomlKind parent_kind = parent.kind();
  if (parent_kind == TomlKind::value || parent_kind == TomlKind::array_of_tables) {
    return invalid_table(key);
  }
  TomlPath path = join(parent.path(), key);
  if (parent_kind == TomlKind::inline_table) {
    RETURN_IF_ERROR(doc.set_empty_inline(parent.path(), key));
  } else {
    doc.created_.push_back(path);
  }
  return TomlTable(doc, std::move(path));
}

}  // namespace velmora::agents
