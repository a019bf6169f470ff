/*
 * Copies providers from another tool's database into the store, one commit per candidate. The
 * source is read completely before the first write, and the first commit that fails ends the run
 * with an error telling how many were added.
 */
#include "config/import/import_providers.h"

#include <optional>
#include <string>

#include "config/store/provider_import_change.h"

namespace velmora::config {
namespace {

// Turns any exception from the read into an ordinary error, so a throw cannot leave
// import_providers from this step.
Result<SourceCandidates> read_contained(std::string_view source, const ImportReadOptions& options) {
  try {
    return read_import_source(source, options);
  } catch (...) {
    return make_error("Could not read import source");
  }
}

// The store's own error stays attached as the cause, for logs; users see the sentence.
Error partial_failure(std::string_view what, std::uint64_t imported, const std::optional<Error>& cause) {
  std::string message = std::string(what) + " " + std::to_string(imported) + " providers imported before this error.";
  if (!cause) return make_error(std::move(message));
  return Error::with_context(std::move(message), *cause);
}

}  // namespace

Result<ImportResult> import_providers(config::ConfigStore& store, std::string_view source,
                                      const ImportReadOptions& options) {
  ASSIGN_OR_RETURN(SourceCandidates read, read_contained(source, options));
  ImportResult result;
  // Starts from the entries the reader rejected; candidates found already configured are added to
  // the same count below.
  result.skipped = read.skipped;
  for (ImportedProvider& candidate : read.candidates) {
    // Handed to the commit rather than evaluated here, so the test sees the configuration the
    // commit passes in, including candidates added earlier in this loop.
    const auto already_configured = [&candidate](const config::AppConfig& config) {
      return provider_exists(config.providers, candidate);
    };
    const config::ImportCommit commit =
        config::commit_imported_provider(store, candidate.provider, candidate.api_key, already_configured);
    switch (commit.outcome) {
      case config::ImportCommitOutcome::added:
        ++result.imported;
        break;
      case config::ImportCommitOutcome::already_configured:
        ++result.skipped;
        break;
      // The result is dropped on failure, so the count survives only in the message: one added,
      // one skipped, then a failure reports 1.
      case config::ImportCommitOutcome::key_not_stored:
        return partial_failure("Could not store credentials.", result.imported, commit.error);
      case config::ImportCommitOutcome::provider_not_saved:
        return partial_failure("Could not save provider.", result.imported, commit.error);
    }
  }
  // Read after the last commit, so it includes the providers just added.
  result.config = config::read_config(store);
  return result;
}

}  // namespace velmora::config
