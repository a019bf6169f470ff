/*
 * Converts between TOML text and JSON values by way of toml++ nodes, one recursive walk for each
 * direction. Reading parses the whole text first, then to_json copies the node tree into JSON from
 * the root down. Rendering goes the other way: make_table and make_array hand each child to
 * put_value, which calls back into them for nested containers, and the finished tree is streamed
 * out as text. Failures inside the walks travel up as error results, while exceptions are turned
 * into errors at the two public functions.
 */
#include "agents/formats/toml_value.h"

#include <limits>
#include <sstream>

#include <toml++/toml.h>

#include "common/json/reader.h"

namespace velmora::agents {

namespace {

using nlohmann::json;

// Uses the stream operator toml++ defines for its date and time types, which writes them in TOML
// form.
template <class T>
std::string text_of(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// The root table is depth 0 and each nested table or array adds one, so a node at exactly
// kMaxDepth is still converted and the next level down fails. This bounds the recursion on the
// call stack.
Result<json> to_json(const toml::node& node, std::size_t depth) {
  if (depth > velmora::json::kMaxDepth) return make_error("recursion limit exceeded");
  switch (node.type()) {
    case toml::node_type::table: {
      json object = json::object();
      for (auto&& [key, child] : *node.as_table()) {
        ASSIGN_OR_RETURN(json value, to_json(child, depth + 1));
        object[std::string(key.str())] = std::move(value);
      }
      return object;
    }
    case toml::node_type::array: {
      json array = json::array();
      for (const toml::node& child : *node.as_array()) {
        ASSIGN_OR_RETURN(json value, to_json(child, depth + 1));
        array.push_back(std::move(value));
      }
      return array;
    }
    case toml::node_type::string:
      return json(node.as_string()->get());
    case toml::node_type::integer:
      return json(node.as_integer()->get());
    case toml::node_type::floating_point:
      return json(node.as_floating_point()->get());
    case toml::node_type::boolean:
      return json(node.as_boolean()->get());
    // JSON has no date or time type, so these three become strings. Rendering such a value again
    // writes a quoted string, not a TOML date.
    case toml::node_type::date:
      return json(text_of(node.as_date()->get()));
    case toml::node_type::time:
      return json(text_of(node.as_time()->get()));
    case toml::node_type::date_time:
      return json(text_of(node.as_date_time()->get()));
    case toml::node_type::none:
      break;
  }
  return make_error("unknown TOML node");
}

// Declared ahead because put_value and these two call each other.
Result<toml::array> make_array(const json& value, const std::string& where);
Result<toml::table> make_table(const json& value, const std::string& where);

// One value as a TOML node, handed to `put`.
template <class Put>
Status put_value(const json& value, const std::string& where, Put put) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
    case json::value_t::binary:
      return make_error("TOML has no null value (at " + where + ")");
    case json::value_t::boolean:
      put(toml::value<bool>(value.get<bool>()));
      return ok_status();
    case json::value_t::number_integer:
      put(toml::value<std::int64_t>(value.get<std::int64_t>()));
      return ok_status();
    case json::value_t::number_unsigned: {
      const std::uint64_t u = value.get<std::uint64_t>();
      // Compared while still unsigned, since the cast below would turn a larger value negative:
      // 9223372036854775807 passes, 9223372036854775808 is refused.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return make_error("integer " + std::to_string(u) + " is out of range for TOML (at " + where + ")");
      }
      put(toml::value<std::int64_t>(static_cast<std::int64_t>(u)));
      return ok_status();
    }
    case json::value_t::number_float:
      put(toml::value<double>(value.get<double>()));
      return ok_status();
    case json::value_t::string:
      put(toml::value<std::string>(value.get<std::string>()));
      return ok_status();
    case json::value_t::array: {
      ASSIGN_OR_RETURN(toml::array array, make_array(value, where));
      put(std::move(array));
      return ok_status();
    }
    case json::value_t::object: {
      ASSIGN_OR_RETURN(toml::table table, make_table(value, where));
      put(std::move(table));
      return ok_status();
    }
  }
  return make_error("unknown JSON value");
}

Result<toml::array> make_array(const json& value, const std::string& where) {
  toml::array array;
  std::size_t index = 0;
  for (const json& item : value) {
    // Extends the error path by position: the second item of "servers" is "servers[1]", and a key
    // "port" inside it becomes "servers[1].port".
    RETURN_IF_ERROR(put_value(item, where + "[" + std::to_string(index++) + "]",
                              [&](auto&& node) { array.push_back(std::forward<decltype(node)>(node)); }));
  }
  return array;
}

// `where` names the table for errors; empty at the top level.
Result<toml::table> make_table(const json& value, const std::string& where) {
  toml::table table;
  for (const auto& [key, child] : value.items()) {
    // The callback is generic because put_value passes a different node type for each JSON kind.
    // It runs only once the child is fully built, so a failed child is never inserted.
    RETURN_IF_ERROR(put_value(child, where.empty() ? key : where + "." + key,
                              [&](auto&& node) { table.insert_or_assign(key, std::forward<decltype(node)>(node)); }));
  }
  return table;
}

}  // namespace

Result<json> parse_toml_document(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    return to_json(table, 0);
  } catch (const toml::parse_error& e) {
    // This handler has to come before the std::exception one, which would also match a parse error
    // and lose its position.
    return make_error(std::string(e.description()) + " at line " + std::to_string(e.source().begin.line) + " column " +
                      std::to_string(e.source().begin.column));
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
}

Result<std::string> render_toml(const json& value) {
  if (!value.is_object()) return make_error("a TOML document must be a table");
  try {
    ASSIGN_OR_RETURN(toml::table root, make_table(value, ""));
    std::ostringstream os;
    os << root;
    std::string text = os.str();
    // Ends the document with a line break, but leaves empty output empty.
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text;
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
}

}  // namespace velmora::agents
