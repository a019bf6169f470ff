#pragma once
// Whether two values are written as the same stored text, told without
// writing them: equal values, except that floats compare by their bits (0.0
// and -0.0 are equal but written apart). Records are compared member by
// member, so a member added later is compared too.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/pfr/core.hpp>

namespace velmora::config {

namespace stored_text_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V>
struct is_map<std::map<K, V>> : std::true_type {};

template <class T>
bool same_stored_text(const T& a, const T& b);

template <class T, std::size_t... I>
bool same_stored_members(const T& a, const T& b, std::index_sequence<I...>) {
  return (same_stored_text(boost::pfr::get<I>(a), boost::pfr::get<I>(b)) && ...);
}

template <class T>
bool same_stored_text(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string>) {
    return a == b;
  } else if constexpr (is_optional<T>::value) {
    return a.has_value() == b.has_value() && (!a || same_stored_text(*a, *b));
  } else if constexpr (is_vector<T>::value) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const auto& x, const auto& y) { return same_stored_text(x, y); });
  } else if constexpr (is_map<T>::value) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
      return x.first == y.first && same_stored_text(x.second, y.second);
    });
  } else {
    static_assert(std::is_aggregate_v<T>, "a member type the comparison does not know");
    return same_stored_members(a, b, std::make_index_sequence<boost::pfr::tuple_size_v<T>>{});
  }
}

}  // namespace stored_text_detail

using stored_text_detail::same_stored_text;

}  // namespace velmora::config
