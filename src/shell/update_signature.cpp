/*
 * Decodes minisign key and signature files into fixed-size fields and checks a download against
 * them with OpenSSL. Both parsers undo base64 twice, once for the whole file and once for the
 * lines holding binary data, and check every length before copying. Verification then takes the
 * parsed pair: key ids are compared first, then the file's signature, then the one over the
 * trusted comment, and the first failure decides the error.
 */
#include "shell/update_signature.h"

#include <memory>
#include <optional>
#include <vector>

#include <openssl/evp.h>

#include "common/base64.h"

namespace velmora::shell {

namespace {

// The trailing space belongs to the prefix: its length is where the signed comment text begins.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The lines of a minisign file: each ends with "\n" (a "\r\n" is taken too);
// the last may lack its line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\nb" and "a\nb\n" both give two lines,
  // while "a\nb\n\n" gives a third, empty one, which the callers' exact line counts refuse.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Reads N bytes without checking, so callers must have verified the length of `bytes` first.
template <size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(bytes[i]);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// OpenSSL answers 1 for a match and other values for a mismatch or an error; anything but 1 is
// false here, so a failed setup can never pass as a valid signature.
bool ed25519_verify(const UpdateKey& key, const std::array<std::uint8_t, 64>& sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key.data(), key.public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // No digest is named because Ed25519 hashes internally; OpenSSL supports it only through the
  // one-shot call below, which needs the whole message in memory.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view bytes) {
  std::string digest(64, '\0');
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &len, EVP_blake2b512(),
                 nullptr) != 1 ||
      len != 64) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace

Result<UpdateKey> parse_update_key(std::string_view base64_key_file) {
  auto invalid = [] { return make_error("Invalid update public key"); };
  std::optional<std::string> file = base64_decode(base64_key_file);
  if (!file) return invalid();
  std::vector<std::string_view> lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment: ")) return invalid();
  std::optional<std::string> raw = base64_decode(lines[1]);
  // 42 bytes: the 2-byte algorithm, the 8-byte key id at offset 2 and the 32-byte key at offset
  // 10.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return invalid();
  UpdateKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.public_key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<UpdateSignature> parse_update_signature(std::string_view base64_signature_file) {
  auto invalid = [] { return make_error("Invalid update signature"); };
  std::optional<std::string> file = base64_decode(base64_signature_file);
  if (!file) return invalid();
  std::vector<std::string_view> lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment: ") || !lines[2].starts_with(kTrustedPrefix)) {
    return invalid();
  }
  std::optional<std::string> raw = base64_decode(lines[1]);
  std::optional<std::string> global = base64_decode(lines[3]);
  // 74 bytes are algorithm, key id and a 64-byte signature; the fourth line is a bare 64-byte
  // signature with no algorithm or id of its own.
  if (!raw || raw->size() != 74 || !global || global->size() != 64) return invalid();
  std::string_view alg = std::string_view(*raw).substr(0, 2);
  if (alg != "Ed" && alg != "ED") return invalid();
  UpdateSignature sig;
  sig.prehashed = alg == "ED";
  copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
  // Copied, since `lines` only refers to the decoded file, which ends with this function.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_into(sig.comment_signature, *global);
  return sig;
}

Status verify_update(const UpdateKey& key, const UpdateSignature& signature, std::string_view file_bytes) {
  // The id only picks a clearer error; it proves nothing about the file, so the signature checks
  // still follow.
  if (signature.key_id != key.key_id) return make_error("The update was signed with another key");
  std::optional<std::string> digest;
  if (signature.prehashed) {
    // The raw 64 digest bytes, not their hex form, become the signed message. A digest failure is
    // reported as a mismatch, not skipped.
    digest = blake2b512(file_bytes);
    if (!digest) return make_error("The update signature does not match the file");
  }
  if (!ed25519_verify(key, signature.signature, digest ? std::string_view(*digest) : file_bytes)) {
    return make_error("The update signature does not match the file");
  }
  // The trusted comment is signed together with the file's signature, so neither
  // can be swapped for another release's.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  // The message is the 64 signature bytes followed directly by the comment text, without its
  // "trusted comment: " prefix or line ending.
  signed_comment += signature.trusted_comment;
  if (!ed25519_verify(key, signature.comment_signature, signed_comment)) {
    return make_error("The update's trusted comment was altered");
  }
  return Status();
}

}  // namespace velmora::shell
