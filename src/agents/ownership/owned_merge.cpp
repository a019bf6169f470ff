/*
 * Undoes the gateway's edits by comparing three versions of a value: x from before the gateway, y
 * as the gateway wrote it, z as it is now. collect_owned_values decides one place and hands over
 * to merge_objects when y and z are differing objects; that one calls back for the members, so the
 * two recurse down the tree together. owned_values runs this merge, then makes a second pass over
 * the model and provider paths. drop_connection_additions edits z in place, so it has to run
 * before the merge to affect it.
 */
#include "agents/ownership/owned_merge.h"

#include <algorithm>
#include <set>

#include "agents/ownership/gateway_values.h"
#include "common/json/value_equal.h"
#include "config/records/virtual_names.h"

namespace velmora::agents {

namespace {

using nlohmann::json;

// Two absent values are equal, but absent and null are not. Past the first line both sides have
// the same presence, so testing `a` alone guards both dereferences.
bool same(const OptionalValue& a, const OptionalValue& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || velmora::json::json_values_equal(*a, *b);
}

OptionalValue member_of(const OptionalValue& v, const std::string& name) {
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find(name);
  if (it == v->end()) return std::nullopt;
  return *it;
}

OptionalValue merge_objects(const OptionalValue& x, const json& y, const json& z) {
  // Starting from z keeps the names that neither x nor y has. With x absent, y {"b": 1} and z
  // {"b": 1, "c": 2}, "b" is erased and {"c": 2} remains.
  json copy = z;
  std::set<std::string> names;
  for (const auto& [name, member] : y.items()) names.insert(name);
  if (x && x->is_object()) {
    for (const auto& [name, member] : x->items()) names.insert(name);
  }
  for (const std::string& name : names) {
    OptionalValue merged = collect_owned_values(member_of(x, name), member_of(y, name), member_of(z, name));
    if (merged) {
      copy[name] = std::move(*merged);
    } else {
      copy.erase(name);
    }
  }
  // A container the gateway created goes away once nothing of the user's is left in it; where x
  // had a value, the empty object stays.
  if (copy.empty() && !x) return std::nullopt;
  return copy;
}

const std::vector<ValuePath>& fixed_owned_paths() {
  static const std::vector<ValuePath> paths = {
      {"model"},
      {"model_provider"},
      {"small_model"},
      {"default_model"},
      {"models", "default"},
      {"model", "name"},
      {"model", "default"},
      {"agents", "defaults", "model", "primary"},
      {"GEMINI_MODEL"},
      {"env", "ANTHROPIC_MODEL"},
      {"env", "ANTHROPIC_DEFAULT_OPUS_MODEL"},
      {"env", "ANTHROPIC_DEFAULT_SONNET_MODEL"},
      {"env", "ANTHROPIC_DEFAULT_HAIKU_MODEL"},
      {"env", "ANTHROPIC_DEFAULT_FABLE_MODEL"},
  };
  return paths;
}

bool is_gateway_value(const json* z, const ValuePath& path, const std::vector<std::string>& gateway) {
  if (z == nullptr || !z->is_string()) return false;
  const std::string& s = z->get_ref<const std::string&>();
  if (config::is_virtual_name(s)) return true;
  if (std::find(gateway.begin(), gateway.end(), s) != gateway.end()) return true;
  // Catches a "velmora" provider at a place where y had none, such as a profile the user added
  // while connected.
  return path.back() == "model_provider" && s == "velmora";
}

}  // namespace

std::vector<ValuePath> owned_paths(const OptionalValue& current) {
  std::vector<ValuePath> paths = fixed_owned_paths();
  if (!current) return paths;
  if (const json* roles = value_at_path(*current, {"modelRoles"}); roles != nullptr && roles->is_object()) {
    for (const auto& [name, member] : roles->items()) paths.push_back({"modelRoles", name});
  }
  if (const json* profiles = value_at_path(*current, {"profiles"}); profiles != nullptr && profiles->is_object()) {
    for (const auto& [name, member] : profiles->items()) {
      paths.push_back({"profiles", name, "model_provider"});
      paths.push_back({"profiles", name, "model"});
    }
  }
  return paths;
}

const json* value_at_path(const json& root, const ValuePath& path) {
  const json* v = &root;
  for (const std::string& key : path) {
    if (!v->is_object()) return nullptr;
    auto it = v->find(key);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v;
}

OptionalValue collect_owned_values(const OptionalValue& x, const OptionalValue& y, const OptionalValue& z) {
  // The order of the tests matters: past this line x and y differ, so an absent y means x is
  // present, and past the `!z` test both y and z can be dereferenced. For x 1 and y 2, a z of 2
  // gives 1, while a z of 3 stays 3.
  if (same(x, y)) return z;     // the gateway did not touch this place
  if (!y) return z ? z : x;     // the gateway removed it
  if (!z) return std::nullopt;  // the user removed what the gateway wrote
  if (velmora::json::json_values_equal(*z, *y)) return x;
  if (!z->is_object() || !y->is_object()) return z;  // the user's edit wins
  return merge_objects(x, *y, *z);
}

OptionalValue owned_values(const OptionalValue& x, const json& y, const OptionalValue& z,
                           const std::vector<std::string>& model_ids) {
  OptionalValue merged = collect_owned_values(x, y, z);
  const std::vector<ValuePath> paths = owned_paths(z);
  std::vector<std::string> gateway = collect_catalog_model_ids(y);
  gateway.insert(gateway.end(), model_ids.begin(), model_ids.end());
  for (const ValuePath& path : paths) {
    if (const json* v = value_at_path(y, path); v != nullptr && v->is_string())
      gateway.push_back(v->get<std::string>());
  }
  if (!z || !merged) return merged;
  for (const ValuePath& path : paths) {
    // The merge keeps a changed z as the user's edit, even when it went from one gateway model to
    // another. With x "m", y "velmora/a" and z "velmora/b" the merge gives "velmora/b"; this pass
    // puts "m" back.
    if (!is_gateway_value(value_at_path(*z, path), path, gateway)) continue;
    const ValuePath parent_path(path.begin(), path.end() - 1);
    json* parent = &*merged;
    for (const std::string& key : parent_path) {
      // The non-const operator[] below inserts null for a missing key, so presence is tested
      // first; a parent the merge dropped is not created again.
      if (!parent->is_object() || !parent->contains(key)) {
        parent = nullptr;
        break;
      }
      parent = &(*parent)[key];
    }
    if (parent == nullptr || !parent->is_object()) continue;
    const json* before = x ? value_at_path(*x, path) : nullptr;
    if (before != nullptr) {
      (*parent)[path.back()] = *before;
    } else {
      parent->erase(path.back());
    }
  }
  return merged;
}

void drop_connection_additions(const OptionalValue& x, const json& y, OptionalValue& z) {
  const json* npm = value_at_path(y, {"provider", "velmora", "npm"});
  if (npm == nullptr || !npm->is_string() || !z || !z->is_object()) return;
  const auto had = [&](const ValuePath& path) {
    return value_at_path(y, path) != nullptr || (x && value_at_path(*x, path) != nullptr);
  };
  if (z->contains("$schema") && !had({"$schema"})) z->erase("$schema");
  if (auto permission = z->find("permission"); permission != z->end() && permission->is_object() &&
                                               permission->value("bash", json()) == "allow" &&
                                               !had({"permission", "bash"})) {
    permission->erase("bash");
    if (permission->empty() && !had({"permission"})) z->erase(permission);
  }
  const auto lists_gateway = [](const json* list) {
    return list != nullptr && list->is_array() && std::find(list->begin(), list->end(), json("velmora")) != list->end();
  };
  for (const char* name : {"enabled_providers", "disabled_providers"}) {
    auto list = z->find(name);
    if (list == z->end() || !list->is_array()) continue;
    const json* applied = value_at_path(y, {name});
    // A list equal to y is left to the merge, which settles it. A changed list would be kept whole
    // there, since arrays are not merged by element, so the gateway's entry is corrected here: x
    // ["a"], y ["a", "velmora"] and z ["a", "velmora", "b"] leave ["a", "b"].
    if (applied != nullptr && velmora::json::json_values_equal(*list, *applied)) continue;
    const bool before = x && lists_gateway(value_at_path(*x, {name}));
    if (lists_gateway(&*list) && !before) {
      list->erase(std::remove(list->begin(), list->end(), json("velmora")), list->end());
    } else if (!lists_gateway(&*list) && before) {
      list->push_back("velmora");
    }
  }
}

}  // namespace velmora::agents
