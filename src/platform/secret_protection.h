#pragma once
// Per-user protection of secrets at rest (provider keys in the database).
//
// A secret is sealed with AES-256-GCM under a 32-byte key kept in
// `~/.velmora/credential.key` (mode 0600, created on first use, never replaced).
// The sealed text is the marker kProtectedPrefix followed by base64 of
// nonce (12 bytes) | ciphertext | tag (16 bytes). The key depends only on the
// user, so a sealed value stays readable under any account name it is moved to.
// Text without the marker is a plain value from an older database and is
// returned unchanged by unprotect_secret.
//
// Format notes: docs/protected-secrets.md.
//
// Thread-safe: no state in memory; the key file is created race-free.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::platform {

inline constexpr std::string_view kProtectedPrefix = "velmora-protected:v1:";

using SecretKey = std::array<unsigned char, 32>;

// `~/.velmora/credential.key`.
Result<std::filesystem::path> credential_key_path();

// Reads the key at `path`; when the file is missing and `create` is true, makes a
// new random key there (and the directory, 0700). A key file with loose mode is
// narrowed to 0600. Errors: missing (not_found) without `create`, unreadable, or
// not exactly 32 bytes (never replaced: it may still protect stored secrets).
Result<SecretKey> load_secret_key(const std::filesystem::path& path, bool create);

// True when `stored` is in protected form (starts with the marker).
bool is_protected_secret(std::string_view stored);

// Seals/unseals under an explicit key. unseal_secret fails for a text that is not
// in protected form, is damaged, or was sealed under another key.
Result<std::string> seal_secret(const SecretKey& key, std::string_view plaintext);
Result<std::string> unseal_secret(const SecretKey& key, std::string_view sealed);

// The same under the user's key file (created by protect_secret when missing).
// unprotect_secret returns a plain value unchanged and fails for a protected value
// that cannot be opened (tampered, or the key is missing or different).
Result<std::string> protect_secret(std::string_view plaintext);
Result<std::string> unprotect_secret(std::string_view stored);

}  // namespace velmora::platform
