#pragma once
// Strict pull reader for JSON records.
//
// The configuration records are read by one rule: exact keys, unknown keys
// skipped, a repeated key is an error, required fields reported in declaration
// order, numbers checked against the field's width, and errors read from text
// carry " at line L column C". nlohmann's parser keeps the last duplicate and has
// no positions, so records read through a `Source`: either JSON text pulled token
// by token (`TextSource`) or an already parsed nlohmann value (`ValueSource`, for
// command arguments, where repeated keys have already collapsed).
//
// Protocol: after `next_element()` returned true or `next_key()` returned a key,
// the caller consumes exactly one value (a read_*, a begin_*, or skip_value()).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/lexer.h"
#include "common/result.h"

namespace velmora::json {

enum class Kind { null, boolean, number, string, array, object };

class Source {
 public:
  virtual ~Source() = default;
  // Kind of the next value, without consuming it. Fails on a syntax error or EOF.
  virtual Result<Kind> peek() = 0;
  virtual Status read_null() = 0;
  virtual Result<bool> read_bool() = 0;
  virtual Result<Number> read_number() = 0;
  virtual Result<std::string> read_string() = 0;
  virtual Status begin_array() = 0;
  // True when another element follows (positioned at it); false at the end of
  // the array, which is then consumed.
  virtual Result<bool> next_element() = 0;
  virtual Status begin_object() = 0;
  // The next key (its ':' consumed), or none at the end of the object.
  virtual Result<std::optional<std::string>> next_key() = 0;
  virtual Status skip_value() = 0;
  // An error at the current position; text sources append " at line L column C".
  virtual Error error(std::string message) const = 0;
  // The error for an array holding more elements than a record has fields,
  // raised after `consumed` elements were read.
  virtual Error extra_elements_error(std::size_t consumed) = 0;
};

// Pulls tokens from JSON text. The text must outlive the source.
class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}

  Result<Kind> peek() override;
  Status read_null() override;
  Result<bool> read_bool() override;
  Result<Number> read_number() override;
  Result<std::string> read_string() override;
  Status begin_array() override;
  Result<bool> next_element() override;
  Status begin_object() override;
  Result<std::optional<std::string>> next_key() override;
  Status skip_value() override;
  Error error(std::string message) const override;
  Error extra_elements_error(std::size_t consumed) override;

  // After the top-level value: only whitespace may follow ("trailing characters").
  Status finish();

 private:
  struct Frame {
    bool array;
    bool first;
  };
  lex::Cursor cursor() const;
  // Moves to where `c` stopped; the error for `f` there, if any.
  Status advance(const lex::Cursor& c, lex::Fault f);
  void skip_ws();
  Status expect_word(std::string_view word);
  Status parse_string_into(std::string& out);
  Status push(bool array);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
};

// Walks a parsed nlohmann value. The value must outlive the source.
class ValueSource final : public Source {
 public:
  explicit ValueSource(const nlohmann::json& root) : pending_(&root) {}

  Result<Kind> peek() override;
  Status read_null() override;
  Result<bool> read_bool() override;
  Result<Number> read_number() override;
  Result<std::string> read_string() override;
  Status begin_array() override;
  Result<bool> next_element() override;
  Status begin_object() override;
  Result<std::optional<std::string>> next_key() override;
  Status skip_value() override;
  Error error(std::string message) const override;
  Error extra_elements_error(std::size_t consumed) override;

 private:
  struct Frame {
    const nlohmann::json* container;
    nlohmann::json::const_iterator it;
  };
  Result<const nlohmann::json*> take();

  const nlohmann::json* pending_;
  std::vector<Frame> stack_;
};

// --- Reading typed values -------------------------------------------------
// `read_json` overloads read one value into `out`; records add their own
// overloads in their namespace (found by argument-dependent lookup).

Status read_json(Source& s, std::string& out);
Status read_json(Source& s, bool& out);
Status read_json(Source& s, std::uint8_t& out);
Status read_json(Source& s, std::uint16_t& out);
Status read_json(Source& s, std::uint32_t& out);
Status read_json(Source& s, std::uint64_t& out);
Status read_json(Source& s, std::int64_t& out);
Status read_json(Source& s, double& out);
// Any JSON value (depth-limited like everything else).
Status read_json(Source& s, nlohmann::json& out);
template <class T>
Status read_json(Source& s, std::optional<T>& out);
template <class T>
Status read_json(Source& s, std::vector<T>& out);
template <class T>
Status read_json(Source& s, std::map<std::string, T>& out);

// Consumes the next value and returns the "invalid type: <found>, expected
// <expected>" error for it.
Error invalid_type(Source& s, std::string_view expected);

// Reads a string naming one of `names`; returns its index. Errors: "unknown
// variant `X`, expected one of `a`, `b`, `c`", or invalid type expecting
// "enum <enum_name>".
Result<std::size_t> read_variant(Source& s, std::string_view enum_name, const std::vector<std::string_view>& names);

// --- templates ---

template <class T>
Status read_json(Source& s, std::optional<T>& out) {
  ASSIGN_OR_RETURN(Kind k, s.peek());
  if (k == Kind::null) {
    RETURN_IF_ERROR(s.read_null());
    out.reset();
    return ok_status();
  }
  T value{};
  RETURN_IF_ERROR(read_json(s, value));
  out = std::move(value);
  return ok_status();
}

template <class T>
Status read_json(Source& s, std::vector<T>& out) {
  ASSIGN_OR_RETURN(Kind k, s.peek());
  if (k != Kind::array) return invalid_type(s, "a sequence");
  RETURN_IF_ERROR(s.begin_array());
  out.clear();
  for (;;) {
    ASSIGN_OR_RETURN(bool more, s.next_element());
    if (!more) break;
    T value{};
    RETURN_IF_ERROR(read_json(s, value));
    out.push_back(std::move(value));
  }
  return ok_status();
}

// A repeated key keeps its last value.
template <class T>
Status read_json(Source& s, std::map<std::string, T>& out) {
  ASSIGN_OR_RETURN(Kind k, s.peek());
  if (k != Kind::object) return invalid_type(s, "a map");
  RETURN_IF_ERROR(s.begin_object());
  out.clear();
  for (;;) {
    ASSIGN_OR_RETURN(std::optional<std::string> key, s.next_key());
    if (!key) break;
    T value{};
    RETURN_IF_ERROR(read_json(s, value));
    out[std::move(*key)] = std::move(value);
  }
  return ok_status();
}

}  // namespace velmora::json
