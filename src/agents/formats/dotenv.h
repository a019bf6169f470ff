#pragma once
// `.env` files by hand: assignments are read without any interpretation, and
// rendering keeps the comment and blank lines of the current file.
//
// Lines are split at "\n"; a "\r" before it belongs to the line ending. A line
// whose text (after leading white space) begins with "#" is a comment; a line
// without "=" is not an assignment. An assignment's key is the text before the
// first "=", trimmed, without a leading "export "; its value is everything
// after the "=", unchanged (no trimming, quotes kept, no escapes).
// Pure and thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::agents {

// The lines of `text` without their endings; a final "\n" starts no line.
std::vector<std::string_view> split_dotenv_lines(std::string_view text);

// An object of strings, one member per key; a later line wins.
nlohmann::json parse_dotenv(std::string_view text);

// The comment lines and lines without "=" of `current_text`, in order, then
// "key=value" per member of `value` in key order (a member that is not a
// string gets an empty value). Lines joined with "\n", ending in one "\n".
// A `value` that is not an object adds no lines.
std::string render_dotenv(const nlohmann::json& value, std::string_view current_text);

}  // namespace velmora::agents
