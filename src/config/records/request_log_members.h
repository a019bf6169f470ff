#pragma once
// Internal to the records: the members of RequestLog and Attempt in stored
// order, the one listing that the record's reader and writer, the stored row's
// writer and the check of a stored text all walk, so none can name a member the
// others miss or put one elsewhere. A member's value type says how it is
// written: an optional float as null when none or not finite.
//
// The tables are constant tuples walked at compile time: a walker sees each
// member's key text and pointer as constants, as if written out by hand.

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "config/records/request_log.h"

namespace velmora::config::detail {

// A key as a record's text holds it: the name with its quotes and colon.
struct KeyText {
  static constexpr std::size_t kCapacity = 32;
  char bytes[kCapacity] = {};
  std::size_t size = 0;

  // A name too long for kCapacity does not compile (the write past the array
  // is no constant expression).
  constexpr explicit KeyText(std::string_view name) {
    bytes[size++] = '"';
    for (char c : name) bytes[size++] = c;
    bytes[size++] = '"';
    bytes[size++] = ':';
  }
};

template <class T, class V>
struct Member {
  using value_type = V;
  std::string_view name;
  V T::*pointer;
  KeyText key;
};

template <class T, class V>
constexpr Member<T, V> member(std::string_view name, V T::*pointer) {
  return Member<T, V>{name, pointer, KeyText(name)};
}

// A member whose key is its own name.
#define VELMORA_RECORD_MEMBER(Type, name) ::velmora::config::detail::member(#name, &Type::name)

inline constexpr std::tuple kAttemptMembers{
    VELMORA_RECORD_MEMBER(Attempt, provider),
    VELMORA_RECORD_MEMBER(Attempt, model),
    VELMORA_RECORD_MEMBER(Attempt, status),
    VELMORA_RECORD_MEMBER(Attempt, duration_ms),
};

inline constexpr std::tuple kRequestLogMembers{
    VELMORA_RECORD_MEMBER(RequestLog, performance_model_id),
    VELMORA_RECORD_MEMBER(RequestLog, performance_fingerprint),
    VELMORA_RECORD_MEMBER(RequestLog, performance_context_tokens),
    VELMORA_RECORD_MEMBER(RequestLog, performance_requires_vision),
    VELMORA_RECORD_MEMBER(RequestLog, first_content_ms),
    VELMORA_RECORD_MEMBER(RequestLog, upstream_duration_ms),
    VELMORA_RECORD_MEMBER(RequestLog, attempts),
    VELMORA_RECORD_MEMBER(RequestLog, id),
    VELMORA_RECORD_MEMBER(RequestLog, created_at),
    VELMORA_RECORD_MEMBER(RequestLog, agent),
    VELMORA_RECORD_MEMBER(RequestLog, endpoint),
    VELMORA_RECORD_MEMBER(RequestLog, requested_model),
    VELMORA_RECORD_MEMBER(RequestLog, route_id),
    VELMORA_RECORD_MEMBER(RequestLog, route_strategy),
    VELMORA_RECORD_MEMBER(RequestLog, route_preference),
    VELMORA_RECORD_MEMBER(RequestLog, provider_name),
    VELMORA_RECORD_MEMBER(RequestLog, model_name),
    VELMORA_RECORD_MEMBER(RequestLog, model_id),
    VELMORA_RECORD_MEMBER(RequestLog, source),
    VELMORA_RECORD_MEMBER(RequestLog, reason),
    VELMORA_RECORD_MEMBER(RequestLog, streaming),
    VELMORA_RECORD_MEMBER(RequestLog, status),
    VELMORA_RECORD_MEMBER(RequestLog, status_code),
    VELMORA_RECORD_MEMBER(RequestLog, duration_ms),
    VELMORA_RECORD_MEMBER(RequestLog, first_byte_ms),
    VELMORA_RECORD_MEMBER(RequestLog, input_tokens),
    VELMORA_RECORD_MEMBER(RequestLog, output_tokens),
    VELMORA_RECORD_MEMBER(RequestLog, cache_read_tokens),
    VELMORA_RECORD_MEMBER(RequestLog, cache_write_tokens),
    VELMORA_RECORD_MEMBER(RequestLog, estimated_cost),
    VELMORA_RECORD_MEMBER(RequestLog, error),
};

#undef VELMORA_RECORD_MEMBER

template <const auto& Members>
inline constexpr std::size_t kMemberCount = std::tuple_size_v<std::remove_cvref_t<decltype(Members)>>;

// Calls `f(std::integral_constant<std::size_t, I>{})` for each member index I
// in order; `f` reads its member as std::get<I>(Members).
template <const auto& Members, class F>
constexpr void for_each_member(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}), ...);
  }
  (std::make_index_sequence<kMemberCount<Members>>{});
}

// The same, stopping at the first member for which `f` returns false;
// whether none did.
template <const auto& Members, class F>
constexpr bool all_members(F&& f) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (f(std::integral_constant<std::size_t, I>{}) && ...);
  }
  (std::make_index_sequence<kMemberCount<Members>>{});
}

// Each member is in its record's table once: the table holds as many members
// as the record, no two the same. A member added to the record without its
// entry here does not compile.
struct AnyValue {
  template <class U>
  operator U() const;  // never called: only which initialisations compile counts
};

// The number of members of the aggregate T, none of which is an aggregate
// itself (one would take its own members' initialisers).
template <class T, class... Initialisers>
constexpr std::size_t aggregate_member_count() {
  if constexpr (requires { T{Initialisers{}..., AnyValue{}}; }) {
    return aggregate_member_count<T, Initialisers..., AnyValue>();
  } else {
    return sizeof...(Initialisers);
  }
}

template <class T, const auto& Members>
constexpr bool lists_every_member() {
  bool distinct = true;
  for_each_member<Members>([&](auto i) {
    constexpr std::size_t I = decltype(i)::value;
    for_each_member<Members>([&](auto j) {
      constexpr std::size_t J = decltype(j)::value;
      const auto& a = std::get<I>(Members);
      const auto& b = std::get<J>(Members);
      if constexpr (I < J && std::is_same_v<decltype(a.pointer), decltype(b.pointer)>) {
        distinct = distinct && a.pointer != b.pointer;
      }
    });
  });
  return distinct && aggregate_member_count<T>() == kMemberCount<Members>;
}

static_assert(lists_every_member<Attempt, kAttemptMembers>(), "every member of Attempt is in kAttemptMembers once");
static_assert(lists_every_member<RequestLog, kRequestLogMembers>(),
              "every member of RequestLog is in kRequestLogMembers once");

}  // namespace velmora::config::detail
