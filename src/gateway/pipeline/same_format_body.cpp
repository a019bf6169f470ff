#include "gateway/pipeline/same_format_body.h"

#include <array>
#include <span>

#include "common/json/writer.h"

namespace velmora::gateway {
namespace {

using nlohmann::json;

constexpr std::string_view kModel = "model";
constexpr std::string_view kStreamOptions = "stream_options";
constexpr std::string_view kIncludeUsage = "include_usage";
// Where the body's text starts: a short request fits without growing it, a
// long one grows from here.
constexpr std::size_t kBodyReserve = 1024;

// Writes objects member by member with some members replaced or added, and
// every untouched value by the compact writer, so the text is what writing
// the edited value whole would give.
class EditedWriter {
 public:
  explicit EditedWriter(std::string& out) : out_(out) {}

  // False once a key or edited text held invalid UTF-8: the replacement of
  // such bytes is the library's alone to decide, so the caller writes the
  // edited copy instead.
  bool exact() const { return exact_; }

  void value(const json& v) { velmora::json::append_compact_json(out_, v); }
  void text(std::string_view s) { exact_ = velmora::json::append_quoted(out_, s) && exact_; }

  // The members of `source` (none when it is not an object) in key order,
  // with each of `keys` (ascending) written by `edit(i)` in its place.
  template <class Edit>
  void object(const json* source, std::span<const std::string_view> keys, Edit&& edit) {
    out_.push_back('{');
    bool first = true;
    std::size_t next = 0;
    auto member = [&](std::string_view key) {
      if (!first) out_.push_back(',');
      first = false;
      text(key);
      out_.push_back(':');
    };
    if (source != nullptr && source->is_object()) {
      for (auto it = source->begin(); it != source->end(); ++it) {
        const std::string& key = it.key();
        while (next < keys.size() && keys[next] < key) {
          member(keys[next]);
          edit(next++);
        }
        member(key);
        if (next < keys.size() && keys[next] == key) {
          edit(next++);
        } else {
          value(*it);
        }
      }
    }
    while (next < keys.size()) {
      member(keys[next]);
      edit(next++);
    }
    out_.push_back('}');
  }

 private:
  std::string& out_;
  bool exact_ = true;
};

// The edited copy written whole: the slow form the fast one must equal.
std::string edited_copy_text(const json& body, std::string_view model_id, bool stream_usage) {
  json copy = body;
  copy[std::string(kModel)] = std::string(model_id);
  if (stream_usage) {
    json& options = copy[std::string(kStreamOptions)];
    if (!options.is_object()) options = json::object();
    options[std::string(kIncludeUsage)] = true;
  }
  return velmora::json::compact_json(copy);
}

}  // namespace

std::string same_format_body(const json& body, std::string_view model_id, bool stream_usage) {
  static constexpr std::array<std::string_view, 2> kEdited = {kModel, kStreamOptions};
  static constexpr std::array<std::string_view, 1> kUsage = {kIncludeUsage};
  std::string out;
  out.reserve(kBodyReserve);
  EditedWriter w(out);
  const json* options = nullptr;
  if (stream_usage && body.is_object()) {
    const auto it = body.find(kStreamOptions);
    if (it != body.end()) options = &*it;
  }
  w.object(&body, std::span(kEdited.data(), stream_usage ? 2 : 1), [&](std::size_t i) {
    if (i == 0) {
      w.text(model_id);
    } else {
      w.object(options, kUsage, [&](std::size_t) { out.append("true"); });
    }
  });
  if (!w.exact()) return edited_copy_text(body, model_id, stream_usage);
  return out;
}

}  // namespace velmora::gateway
