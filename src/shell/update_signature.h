#pragma once
// Verification of downloaded updates against the publisher's minisign key.
//
// Both the key and a signature arrive as base64 of the minisign file text (the
// public key file is two lines, 152 base64 characters in all; the signature file
// is four lines). A signature is accepted only when its key id is the key's, its
// Ed25519 signature holds over the file ("Ed") or over the file's BLAKE2b-512
// digest ("ED"), and the signature over the trusted comment holds too. Pure
// functions; thread-safe.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::shell {

struct UpdateKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct UpdateSignature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> comment_signature{};
};

// Errors: "Invalid update public key" for anything but a minisign public key.
Result<UpdateKey> parse_update_key(std::string_view base64_key_file);

// Errors: "Invalid update signature" for anything but a minisign signature.
Result<UpdateSignature> parse_update_signature(std::string_view base64_signature_file);

// Errors: "The update was signed with another key" (key ids differ),
// "The update signature does not match the file", "The update's trusted comment
// was altered".
Status verify_update(const UpdateKey& key, const UpdateSignature& signature, std::string_view file_bytes);

}  // namespace velmora::shell
