#pragma once
// Internal to the request folder: parse_json_document's fast reading. It builds
// the value from the shared lexer's tokens (common/json/lexer.h) straight into
// the tree, without the library parser's token buffers and state stacks.
//
// It accepts exactly the documents parse_with_library accepts (the library
// parser within the nesting limit: same grammar, byte-order mark, UTF-8 and
// escape checks, finite numbers; a NUL byte refused wherever it lies) and
// builds the same value: integers that fit as unsigned (or, when negative,
// signed; "-0" too) and others as doubles, a repeated key holding its last
// value. Where it refuses, the caller runs the library parser, whose error
// text is the one reported.

#include <optional>
#include <string_view>

#include "common/json/access.h"
#include "common/json/lexer.h"

namespace velmora::translation::detail {

// The value of `text` as one JSON document, or nullopt when it is none (or
// nests deeper than kMaxJsonNesting).
std::optional<Json> build_json_document(std::string_view text);

// Steps over one byte-order mark at the very start of a text, as the library
// parser does; false on a partial one, which it refuses.
bool skip_byte_order_mark(json::lex::Cursor& in);

// parse_json_document without the fast reading: the nesting limit, then the
// library parser, whose message (made valid UTF-8) is the error. The library
// stops at a NUL byte; one after the value is refused in its words.
Result<Json> parse_with_library(std::string_view text);

}  // namespace velmora::translation::detail
