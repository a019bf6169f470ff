#pragma once
// The checks and change rules for saving and removing providers and models.
//
// The change functions (apply_*, remove_*) work on the caller's private copy of
// the configuration under its write lock; they take no lock themselves. Ids are
// compared byte for byte; a text that must not be blank is tested after
// trim_white_space, and stored texts are never trimmed by these rules (except
// the added test model). Every failure is an Error of kind invalid_argument
// whose message is the user-facing sentence.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/records/app_config.h"

namespace velmora::config {

// Checks id, name and base URL of `provider`, in this order:
//   "Provider ID and name are required"  (id or name blank)
//   "Provider ID may contain only letters, numbers, hyphens and underscores"
//   "Provider URL must use HTTPS or loopback HTTP"
// The base URL is a text rule, not a parse: it passes when it starts with
// "https://", or with "http://127.0.0.1" or "http://localhost" followed by
// nothing or by ":", "/", "?" or "#", with no "@" before the first "/", "?" or
// "#" after "http://". Prefixes are case-sensitive. Reads only its argument.
Status validate_provider(const Provider& provider);

// Saves `provider` into `config`. `previous_id` is the id the provider had
// before an edit (none for a save without one); `creating` refuses an id that is
// taken; `add_test_model` appends the provider's trimmed `test_model` as a new
// model when the provider has no model with that upstream id. A rename keeps the
// provider's position and moves its models to the new id.
// Errors: "Provider no longer exists", "Provider ID already exists".
// On error `config` is unchanged.
Status apply_provider_save(AppConfig& config, Provider provider, const std::optional<std::string>& previous_id,
                           bool creating, bool add_test_model);

// Checks `model` against `config` (which it only reads), in this order:
//   "Model ID, provider model ID and name are required"
//   "Select an existing provider"
//   "This model ID already exists for this provider."
//   "Model pricing cannot be negative"  (a price below zero or not finite)
Status apply_model_save(const AppConfig& config, const Model& model);

// List filters: remove every element whose id (or provider id) equals `id`,
// keeping the order of the rest. An id that no element has changes nothing.
void remove_provider(std::vector<Provider>& providers, std::string_view id);
void remove_provider_models(std::vector<Model>& models, std::string_view provider_id);
void remove_model(std::vector<Model>& models, std::string_view id);

}  // namespace velmora::config
