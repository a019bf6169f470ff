#pragma once
// Small additions to the JSON record layer that several configuration records
// need. Internal to src/config.

#include <cmath>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json_record.h"

namespace velmora::config::detail {

// Reads a record into a fresh value: a nested record starts from its own
// defaults, never from the defaults of the record that contains it (an empty
// `performance_settings` object reads as version 0, not as the document's 1).
template <class T>
Status read_fresh(json::Source& s, T& out, std::string_view name, const std::vector<json::Field<T>>& fields) {
  out = T{};
  return json::read_record(s, out, name, fields);
}

// Like read_fresh, for records with an optional field that is none when its
// key is absent from an object but still needs its position in the array form
// (`array_fields` marks it required).
template <class T>
Status read_fresh_positional(json::Source& s, T& out, std::string_view name,
                             const std::vector<json::Field<T>>& object_fields,
                             const std::vector<json::Field<T>>& array_fields) {
  ASSIGN_OR_RETURN(json::Kind kind, s.peek());
  return read_fresh(s, out, name, kind == json::Kind::array ? array_fields : object_fields);
}

// `fields` with the named ones marked required.
template <class T>
std::vector<json::Field<T>> with_required(std::vector<json::Field<T>> fields,
                                          std::initializer_list<std::string_view> names) {
  for (auto& f : fields) {
    for (auto n : names) {
      if (f.name == n) f.required = json::kRequired;
    }
  }
  return fields;
}

// An optional float that is none or not finite is written as null, so it
// reads back as none instead of as a made-up number.
inline void write_optional_finite(json::Writer& w, const std::optional<double>& v) {
  if (v && std::isfinite(*v)) {
    w.f64(*v);
  } else {
    w.null();
  }
}

}  // namespace velmora::config::detail

// A field of an optional float written by write_optional_finite.
#define VELMORA_JSON_OPTIONAL_FINITE_FIELD(Type, member, required)                                  \
  ::velmora::json::Field<Type> {                                                                    \
    #member, required,                                                                              \
        [](::velmora::json::Source& s_, Type& o_) -> ::velmora::Status {                            \
          return ::velmora::json::read_json(s_, o_.member);                                         \
        },                                                                                          \
        [](::velmora::json::Writer& w_, const Type& o_) {                                           \
          ::velmora::config::detail::write_optional_finite(w_, o_.member);                          \
        }                                                                                           \
  }
