/*
 * Maps providers, models and their two enums to and from JSON, and decides whether a model's
 * prices count as known. Records go through one field table each and enums through a list of
 * names, so reading and writing share the same spelling. The record readers and writers reach the
 * enum overloads for the fields `kind` and `tier`.
 */
#include "config/records/provider_model.h"

#include <vector>

#include "config/records/record_support.h"

namespace velmora::config {
namespace {

using json::kDefaulted;
using json::kRequired;

// Indexed by the enumerator's numeric value, so the order here must follow the enum's declaration;
// a new enumerator needs its name at the same position. The names are also the stored spelling, so
// renaming one makes documents already stored with it unreadable.
const std::vector<std::string_view> kProviderKindNames = {"openrouter", "ollama", "openai_compatible"};
const std::vector<std::string_view> kModelTierNames = {"fast", "balanced", "strong"};

// Entries stand in the order the keys are written. kRequired marks the keys a document must
// contain; turning a defaulted key into a required one would reject stored documents that lack it.
const std::vector<json::Field<Provider>>& provider_fields() {
  static const std::vector<json::Field<Provider>> fields = {
      VELMORA_JSON_FIELD(Provider, preset, kDefaulted),      VELMORA_JSON_FIELD(Provider, api_type, kDefaulted),
      VELMORA_JSON_FIELD(Provider, test_model, kDefaulted),  VELMORA_JSON_FIELD(Provider, id, kRequired),
      VELMORA_JSON_FIELD(Provider, name, kRequired),         VELMORA_JSON_FIELD(Provider, kind, kRequired),
      VELMORA_JSON_FIELD(Provider, base_url, kRequired),     VELMORA_JSON_FIELD(Provider, enabled, kRequired),
      VELMORA_JSON_FIELD(Provider, has_api_key, kDefaulted),
  };
  return fields;
}

// The three price flags are optional in the record and defaulted here, so a model stored without
// them still reads; price_known() then falls back on the price itself.
const std::vector<json::Field<Model>>& model_fields() {
  static const std::vector<json::Field<Model>> fields = {
      VELMORA_JSON_FIELD(Model, input_price_known, kDefaulted),
      VELMORA_JSON_FIELD(Model, output_price_known, kDefaulted),
      VELMORA_JSON_FIELD(Model, cache_price_known, kDefaulted),
      VELMORA_JSON_FIELD(Model, api_type, kDefaulted),
      VELMORA_JSON_FIELD(Model, cache_cost_per_million, kDefaulted),
      VELMORA_JSON_FIELD(Model, id, kRequired),
      VELMORA_JSON_FIELD(Model, provider_id, kRequired),
      VELMORA_JSON_FIELD(Model, model_id, kRequired),
      VELMORA_JSON_FIELD(Model, name, kRequired),
      VELMORA_JSON_FIELD(Model, tier, kRequired),
      VELMORA_JSON_FIELD(Model, enabled, kRequired),
      VELMORA_JSON_FIELD(Model, supports_tools, kDefaulted),
      VELMORA_JSON_FIELD(Model, supports_vision, kRequired),
      VELMORA_JSON_FIELD(Model, supports_reasoning, kRequired),
      VELMORA_JSON_FIELD(Model, context_window, kRequired),
      VELMORA_JSON_FIELD(Model, input_cost_per_million, kDefaulted),
      VELMORA_JSON_FIELD(Model, output_cost_per_million, kDefaulted),
  };
  return fields;
}

}  // namespace

// An explicit flag wins over the price, even when it is false. Without a flag only a positive
// price counts: 0 with no flag is unknown, while 0 with the flag true is a known price of zero.
bool price_known(std::optional<bool> flag, double price) {
  return flag ? *flag : price > 0;
}
bool input_price_known(const Model& m) {
  return price_known(m.input_price_known, m.input_cost_per_million);
}
bool output_price_known(const Model& m) {
  return price_known(m.output_price_known, m.output_cost_per_million);
}
bool cache_price_known(const Model& m) {
  return price_known(m.cache_price_known, m.cache_cost_per_million);
}

// The index is not checked, so `kind` must be a declared enumerator. The view refers to a string
// literal and stays valid for the whole run.
std::string_view provider_kind_name(ProviderKind kind) {
  return kProviderKindNames[static_cast<size_t>(kind)];
}
std::string_view serialize_model_tier(ModelTier tier) {
  return kModelTierNames[static_cast<size_t>(tier)];
}
// Copied into a std::string so that the JSON value owns its text.
nlohmann::json model_tier_value(ModelTier tier) {
  return std::string(serialize_model_tier(tier));
}

// Uses the same list as provider_kind_name(), so a name that was written reads back as the same
// kind.
Status read_json(json::Source& s, ProviderKind& out) {
  return json::read_enum(s, out, "ProviderKind", kProviderKindNames);
}
void write_json(json::Writer& w, ProviderKind v) {
  w.string(provider_kind_name(v));
}
Status read_json(json::Source& s, ModelTier& out) {
  return json::read_enum(s, out, "ModelTier", kModelTierNames);
}
void write_json(json::Writer& w, ModelTier v) {
  w.string(serialize_model_tier(v));
}

// `Provider` is the type name handed to the reader along with the table; the writer below needs
// only the table.
Status read_json(json::Source& s, Provider& out) {
  return detail::read_fresh(s, out, "Provider", provider_fields());
}
void write_json(json::Writer& w, const Provider& v) {
  json::write_record(w, v, provider_fields());
}
Status read_json(json::Source& s, Model& out) {
  return detail::read_fresh(s, out, "Model", model_fields());
}
void write_json(json::Writer& w, const Model& v) {
  json::write_record(w, v, model_fields());
}

// Goes through the read_json overload for the type, as provider_from_value does for an already
// parsed value, so both apply the same field rules.
Result<Provider> deserialize_provider(json::Source& s) {
  return json::read_value<Provider>(s);
}
Result<Model> deserialize_model(json::Source& s) {
  return json::read_value<Model>(s);
}

Result<Provider> provider_from_value(const nlohmann::json& value) {
  return json::from_value<Provider>(value);
}
Result<Model> model_from_value(const nlohmann::json& value) {
  return json::from_value<Model>(value);
}

// Yields the same keys in the same order as the provider has inside the stored document, since
// both use write_json.
std::string serialize_provider(const Provider& p) {
  return json::to_text(p);
}
std::string serialize_model(const Model& m) {
  return json::to_text(m);
}

}  // namespace velmora::config
