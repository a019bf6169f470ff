#pragma once
// Small additions to the JSON record layer that several configuration records
// need. Internal to src/config.

#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json/record.h"

namespace velmora::config::detail {

// Reads a record into a fresh value: a nested record starts from its own
// defaults, never from the defaults of the record that contains it (an empty
// `performance_settings` object reads as version 0, not as the document's 1).
template <class T>
Status read_fresh(json::Source& s, T& out, std::string_view name, const std::vector<json::Field<T>>& fields,
                  json::LengthCount count = json::LengthCount::elements_read) {
  out = T{};
  return json::read_record(s, out, name, fields, count);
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
#define VELMORA_JSON_OPTIONAL_FINITE_FIELD(Type, member, presence)                                \
  ::velmora::json::Field<Type> {                                                                  \
#member, presence,                                                                              \
        [](::velmora::json::Source& s_, Type& o_) -> ::velmora::Status {                            \
          return ::velmora::json::read_json(s_, o_.member);                                         \
        },                                                                                          \
        [](::velmora::json::Writer& w_, const Type& o_) {                                           \
          ::velmora::config::detail::write_optional_finite(w_, o_.member);                          \
        } \
  }
