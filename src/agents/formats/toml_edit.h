#pragma once
// A TOML document that keeps its text: edits change only the bytes of the keys
// and tables they touch; comments, blank lines, key order, quoting and spacing
// everywhere else survive byte for byte. Input is checked with a full TOML
// reader first and every edited text is read again before it replaces the old
// one, so the document always holds valid TOML.
//
// Tables are reached through `TomlTable` handles, which name a table by its key
// path; a handle stays usable across edits of the same document. New values are
// strings (written as basic strings with escapes) or integers. New tables are
// standard tables with a header line, placed right after the keys of the last
// table of their parent (comments below those keys, set apart by a blank line,
// stay with what follows); inside an inline table a new table is an inline `{}`. A new standard
// table is written only once it holds a key, so a table that is reached and left
// empty adds no text; until then the document still reports it as a standard
// table.
//
// Not thread-safe; a document and its handles belong to one caller.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/formats/toml_syntax.h"
#include "common/result.h"

namespace velmora::agents {

// What a key path holds.
enum class TomlKind {
  absent,
  value,            // a string, number, boolean, date-time or array
  standard_table,   // [a.b]
  implicit_table,   // only named by deeper headers ([a.b.c] without [a.b])
  dotted_table,     // only named by dotted keys (a.b.c = 1)
  inline_table,     // a.b = { ... }
  array_of_tables,  // [[a.b]], and everything inside its elements
};

// True for the four table kinds.
bool is_toml_table(TomlKind kind);

using TomlValue = std::variant<std::string, std::int64_t>;

// Top-level members set on a copied table, in order.
using TomlReplacements = std::vector<std::pair<std::string, TomlValue>>;

// The members of a table as written, for writing the same table under another
// key: each member's key path relative to the table and its value's text.
struct TomlTableCopy {
  bool inline_form = false;
  std::vector<std::pair<TomlPath, std::string>> members;
};

class TomlTable;

class TomlDocument {
 public:
  // Reads `text`; blank text is an empty document. On failure the error is the
  // TOML reader's description with its line and column.
  static Result<TomlDocument> parse(std::string text);

  // The current text.
  const std::string& text() const { return text_; }

  TomlTable root();

  // A table created by toml_table and still empty counts as a standard table.
  TomlKind kind(const TomlPath& path) const;
  // The string at `path`, or nothing when it is missing or not a string.
  std::optional<std::string> get_string(const TomlPath& path) const;
  // The keys directly inside the table at `path`, in the order the text first
  // names them.
  std::vector<std::string> keys(const TomlPath& path) const;

  // Sets `path` + `key` to `value`. An existing value or inline table is
  // replaced in its place; a table of another kind is removed first; a missing
  // key follows the last key of its table. requires: `path` is a table or absent.
  Status set(const TomlPath& path, std::string_view key, const TomlValue& value);
  // One set per element of `values`, in order, and the same text: when every
  // key holds a value or inline table already, or every key is new to a
  // standard table other than the root (or to one not written yet), they go in
  // as one edit with one read-back.
  Status set_all(const TomlPath& path, const TomlReplacements& values);
  // Removes `path` + `key`: a key line, an inline entry, or a table with all of
  // its deeper tables (comments that head or follow the tables are kept). A
  // missing key is no error.
  Status remove(const TomlPath& path, std::string_view key);
  // The members of the table at `path`; fails unless it is a table.
  Result<TomlTableCopy> copy_table(const TomlPath& path) const;
  // Writes `copy` as a new table `path` + `key` (inline when the copy came from
  // an inline table), with the top-level members named in `replace` set to
  // their new values (added when the copy lacks them). Fails when the key
  // exists.
  Status insert_copy(const TomlPath& path, std::string_view key, const TomlTableCopy& copy,
                     const TomlReplacements& replace);
  // One insert_copy of `copy` per element of `tables` (key, replacements), in
  // order, and the same text as those calls: a run of standard tables is
  // written with one read-back, however long it is. Fails before writing
  // anything when a key exists or comes twice.
  Status insert_copies(const TomlPath& path, const TomlTableCopy& copy,
                       const std::vector<std::pair<std::string, TomlReplacements>>& tables);
  // One remove per key of `keys`, in order, and the same text as those calls;
  // keys that are plain tables of their own header go with one read-back in
  // all.
  Status remove_keys(const TomlPath& path, const std::vector<std::string>& keys);
  // Sets `path` + `key` to an empty inline table; only inside an inline table.
  Status set_empty_inline(const TomlPath& path, std::string_view key);

 private:
  struct Parsed;
  TomlDocument() = default;
  Status replace_text(std::string text);
  Status apply(const std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::string>>& edits);
  Status insert_member(const TomlPath& path, const TomlPath& key, const std::string& value_text);
  // A new standard table `path` with `body`, and `after` right below it.
  Status insert_section(const TomlPath& path, const std::string& body, const std::string& after = "");
  std::optional<std::string> remove_simple_tables(const TomlPath& path, const std::vector<std::string>& keys) const;

  friend Result<TomlTable> toml_table(const TomlTable& parent, std::string_view key);

  std::string text_;
  std::shared_ptr<const Parsed> parsed_;
  std::vector<TomlPath> created_;  // standard tables made by toml_table, not yet written
};

// A table of a document, named by its path. Operations resolve the path anew,
// so the handle survives edits; they fail when the path no longer holds a table.
class TomlTable {
 public:
  TomlTable(TomlDocument& doc, TomlPath path) : doc_(&doc), path_(std::move(path)) {}

  const TomlPath& path() const { return path_; }
  TomlDocument& document() const { return *doc_; }

  TomlKind kind() const;
  bool contains(std::string_view key) const;
  TomlKind kind(std::string_view key) const;
  std::optional<std::string> get_string(std::string_view key) const;
  std::vector<std::string> keys() const;
  Status insert(std::string_view key, const TomlValue& value);
  // insert for each of `values`, in order.
  Status insert_all(const TomlReplacements& values);
  Status remove(std::string_view key);

 private:
  TomlDocument* doc_;
  TomlPath path_;
};

// The table under `key` in `parent`, created when missing: an empty inline `{}`
// inside an inline parent, otherwise a standard table (written once it gets a
// key). Fails with "Invalid table: " + key when the key holds anything else.
Result<TomlTable> toml_table(const TomlTable& parent, std::string_view key);

// Whether `text` is valid TOML, with the reader's description when not.
Status validate_toml(std::string_view text);

}  // namespace velmora::agents
