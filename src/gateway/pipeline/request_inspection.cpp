#include "gateway/pipeline/request_inspection.h"

#include "common/plain_bytes.h"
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

// The member `name` of an object, or nullptr (also for a non-object). The
// objects read here are a request's parts, of a few members each: a pass over
// the names, which mostly differ in length, costs less than the map's search,
// whose every step compares the texts themselves.
const nlohmann::json* member(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  for (const auto& [key, element] : value.get_ref<const nlohmann::json::object_t&>()) {
    if (key.size() == name.size() && std::string_view(key) == name) return &element;
  }
  return nullptr;
}

bool has_type(const nlohmann::json& object, std::initializer_list<std::string_view> types) {
  const nlohmann::json* type = member(object, "type");
  if (type == nullptr || !type->is_string()) return false;
  const std::string_view text = type->get_ref<const std::string&>();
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

// 1 per ASCII byte, 4 per lead byte beyond ASCII, 0 per continuation byte;
// ASCII runs are counted eight bytes at a time.
std::uint64_t string_units(std::string_view s) {
  std::uint64_t units = 0;
  while (!s.empty()) {
    const std::size_t plain = find_non_ascii_byte(s);
    units += plain;
    s.remove_prefix(plain);
    std::size_t i = 0;
    for (; i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80; ++i) {
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) units += kWideCharUnits;
    }
    s.remove_prefix(i);
  }
  return units;
}

// The body members inspection reads, found in one pass over the body's
// members instead of a lookup each.
struct BodyParts {
  const nlohmann::json* model = nullptr;
  const nlohmann::json* messages = nullptr;
  const nlohmann::json* input = nullptr;
  const nlohmann::json* instructions = nullptr;
  const nlohmann::json* system = nullptr;
  const nlohmann::json* tools = nullptr;
  const nlohmann::json* prompt = nullptr;
};

BodyParts body_parts(const nlohmann::json& body) {
  BodyParts parts;
  if (!body.is_object()) return parts;
  for (const auto& [name, value] : body.get_ref<const nlohmann::json::object_t&>()) {
    const nlohmann::json** slot = nullptr;
    if (name == "model") {
      slot = &parts.model;
    } else if (name == "messages") {
      slot = &parts.messages;
    } else if (name == "input") {
      slot = &parts.input;
    } else if (name == "instructions") {
      slot = &parts.instructions;
    } else if (name == "system") {
      slot = &parts.system;
    } else if (name == "tools") {
      slot = &parts.tools;
    } else if (name == "prompt") {
      slot = &parts.prompt;
    }
    if (slot != nullptr) *slot = &value;
  }
  return parts;
}

// estimate_request_tokens and scan_content_parts in one walk: `units` gains
// the value's units, and `image` is set when an image part is reached through
// arrays and "content" members only (`on_content_path` says whether `value`
// itself is so reached). The estimate descends everywhere the scan does and
// stops only at image parts, where the scan stops too.
void measure(const nlohmann::json& value, bool on_content_path, std::uint64_t& units, bool& image) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      units += string_units(value.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array:
      for (const nlohmann::json& element : value.get_ref<const nlohmann::json::array_t&>()) {
        measure(element, on_content_path, units, image);
      }
      return;
    case nlohmann::json::value_t::object:
      if (is_image_part(value)) {
        units += kImageUnits;
        image = image || on_content_path;
        return;
      }
      for (const auto& [name, element] : value.get_ref<const nlohmann::json::object_t&>()) {
        units += name.size();
        measure(element, on_content_path && name == "content", units, image);
      }
      return;
    default:
      units += kScalarUnits;  // null, booleans, numbers (and a discarded value)
      return;
  }
}

std::string request_prompt(const BodyParts& parts) {
  std::string prompt;
  if (latest_user_text(parts.messages, prompt)) return prompt;
  if (latest_user_text(parts.input, prompt)) return prompt;
  std::size_t budget = kPromptCharBudget;
  if (parts.input != nullptr && parts.input->is_string()) {
    collect_request_text(*parts.input, prompt, budget);
  } else if (parts.prompt != nullptr) {
    collect_request_text(*parts.prompt, prompt, budget);
  }
  return prompt;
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

std::uint64_t estimate_request_tokens(const nlohmann::json& value) {
  std::uint64_t units = 0;
  bool image = false;
  measure(value, false, units, image);
  return units;
}

RequestFeatures inspect_request_shape(const nlohmann::json& body, std::string_view endpoint) {
  const BodyParts parts = body_parts(body);
  RequestFeatures features;
  features.prompt = request_prompt(parts);
  features.endpoint = std::string(endpoint);
  if (parts.model != nullptr && parts.model->is_string()) {
    features.requested_model = parts.model->get_ref<const std::string&>();
  }
  features.requires_tools = parts.tools != nullptr && parts.tools->is_array() && !parts.tools->empty();

  // Vision is judged on "input" and "messages" only, the units on all six.
  std::uint64_t units = 0;
  bool vision = false;
  for (const nlohmann::json* part : {parts.messages, parts.input}) {
    if (part != nullptr) measure(*part, true, units, vision);
  }
  for (const nlohmann::json* part : {parts.instructions, parts.system, parts.tools, parts.prompt}) {
    if (part != nullptr) measure(*part, false, units, vision);
  }
  features.requires_vision = vision;
  features.estimated_context_tokens = units == 0 ? 1 : units / 4 + (units % 4 != 0 ? 1 : 0);
  return features;
}

}  // namespace velmora::gateway
