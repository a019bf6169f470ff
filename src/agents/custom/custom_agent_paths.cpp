// Validation, template recognition and path resolution of custom agents.

#include <system_error>

#include "agents/custom/custom_agents.h"
#include "agents/custom/templates.h"
#include "agents/files/config_locations.h"
#include "common/text.h"
#include "common/utf8.h"
#include "platform/data_dir.h"
#include "platform/file_util.h"

namespace velmora::agents {

namespace fs = std::filesystem;

namespace {

// The path's component as UTF-8 text; empty when it is not valid UTF-8.
std::string utf8_name(const fs::path& component) {
  // No template or extension is empty, so a name that is not UTF-8 ends up as unrecognised instead
  // of travelling on as broken text.
  std::string text = component.string();
  return is_valid_utf8(text) ? text : std::string();
}

// " /opt/bin/Kilo.exe " gives "kilo". The suffix is matched before lower-casing, so it is matched
// in lower case only.
std::string executable_name(std::string_view command) {
  std::string name = utf8_name(fs::path(std::string(trim_white_space(command))).filename());
  while (name.ends_with(".exe")) name.resize(name.size() - 4);
  return ascii_lower(name);
}

// Matches whole names, case-sensitively. A name like config.toml cannot serve here, because kimi
// and grok both use it by default.
const AgentTemplate* template_from_file_name(std::string_view file_name) {
  if (file_name == "kilo.json" || file_name == "kilo.jsonc") return find_template("kilo");
  if (file_name == "opencode.json" || file_name == "opencode.jsonc") return find_template("opencode");
  if (file_name == "openclaw.json") return find_template("openclaw");
  return nullptr;
}

// A default ending in "jsonc" loses the "c"; any other gains one.
std::string sibling_default(std::string_view path) {
  // kilo.jsonc gives kilo.json and opencode.json gives opencode.jsonc; it suits only paths with
  // one of these two endings.
  std::string out(path);
  if (out.ends_with("jsonc")) {
    out.pop_back();
  } else {
    out.push_back('c');
  }
  return out;
}

// Only a leading "~/" is expanded. A bare "~" or "~name/x" stays relative, which the absolute-path
// test in resolve_custom_agent_config_path then refuses.
fs::path expand_home(std::string_view path, const fs::path& home) {
  if (path.starts_with("~/")) return home / std::string(path.substr(2));
  return fs::path(std::string(path));
}

// Canonical as far as the path exists, the rest normalised; the path itself
// when even that fails.
fs::path comparable(const fs::path& path) {
  // The error_code overload keeps a file system failure from throwing; the fallback still removes
  // "." and ".." by text alone.
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

}  // namespace

Status validate_custom_agent(const config::CustomAgent& agent) {
  if (is_blank(agent.name) || is_blank(agent.command)) {
    return make_error(std::string(kNameAndExecutableRequired));
  }
  if (!agent.id.starts_with("custom-")) return make_error(std::string(kInvalidCustomAgentId));
  if (agent.injection) {
    // The resolved path is dropped; the call is made for its errors. With an unknown home, "~/x"
    // becomes the relative "x" and is refused.
    const fs::path home = agents::home_or_empty();
    RETURN_IF_ERROR(resolve_custom_agent_config_path(*agent.injection, home));
  }
  return ok_status();
}

Result<fs::path> resolve_custom_agent_config_path(const config::Injection& injection, const fs::path& home) {
  const fs::path path = expand_home(trim_white_space(injection.path), home);
  if (!path.is_absolute()) return make_error(std::string(kAbsolutePathRequired));
  // Compared by whole component, so "/a/..b/c.toml" passes while "/a/../c.toml" does not.
  for (const fs::path& component : path) {
    if (component == "..") return make_error(std::string(kAbsolutePathRequired));
  }
  const AgentTemplate* tmpl = find_template(injection.template_);
  // A file named just ".toml" has no extension by the rules of std::filesystem, so it is refused
  // below.
  std::string extension = utf8_name(path.extension());
  if (!extension.empty()) extension.erase(0, 1);  // the dot
  if (tmpl == nullptr || extension.empty() || !tmpl->accepts_extension(extension)) {
    return make_error(std::string(kExtensionMismatch));
  }
  if (!tmpl->accepts_api(injection.api)) return make_error(std::string(kUnsupportedApi));
  // A missing file is no error: the path can be accepted before the agent has ever written its
  // configuration.
  if (!platform::path_exists(path)) return path;
  std::error_code ec;
  // Following links here lets ownership records and comparisons work on the real file. It can
  // still fail after the existence test, for instance when the file vanishes in between.
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return make_error(ec.message(), ErrorKind::io);
  return canonical;
}

Result<std::optional<config::Injection>> save_custom_agent_record(std::string_view command,
                                                                  std::string_view config_path, const fs::path& home) {
  const std::string_view path_text = trim_white_space(config_path);
  // The executable decides before the file name does: "grok" with a path ending in kilo.json takes
  // the grok template and then fails the extension check, rather than becoming kilo.
  const AgentTemplate* tmpl = find_template(executable_name(command));
  if (tmpl == nullptr) tmpl = template_from_file_name(utf8_name(fs::path(std::string(path_text)).filename()));
  if (tmpl == nullptr) return std::optional<config::Injection>();

  config::Injection injection;
  injection.template_ = std::string(tmpl->name);
  if (!path_text.empty()) {
    injection.path = std::string(path_text);
  } else {
    injection.path = std::string(tmpl->default_path);
    if (tmpl->name == "kilo" || tmpl->name == "opencode") {
      const std::string sibling = sibling_default(tmpl->default_path);
      // The sibling is taken only when it exists and the default does not; with both or neither
      // present the default stays. Only the tests expand "~/", the injection keeps the short form.
      if (!platform::path_exists(expand_home(tmpl->default_path, home)) &&
          platform::path_exists(expand_home(sibling, home))) {
        injection.path = sibling;
      }
    }
  }
  injection.api = "chat_completions";
  // Checks the injection without storing the resolved path, so the text stays as typed and links
  // are followed afresh at each later use.
  RETURN_IF_ERROR(resolve_custom_agent_config_path(injection, home));
  return std::optional<config::Injection>(std::move(injection));
}

bool config_paths_collide(const fs::path& a, const fs::path& b) {
  const fs::path left = comparable(a);
  const fs::path right = comparable(b);
  return agents::same_path_components(left, right);
}

}  // namespace velmora::agents
