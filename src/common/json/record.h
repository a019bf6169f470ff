#pragma once
// Records as tables of fields: one table drives both the strict reader and the
// compact writer, so the read and written key sets cannot drift apart.
//
// A record type declares, in its own namespace:
//
//   Status read_json(json::Source& s, Provider& out);
//   void write_json(json::Writer& w, const Provider& v);
//
// usually implemented as
//
//   const auto& provider_fields() {
//     static const std::vector<json::Field<Provider>> f = {
//       VELMORA_JSON_FIELD(Provider, preset, json::kDefaulted),
//       VELMORA_JSON_FIELD(Provider, id, json::kRequired), ...};
//     return f;
//   }
//   Status read_json(json::Source& s, Provider& out) {
//     return json::read_record(s, out, "Provider", provider_fields());
//   }
//   void write_json(json::Writer& w, const Provider& v) { json::write_record(w, v, provider_fields()); }
//
// Defaults are the record's default member initialisers: reading starts from a
// default-constructed value and sets the fields it finds.

#include <string>
#include <string_view>
#include <vector>

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "common/result.h"

namespace velmora::json {

// What a field does when its value is not given.
enum class Presence {
  required,    // absent key: "missing field `name`"; the array form must reach it
  defaulted,   // absent key, or past the end of the array: keeps its default
  positional,  // absent key: keeps its default (none); the array form must reach it
};
inline constexpr Presence kRequired = Presence::required;
inline constexpr Presence kDefaulted = Presence::defaulted;
inline constexpr Presence kPositional = Presence::positional;

template <class T>
struct Field {
  std::string_view name;
  Presence presence;
  Status (*read)(Source&, T&);
  void (*write)(Writer&, const T&);
};

// A field whose JSON name is the member's name.
#define VELMORA_JSON_FIELD(Type, member, presence) VELMORA_JSON_NAMED_FIELD(Type, member, #member, presence)

#define VELMORA_JSON_NAMED_FIELD(Type, member, json_name, presence)      \
  ::velmora::json::Field<Type> {                                         \
    json_name, presence,                                                 \
        [](::velmora::json::Source& s_, Type& o_) -> ::velmora::Status { \
          using ::velmora::json::read_json;                              \
          return read_json(s_, o_.member);                               \
        },                                                               \
        [](::velmora::json::Writer& w_, const Type& o_) {                \
          using ::velmora::json::write_json;                             \
          write_json(w_, o_.member);                                     \
        }                                                                \
  }

// A field of a view, written by `write` and never read: reading it is an error,
// so a table of such fields cannot pass for a reader.
template <class T>
Field<T> written_field(std::string_view name, void (*write)(Writer&, const T&)) {
  return Field<T>{name, Presence::defaulted,
                  [](Source& s, T&) -> Status { return s.error("a view is written, never read"); }, write};
}

// What N counts in "invalid length N" when an array ends before a field it
// must reach: the elements read, or the position of that field (which differs
// when defaulted fields come first).
enum class LengthCount { elements_read, field_position };

// Reads a record in object form (exact keys; unknown keys skipped; "duplicate
// field `x`"; "missing field `x`" for the first absent required field in
// declaration order) or array form (values by position; "invalid length N,
// expected struct NAME with M elements" when it ends before a field that is not
// defaulted; more elements than fields is an error). Any other value: invalid
// type, expecting "struct NAME". On error `out` may be partly set; callers
// discard it.
template <class T>
Status read_record(Source& s, T& out, std::string_view name, const std::vector<Field<T>>& fields,
                   LengthCount count = LengthCount::elements_read) {
  ASSIGN_OR_RETURN(Kind kind, s.peek());
  if (kind == Kind::object) {
    RETURN_IF_ERROR(s.begin_object());
    std::vector<bool> seen(fields.size(), false);
    for (;;) {
      ASSIGN_OR_RETURN(std::optional<std::string> key, s.next_key());
      if (!key) break;
      std::size_t i = 0;
      while (i < fields.size() && fields[i].name != *key) ++i;
      if (i == fields.size()) {
        RETURN_IF_ERROR(s.skip_value());
        continue;
      }
      if (seen[i]) return s.error("duplicate field `" + *key + "`");
      seen[i] = true;
      RETURN_IF_ERROR(fields[i].read(s, out));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].presence == Presence::required && !seen[i]) {
        return s.error("missing field `" + std::string(fields[i].name) + "`");
      }
    }
    return ok_status();
  }
  if (kind == Kind::array) {
    RETURN_IF_ERROR(s.begin_array());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      ASSIGN_OR_RETURN(bool more, s.next_element());
      if (!more) {
        for (std::size_t j = i; j < fields.size(); ++j) {
          if (fields[j].presence == Presence::defaulted) continue;
          const std::size_t n = count == LengthCount::field_position ? j : i;
          return s.error("invalid length " + std::to_string(n) + ", expected struct " + std::string(name) + " with " +
                         std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements"));
        }
        return ok_status();
      }
      RETURN_IF_ERROR(fields[i].read(s, out));
    }
    ASSIGN_OR_RETURN(bool extra, s.next_element());
    if (extra) return s.extra_elements_error(fields.size());
    return ok_status();
  }
  return invalid_type(s, "struct " + std::string(name));
}

// Writes every field, in table order, as one compact object.
template <class T>
void write_record(Writer& w, const T& v, const std::vector<Field<T>>& fields) {
  w.begin_object();
  for (const auto& f : fields) {
    w.key(f.name);
    f.write(w, v);
  }
  w.end_object();
}

// Enumerations stored as their names. `names` lists them in the enum's order,
// which must be 0, 1, 2, ...
template <class E>
Status read_enum(Source& s, E& out, std::string_view enum_name, const std::vector<std::string_view>& names) {
  ASSIGN_OR_RETURN(std::size_t i, read_variant(s, enum_name, names));
  out = static_cast<E>(i);
  return ok_status();
}

// --- entry points ---

// Reads one T at the source's position (a record reader by its own name, for
// callers that hold a source rather than a whole text).
template <class T>
Result<T> read_value(Source& s) {
  T value{};
  using ::velmora::json::read_json;
  RETURN_IF_ERROR(read_json(s, value));
  return value;
}

// Reads one T from JSON text; only whitespace may follow it. Errors end in
// " at line L column C".
template <class T>
Result<T> parse_text(std::string_view text) {
  TextSource src(text);
  T value{};
  using ::velmora::json::read_json;
  RETURN_IF_ERROR(read_json(src, value));
  RETURN_IF_ERROR(src.finish());
  return value;
}

// Reads one T from a parsed value (command arguments).
template <class T>
Result<T> from_value(const nlohmann::json& v) {
  ValueSource src(v);
  T value{};
  using ::velmora::json::read_json;
  RETURN_IF_ERROR(read_json(src, value));
  return value;
}

// Compact JSON text of `v`.
template <class T>
std::string to_text(const T& v) {
  std::string out;
  Writer w(out);
  using ::velmora::json::write_json;
  write_json(w, v);
  return out;
}

}  // namespace velmora::json
