/*
 * Reads assignment lines into a JSON object and writes such an object back beneath the comments of
 * the current text. Reading and rendering share one line splitter and one test for kept lines, so
 * a line is either preserved as text or treated as an assignment, never both.
 */
#include "agents/formats/dotenv.h"

#include <vector>

#include "common/text.h"

namespace velmora::agents {

namespace {

using nlohmann::json;

constexpr std::string_view kExport = "export ";

bool is_comment(std::string_view line) {
  std::string_view rest = trim_leading_white_space(line);
  return !rest.empty() && rest.front() == '#';
}

// The comment test matters for lines such as "# A=1", which contain "=" but must not become a
// member.
bool is_kept(std::string_view line) {
  return is_comment(line) || line.find('=') == std::string_view::npos;
}

}  // namespace

// The results are views into the caller's text, which must outlive them.
std::vector<std::string_view> split_dotenv_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(nl + 1);
  }
  return lines;
}

json parse_dotenv(std::string_view text) {
  json object = json::object();
  for (std::string_view line : split_dotenv_lines(text)) {
    if (is_kept(line)) continue;
    const std::size_t eq = line.find('=');
    // The prefix goes before the name is trimmed: "export  A" names A.
    std::string_view key = trim_leading_white_space(line.substr(0, eq));
    if (key.starts_with(kExport)) key.remove_prefix(kExport.size());
    object[std::string(trim_white_space(key))] = std::string(line.substr(eq + 1));
  }
  return object;
}

// Assignments move below the kept lines: current text "A=1\n# c\nB=2" with the value {"B":"3"}
// renders as "# c\nB=3\n", dropping A.
std::string render_dotenv(const json& value, std::string_view current_text) {
  std::string out;
  for (std::string_view line : split_dotenv_lines(current_text)) {
    if (!is_kept(line)) continue;
    out.append(line);
    out += '\n';
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      out += key;
      out += '=';
      if (member.is_string()) out += member.get_ref<const std::string&>();
      out += '\n';
    }
  }
  if (out.empty()) out = "\n";
  return out;
}

}  // namespace velmora::agents
