/*
 * Converts the tool side of a request: the tool list, the names of tools inside namespaces and the
 * tool choice. Namespaces have to be flattened first, because reading the declarations refuses a
 * tool of type "namespace". The client's list is then read into declarations that point into the
 * body, and these are written either as JSON values for any upstream or as text for Chat
 * Completions. The context is shared by all steps; the tool choice looks up custom tools in it, so
 * it is converted after the list has been read.
 */
#include "translation/request/tools.h"

#include <set>
#include <string>

#include "common/json/access.h"
#include "common/json/writer.h"
#include "translation/request/conversion_error.h"

namespace velmora::translation {
namespace {

// A static value, so that a reference to it can be returned and kept.
const Json& empty_array() {
  static const Json kEmpty = Json::array();
  return kEmpty;
}

// A list that is missing or not an array is read as empty, so callers loop without a check and
// report no error for it.
const Json& list_or_empty(const Json* value) {
  return value != nullptr && value->is_array() ? *value : empty_array();
}

// A custom tool takes free text, which a function can only accept as a member. The one required
// string "input" matches the arguments that the conversation reader makes from a custom call.
Json custom_input_schema() {
  return Json{{"type", "object"},
              {"properties", Json{{"input", Json{{"type", "string"}}}}},
              {"required", Json::array({"input"})},
              {"additionalProperties", false}};
}

// Stands in when the client gives no schema, so that every declaration has parameters to write.
Json default_schema() {
  return Json{{"type", "object"}, {"properties", Json::object()}};
}

Result<Json> flatten_namespace(const Json& tool, ToolNameContext& context) {
  const auto namespace_name = non_empty_text(find_member(tool, "name"));
  if (!namespace_name) return missing_member_error("name");
  const Json* inner_tools = find_member(tool, "tools");
  if (inner_tools == nullptr || !inner_tools->is_array()) {
    return make_error("Namespace tools must be an array", ErrorKind::invalid_argument);
  }
  const std::string_view namespace_description = text_or_empty(find_member(tool, "description"));
  Json flattened = Json::array();
  for (const Json& inner : *inner_tools) {
    const Json* type = find_member(inner, "type");
    // Only plain tools may stand inside a namespace; another namespace in it is refused.
    if (!is_text(type, "function") && !is_text(type, "custom")) {
      return unsupported_feature_error("nested namespace tool type");
    }
    const auto name = non_empty_text(find_member(inner, "name"));
    if (!name) return missing_member_error("name");
    std::string description;
    // The upstream name is a hash that says nothing to the model, so the readable names go into
    // the description. Tool read in namespace fs, described as "Files" and "Reads a file", gets
    // "fs.read: Files", a newline and "Reads a file".
    description.append(*namespace_name).append(".").append(*name).append(": ");
    description.append(namespace_description).append("\n");
    description.append(text_or_empty(find_member(inner, "description")));
    // Starting from a copy keeps the other members, such as the type and the schema.
    Json copy = inner;
    copy["name"] = namespaced_tool_name(*namespace_name, *name, context);
    copy["description"] = std::move(description);
    flattened.push_back(std::move(copy));
  }
  return flattened;
}

// Renames an object naming a tool inside a namespace (a history call or a tool
// choice) to the tool's upstream name and drops its "namespace".
Status rename_namespaced_reference(Json& object, ToolNameContext& context) {
  // An object without a namespace is left as it is.
  const auto namespace_name = non_empty_text(find_member(object, "namespace"));
  if (!namespace_name) return ok_status();
  const auto name = non_empty_text(find_member(object, "name"));
  if (!name) return missing_member_error("name");
  // The name depends only on the namespace and tool name, so this gives the same name as the
  // tool's declaration did. It is made before the object changes, because both inputs are views of
  // texts inside that object.
  std::string upstream = namespaced_tool_name(*namespace_name, *name, context);
  object["name"] = std::move(upstream);
  object.erase("namespace");
  return ok_status();
}

}  // namespace

Result<Json> flatten_namespace_tools(const Json& body, ToolNameContext& context) {
  if (!body.is_object() && !body.is_null()) {
    return make_error("Request body must be a JSON object", ErrorKind::invalid_argument);
  }
  // The client's body stays untouched; all changes go into this copy, which is returned.
  Json copy = body;
  Json tools = Json::array();
  for (const Json& tool : list_or_empty(find_member(body, "tools"))) {
    if (!is_text(find_member(tool, "type"), "namespace")) {
      tools.push_back(tool);
      continue;
    }
    ASSIGN_OR_RETURN(Json inner, flatten_namespace(tool, context));
    for (Json& t : inner) tools.push_back(std::move(t));
  }

  // Holds views into `tools`, which must not change until the check is done. Checking after
  // flattening also finds a tool declared twice in one namespace, since equal pairs get equal
  // names.
  std::set<std::string_view> seen;
  for (const Json& tool : tools) {
    if (!seen.insert(text_or_empty(find_member(tool, "name"))).second) {
      return make_error("Conflicting tool names after namespace conversion", ErrorKind::invalid_argument);
    }
  }
  // Written only if the body had the member, so a request without tools does not gain an empty
  // list.
  if (find_member(body, "tools") != nullptr) copy["tools"] = std::move(tools);

  // The member is tested first because operator[] on a mutable nlohmann::json object would insert
  // a missing "input" as null.
  if (Json* input = copy.is_object() && copy.contains("input") ? &copy["input"] : nullptr; input && input->is_array()) {
    for (Json& item : *input) {
      const Json* type = find_member(item, "type");
      // Only calls name a tool; outputs refer to their call by id and need no renaming.
      if (is_text(type, "function_call") || is_text(type, "custom_tool_call")) {
        RETURN_IF_ERROR(rename_namespaced_reference(item, context));
      }
    }
  }
  if (copy.is_object() && copy.contains("tool_choice")) {
    Json& choice = copy["tool_choice"];
    // A choice given as a string names no tool, so only objects are renamed.
    if (choice.is_object()) RETURN_IF_ERROR(rename_namespaced_reference(choice, context));
  }
  return copy;
}

namespace {

// One client tool as every upstream form is written from it.
struct ToolDeclaration {
  // The views and pointers in a declaration lead into the request body, which must outlive it
  // unchanged.
  std::string_view name;
  std::string_view description;  // an agent's run to kilobytes: viewed, not copied
  const Json* schema = nullptr;  // the client's own; null: `made_schema`
  Json made_schema;              // a custom tool's, or the default
  // Null when the client gave no "strict"; the member is then left out of what is written.
  const Json* strict = nullptr;

  const Json& parameters() const { return schema != nullptr ? *schema : made_schema; }
};

Result<std::vector<ToolDeclaration>> read_tool_declarations(const Json& body, ApiFormat client,
                                                            ToolNameContext& context) {
  const char* schema_key = client == ApiFormat::messages ? "input_schema" : "parameters";
  const Json& tools = list_or_empty(find_member(body, "tools"));
  std::vector<ToolDeclaration> declarations;
  declarations.reserve(tools.size());
  for (const Json& tool : tools) {
    const std::string_view type = text_or_empty(find_member(tool, "type"));
    const Json* definition = nullptr;
    bool custom = false;
    // Chat Completions puts the definition one level down under "function", while the other two
    // formats have its members on the tool itself.
    if (client == ApiFormat::chat_completions && type == "function") {
      definition = find_member(tool, "function");
    } else if (client == ApiFormat::responses && (type == "function" || type == "custom")) {
      definition = &tool;
      custom = type == "custom";
    } else if (client == ApiFormat::messages && (type.empty() || type == "custom")) {
      // "custom" is the ordinary kind of tool in Messages, so the flag stays false and the tool
      // keeps its own schema.
      definition = &tool;
    } else {
      return unsupported_feature_error(type);
    }

    const auto name = non_empty_text(find_member(definition, "name"));
    if (!name) return missing_member_error("name");
    // Recorded under the client's name, and only for Responses clients.
    if (custom) context.custom_tools.emplace(*name);

    ToolDeclaration& d = declarations.emplace_back();
    d.name = *name;
    if (custom) {
      d.made_schema = custom_input_schema();
    } else if (const Json* schema = find_member(definition, schema_key)) {
      d.schema = schema;
    } else {
      d.made_schema = default_schema();
    }
    d.description = text_or_empty(find_member(definition, "description"));
    d.strict = find_member(definition, "strict");
  }
  return declarations;
}

}  // namespace

Result<std::vector<Json>> convert_tools(const Json& body, ApiFormat client, ApiFormat upstream,
                                        ToolNameContext& context) {
  ASSIGN_OR_RETURN(std::vector<ToolDeclaration> declarations, read_tool_declarations(body, client, context));
  std::vector<Json> converted;
  for (ToolDeclaration& d : declarations) {
    // The client's schema belongs to the constant body and has to be copied; a schema made here
    // can be moved out.
    Json parameters = d.schema != nullptr ? *d.schema : std::move(d.made_schema);
    Json function{{"name", d.name}, {"description", d.description}, {"parameters", std::move(parameters)}};
    if (d.strict != nullptr) function["strict"] = *d.strict;
    switch (upstream) {
      case ApiFormat::chat_completions:
        converted.push_back(Json{{"type", "function"}, {"function", std::move(function)}});
        break;
      case ApiFormat::responses:
        // Responses keeps the type beside the name instead of nesting the function, so the object
        // itself becomes the tool.
        function["type"] = "function";
        converted.push_back(std::move(function));
        break;
      case ApiFormat::messages:
        // Only these three members are carried over, so a "strict" from the client is dropped for
        // Messages.
        converted.push_back(Json{{"name", std::move(function["name"])},
                                 {"description", std::move(function["description"])},
                                 {"input_schema", std::move(function["parameters"])}});
        break;
    }
  }
  return converted;
}

Status append_chat_tools_json(const Json& body, ApiFormat client, ToolNameContext& context, std::string& out) {
  // All declarations are read before anything is written, so a failure leaves `out` as it was.
  ASSIGN_OR_RETURN(const std::vector<ToolDeclaration> declarations, read_tool_declarations(body, client, context));
  // Nothing is appended for an empty list, not even brackets, so the caller has to see whether
  // `out` has grown before it relies on an array being there.
  if (declarations.empty()) return ok_status();
  // Room for the texts and about a small schema each at once, rather than a
  // copy at each doubling.
  std::size_t size = 2;
  // Two tools with names of 10 bytes and descriptions of 100 reserve 2 + 2 * 430 = 862 bytes. A
  // larger schema just makes the string grow again.
  for (const ToolDeclaration& d : declarations) size += d.description.size() + d.name.size() + 320;
  out.reserve(out.size() + size);
  out += '[';
  for (std::size_t i = 0; i < declarations.size(); ++i) {
    const ToolDeclaration& d = declarations[i];
    if (i > 0) out += ',';
    // Members are written in alphabetical order, the order in which nlohmann::json keeps the keys
    // of the values convert_tools builds.
    out += "{\"function\":{\"description\":";
    json::append_compact_string(out, d.description);
    out += ",\"name\":";
    json::append_compact_string(out, d.name);
    out += ",\"parameters\":";
    json::append_compact_json(out, d.parameters());
    if (d.strict != nullptr) {
      out += ",\"strict\":";
      json::append_compact_json(out, *d.strict);
    }
    out += "},\"type\":\"function\"}";
  }
  out += ']';
  return ok_status();
}

Status convert_tool_choice(const Json& body, ApiFormat client, ApiFormat upstream, const ToolNameContext& context,
                           Json& upstream_body) {
  const Json* choice = find_member(body, "tool_choice");
  // An explicit null counts as no choice.
  if (choice != nullptr && !choice->is_null()) {
    std::string kind(choice->is_string() ? text_or_empty(choice) : text_or_empty(find_member(choice, "type")));
    // Messages says "any" where the other formats say "required". One word is used inside, and it
    // is turned back below for a Messages upstream: {"type":"any"} reaches Chat Completions as
    // "required" and Messages as {"type":"any"} again.
    if (kind == "any") kind = "required";
    const Json* name_member = client == ApiFormat::chat_completions
                                  ? find_member(find_member(choice, "function"), "name")
                                  : find_member(choice, "name");
    const std::optional<std::string_view> name = non_empty_text(name_member);
    // A name decides the case by itself; the type beside it is not checked.
    if (name) {
      switch (upstream) {
        case ApiFormat::chat_completions:
          upstream_body["tool_choice"] = Json{{"type", "function"}, {"function", Json{{"name", *name}}}};
          break;
        case ApiFormat::responses:
          upstream_body["tool_choice"] =
              Json{{"type", context.custom_tools.count(*name) != 0 ? "custom" : "function"}, {"name", *name}};
          break;
        case ApiFormat::messages:
          upstream_body["tool_choice"] = Json{{"type", "tool"}, {"name", *name}};
          break;
      }
    } else if (kind == "auto" || kind == "none" || kind == "required") {
      if (upstream == ApiFormat::messages) {
        upstream_body["tool_choice"] = Json{{"type", kind == "required" ? "any" : kind}};
      } else {
        upstream_body["tool_choice"] = kind;
      }
    } else {
      // Reached by a kind that names no tool and is not one of the three general modes.
      return unsupported_feature_error("this tool_choice");
    }
  }

  const Json* parallel = find_member(body, "parallel_tool_calls");
  if (parallel != nullptr && parallel->is_boolean()) {
    const bool p = parallel->get<bool>();
    if (upstream == ApiFormat::messages) {
      // Messages keeps this switch inside the tool_choice object, so one must exist. With no
      // choice written and parallel calls turned off, the result is
      // {"type":"auto","disable_parallel_tool_use":true}. A choice already written for Messages is
      // an object in every case above, so the member can be added to it.
      const Json* written = find_member(upstream_body, "tool_choice");
      if (written == nullptr || written->is_null()) upstream_body["tool_choice"] = Json{{"type", "auto"}};
      upstream_body["tool_choice"]["disable_parallel_tool_use"] = !p;
    } else {
      upstream_body["parallel_tool_calls"] = p;
    }
    return ok_status();
  }
  // Looked at only when the body has no boolean parallel_tool_calls. The sense is reversed: true
  // here means parallel calls are false.
  const Json* disable = find_member(choice, "disable_parallel_tool_use");
  if (disable != nullptr && disable->is_boolean()) upstream_body["parallel_tool_calls"] = !disable->get<bool>();
  return ok_status();
}

}  // namespace velmora::translation
