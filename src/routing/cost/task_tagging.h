#pragma once
// Task tagging: turns the inspected shape of one request into a fixed vocabulary
// of task signals and a complexity score, which drive the desired model tier,
// the cloud decision request and the reason texts of local selection.

#include <cstdint>
#include <string_view>
#include <vector>

#include "config/records/provider_model.h"

namespace velmora::routing {

// Signal names, in the order they are appended.
inline constexpr std::string_view kSignalToolUse = "tool use";
inline constexpr std::string_view kSignalVisionInput = "vision input";
inline constexpr std::string_view kSignalVeryLongContext = "very long context";
inline constexpr std::string_view kSignalLongContext = "long context";
inline constexpr std::string_view kSignalHighStakes = "high-stakes terms";
inline constexpr std::string_view kSignalComplexReasoning = "complex reasoning";
inline constexpr std::string_view kSignalRoutineTask = "routine task";

struct TaskFeatures {
  // Zero to six of the constant names above, in their fixed order. The views
  // point at static constants and never dangle.
  std::vector<std::string_view> signals;
  // 0.0 ... 1.0.
  double complexity_score = 0.0;
};

// Tags one request: `prompt` is the last user message (read only, lower-cased in
// a private copy), `estimated_context_tokens`, `requires_tools` and
// `requires_vision` its inspected shape. Never fails; no state, callable from
// any thread.
TaskFeatures tag_task_features(std::string_view prompt, std::uint64_t estimated_context_tokens, bool requires_tools,
                               bool requires_vision);

// The same for any record with the fields `prompt`, `estimated_context_tokens`,
// `requires_tools` and `requires_vision` (the request's preview input).
template <class Input>
TaskFeatures tag_task_features(const Input& input) {
  return tag_task_features(input.prompt, input.estimated_context_tokens, input.requires_tools, input.requires_vision);
}

// The model tier a task of this complexity calls for: fast below 0.34,
// balanced below 0.68, strong from 0.68.
config::ModelTier desired_tier_for(double complexity_score);

// Tiers as numbers: fast 0, balanced 1, strong 2.
int tier_rank(config::ModelTier tier);

}  // namespace velmora::routing
