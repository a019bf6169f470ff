#include "gateway/pipeline/request_inspection.h"

#include "common/text.h"
#include "common/utf8.h"

namespace velmora::gateway {
namespace {

constexpr int kMaxTextDepth = 9;
constexpr std::uint64_t kImageUnits = 4096;
constexpr std::uint64_t kScalarUnits = 4;
constexpr std::uint64_t kWideCharUnits = 4;

const nlohmann::json& null_json() {
  static const nlohmann::json kNull;
  return kNull;
}

// The member `name` of an object, or nullptr (also for a non-object).
const nlohmann::json* member(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

bool has_type(const nlohmann::json& object, std::initializer_list<std::string_view> types) {
  const nlohmann::json* type = member(object, "type");
  if (type == nullptr || !type->is_string()) return false;
  const auto& text = type->get_ref<const std::string&>();
  for (std::string_view t : types) {
    if (text == t) return true;
  }
  return false;
}

bool is_image_part(const nlohmann::json& object) {
  return has_type(object, {"image", "image_url", "input_image"});
}

// The latest user turn of `turns` with visible text, walking backwards.
bool latest_user_text(const nlohmann::json* turns, std::string& prompt) {
  if (turns == nullptr || !turns->is_array() || turns->empty()) return false;
  for (auto it = turns->rbegin(); it != turns->rend(); ++it) {
    const nlohmann::json* role = member(*it, "role");
    if (role == nullptr || !role->is_string() || role->get_ref<const std::string&>() != "user") {
      continue;
    }
    const nlohmann::json* content = member(*it, "content");
    std::string text;
    std::size_t budget = kPromptCharBudget;
    collect_request_text(content != nullptr ? *content : null_json(), text, budget);
    if (!is_blank(text)) {
      prompt = std::move(text);
      return true;
    }
  }
  return false;
}

std::string request_prompt(const nlohmann::json& body) {
  std::string prompt;
  if (latest_user_text(member(body, "messages"), prompt)) return prompt;
  const nlohmann::json* input = member(body, "input");
  if (latest_user_text(input, prompt)) return prompt;
  std::size_t budget = kPromptCharBudget;
  if (input != nullptr && input->is_string()) {
    collect_request_text(*input, prompt, budget);
  } else if (const nlohmann::json* text = member(body, "prompt")) {
    collect_request_text(*text, prompt, budget);
  }
  return prompt;
}

std::uint64_t string_units(std::string_view s) {
  std::uint64_t units = 0;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      units += 1;
    } else if ((b & 0xC0) != 0x80) {
      units += kWideCharUnits;  // a lead byte: one character beyond ASCII
    }
  }
  return units;
}

}  // namespace

void collect_request_text(const nlohmann::json& value, std::string& buffer, std::size_t& budget, int depth) {
  if (depth >= kMaxTextDepth || budget == 0) return;
  if (value.is_string()) {
    if (!buffer.empty()) {
      buffer.push_back(' ');
      --budget;
    }
    const std::string_view taken = utf8_prefix_chars(value.get_ref<const std::string&>(), budget);
    buffer.append(taken);
    budget -= utf8_char_count(taken);
  } else if (value.is_array()) {
    for (const nlohmann::json& element : value) {
      if (budget == 0) return;
      collect_request_text(element, buffer, budget, depth + 1);
    }
  } else if (value.is_object() && has_type(value, {"text", "input_text"})) {
    const nlohmann::json* text = member(value, "text");
    collect_request_text(text != nullptr ? *text : null_json(), buffer, budget, depth + 1);
  }
}

bool scan_content_parts(const nlohmann::json& value) {
  if (value.is_object()) {
    if (is_image_part(value)) return true;
    const nlohmann::json* content = member(value, "content");
    return content != nullptr && scan_content_parts(*content);
  }
  if (value.is_array()) {
    for (const nlohmann::json& element : value) {
      if (scan_content_parts(element)) return true;
    }
  }
  return false;
}

std::uint64_t estimate_request_tokens(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return string_units(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      std::uint64_t units = 0;
      for (const nlohmann::json& element : value) units += estimate_request_tokens(element);
      return units;
    }
    case nlohmann::json::value_t::object: {
      if (is_image_part(value)) return kImageUnits;
      std::uint64_t units = 0;
      for (const auto& [name, element] : value.items()) {
        units += name.size() + estimate_request_tokens(element);
      }
      return units;
    }
    default:
      return kScalarUnits;  // null, booleans, numbers (and a discarded value)
  }
}

RequestFeatures inspect_request_shape(const nlohmann::json& body, std::string_view endpoint) {
  RequestFeatures features;
  features.prompt = request_prompt(body);
  features.endpoint = std::string(endpoint);
  if (const nlohmann::json* model = member(body, "model"); model != nullptr && model->is_string()) {
    features.requested_model = model->get<std::string>();
  }
  const nlohmann::json* tools = member(body, "tools");
  features.requires_tools = tools != nullptr && tools->is_array() && !tools->empty();
  const nlohmann::json* input = member(body, "input");
  const nlohmann::json* messages = member(body, "messages");
  features.requires_vision =
      (input != nullptr && scan_content_parts(*input)) || (messages != nullptr && scan_content_parts(*messages));

  std::uint64_t units = 0;
  for (std::string_view name : {"messages", "input", "instructions", "system", "tools", "prompt"}) {
    if (const nlohmann::json* part = member(body, name)) units += estimate_request_tokens(*part);
  }
  features.estimated_context_tokens = units == 0 ? 1 : units / 4 + (units % 4 != 0 ? 1 : 0);
  return features;
}

}  // namespace velmora::gateway
