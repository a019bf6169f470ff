#pragma once
// Provider and model records: where requests can go.
//
// Both are read from JSON by the strict record rule (exact keys, unknown keys
// skipped, "duplicate field `x`", "missing field `x`" in declaration order,
// defaults only when the key is absent, null only for the price flags, also as
// an array of field values) and written compactly with every key in
// declaration order. Default member initialisers are the values of absent keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json/record.h"
#include "common/result.h"

namespace velmora::config {

// Written and read as "openrouter", "ollama", "openai_compatible".
enum class ProviderKind { openrouter, ollama, openai_compatible };

// Written and read as "fast", "balanced", "strong"; ordered from fast to strong.
enum class ModelTier { fast, balanced, strong };

struct Provider {
  std::string preset;                            // web interface template it was made from
  std::string api_type;                          // upstream format of its models; empty = chat_completions
  std::string test_model;                        // upstream model id the provider test uses
  std::string id;                                // required
  std::string name;                              // required
  ProviderKind kind = ProviderKind::openrouter;  // required
  std::string base_url;                          // required
  bool enabled = false;                          // required
  bool has_api_key = false;

  bool operator==(const Provider&) const = default;
};

struct Model {
  std::optional<bool> input_price_known;  // none: known exactly when the price is > 0
  std::optional<bool> output_price_known;
  std::optional<bool> cache_price_known;
  std::string api_type;  // empty: the provider's api_type applies
  double cache_cost_per_million = 0;
  std::string id;                    // required
  std::string provider_id;           // required
  std::string model_id;              // required: the id sent upstream
  std::string name;                  // required
  ModelTier tier = ModelTier::fast;  // required
  bool enabled = false;              // required
  bool supports_tools = true;
  bool supports_vision = false;      // required
  bool supports_reasoning = false;   // required
  std::uint64_t context_window = 0;  // required; 0 = not given
  double input_cost_per_million = 0;
  double output_cost_per_million = 0;

  bool operator==(const Model&) const = default;
};

// The price rule: a present flag decides alone (true: known, 0 meaning free;
// false: never known); without a flag the price is known when it is > 0.
bool price_known(std::optional<bool> flag, double price);
bool input_price_known(const Model& m);
bool output_price_known(const Model& m);
bool cache_price_known(const Model& m);

// The upstream API type of a model: its own `api_type`, or its provider's when
// the model's is empty. Unparsed; see config/api_format.h.
inline const std::string& effective_api_type(const Model& model, const Provider& provider) {
  return model.api_type.empty() ? provider.api_type : model.api_type;
}

std::string_view provider_kind_name(ProviderKind kind);
std::string_view serialize_model_tier(ModelTier tier);
// The tier's name as a JSON string value.
nlohmann::json model_tier_value(ModelTier tier);

// Record readers and writers, found by argument-dependent lookup so that lists
// and documents holding these records compose.
Status read_json(json::Source& s, ProviderKind& out);
void write_json(json::Writer& w, ProviderKind v);
Status read_json(json::Source& s, ModelTier& out);
void write_json(json::Writer& w, ModelTier v);
Status read_json(json::Source& s, Provider& out);
void write_json(json::Writer& w, const Provider& v);
Status read_json(json::Source& s, Model& out);
void write_json(json::Writer& w, const Model& v);

// One record at the reader's position (an element of the document's lists).
Result<Provider> deserialize_provider(json::Source& s);
Result<Model> deserialize_model(json::Source& s);

// Command arguments (already parsed): an object or an array form; any other
// value fails as invalid type expecting "struct Provider" / "struct Model".
Result<Provider> provider_from_value(const nlohmann::json& value);
Result<Model> model_from_value(const nlohmann::json& value);

// Compact JSON text of one record.
std::string serialize_provider(const Provider& p);
std::string serialize_model(const Model& m);

}  // namespace velmora::config
