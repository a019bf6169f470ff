#pragma once
// The three-way merge that takes the gateway's own changes out of an agent
// configuration while keeping what the user changed since: given what the file
// held before the gateway (original), what the gateway wrote (applied) and what
// the file holds now (current). Values are the JSON value model of
// agents/config_text.h; an absent value (std::nullopt: a missing key, a missing
// file) is not the same as null. Pure; thread-safe.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::agents {

using OptionalValue = std::optional<nlohmann::json>;

// One place in a configuration, as its object keys from the top.
using ValuePath = std::vector<std::string>;

// Where agent configurations name their model or provider: the 14 fixed
// paths (model, model_provider, small_model, default_model, models/default,
// model/name, model/default, agents/defaults/model/primary, GEMINI_MODEL, and
// the five env/ANTHROPIC_* model keys), then modelRoles/N for each member N
// of `current`'s "modelRoles" object, then profiles/N/model_provider and
// profiles/N/model for each member N of its "profiles" object (ascending).
std::vector<ValuePath> owned_paths(const OptionalValue& current);

// The value at `path` (objects only), or nullptr.
const nlohmann::json* value_at_path(const nlohmann::json& root, const ValuePath& path);

// Per place: untouched by the gateway -> current; removed by it -> current,
// else the original; added or changed by it -> absent when the user removed
// it, the original when nobody changed it since, the user's value when it
// changed and is not an object on both sides, else the same member by member
// (names only the current has stay; an empty result without an original is
// absent). Equality keeps integers and floats apart (1 differs from 1.0).
OptionalValue collect_owned_values(const OptionalValue& original, const OptionalValue& applied,
                                   const OptionalValue& current);

// collect_owned_values, then every owned path whose current value is a gateway
// model name (begins with "velmora/", is a catalogue id of `applied`, one of
// `model_ids`, a string the gateway wrote at an owned path, or "velmora" at a
// "model_provider" key) goes back to the original's value there (removed when
// the original has none), where its parent is an object in the merge. Absent:
// the file should not exist.
OptionalValue owned_values(const OptionalValue& original, const nlohmann::json& applied, const OptionalValue& current,
                           const std::vector<std::string>& model_ids);

// OpenCode-format files (the applied value holds the gateway's OpenCode
// provider entry): takes out of `current` what the agent or the gateway put
// there for the connection and the user did not write. "$schema", which
// OpenCode and Kilo add to a file at start, and Kilo's one-time
// `permission.bash` "allow", when neither the original nor the applied value
// has them; in provider lists the user changed while connected, the gateway's
// provider goes back to how the original listed it. Other files stay as they
// are.
void drop_connection_additions(const OptionalValue& original, const nlohmann::json& applied, OptionalValue& current);

}  // namespace velmora::agents
