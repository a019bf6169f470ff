/*
 * Encrypts secrets with AES-256-GCM under a random key kept in a file in the data directory, and
 * decrypts them again. protect_secret and unprotect_secret load the key, pass it to seal_secret or
 * unseal_secret and wipe their copy afterwards. Only protecting may create the key file, since a
 * fresh key could not open anything sealed earlier. A sealed value is a marker prefix followed by
 * the base64 of nonce, ciphertext and tag. Stored text without the prefix comes back from
 * unprotect_secret unchanged, without touching the key.
 */
#include "platform/secret_protection.h"

#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/base64.h"
#include "platform/data_dir.h"
#include "platform/file_util.h"

namespace velmora::platform {

namespace fs = std::filesystem;

namespace {

// These sizes fix the stored layout: a 5-byte secret takes 12 + 5 + 16 = 33 bytes before base64.
// Changing either makes existing values unreadable.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// Binds sealed values to their use without binding them to an account name.
constexpr std::string_view kAssociatedData = "velmora credential";

// Lets unique_ptr free the context on every return path, including the failed ones.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

Error crypto_error(const char* what) {
  return make_error(std::string("secret protection failed: ") + what);
}

}  // namespace

Result<fs::path> credential_key_path() {
  ASSIGN_OR_RETURN(fs::path dir, data_directory());
  return dir / "credential.key";
}

Result<SecretKey> load_secret_key(const fs::path& path, bool create) {
  // Two tries: a concurrent creator may win the race between our read and create.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<std::string> content = read_private_file(path, 4096);
    if (content.ok()) {
      SecretKey key{};
      // A file of the wrong size is reported and never replaced, because a new key would make all
      // values sealed under the old one unreadable.
      if (content->size() != key.size()) {
        OPENSSL_cleanse(content->data(), content->size());
        return make_error("credential key file is damaged: " + path.string(), ErrorKind::io);
      }
      std::copy(content->begin(), content->end(), key.begin());
      OPENSSL_cleanse(content->data(), content->size());
      return key;
    }
    // Only a missing file may lead to a new key. A permission or read error goes back to the
    // caller, as the existing key may still be good.
    if (content.error().kind != ErrorKind::not_found || !create) return std::move(content).error();

    RETURN_IF_ERROR(create_private_directories(path.parent_path(), 0700));
    SecretKey key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return crypto_error("no random bytes");
    Result<bool> created =
        create_private_file_exclusive(path, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    if (!created.ok()) {
      OPENSSL_cleanse(key.data(), key.size());
      return std::move(created).error();
    }
    // True means this call wrote the file, so its key is the one in force. On false the next pass
    // reads the file, and all callers end up with the same key.
    if (*created) return key;
    OPENSSL_cleanse(key.data(), key.size());  // someone else's key won; read it
  }
  // Reached when both passes found no file and yet lost the creation, for instance because the
  // file was removed in between.
  return make_error("could not create the credential key: " + path.string(), ErrorKind::io);
}

bool is_protected_secret(std::string_view stored) {
  // substr shortens its length to what is there, so text shorter than the prefix compares unequal
  // and does not throw.
  return stored.substr(0, kProtectedPrefix.size()) == kProtectedPrefix;
}

Result<std::string> seal_secret(const SecretKey& key, std::string_view plaintext) {
  std::vector<unsigned char> out(kNonceBytes + plaintext.size() + kTagBytes);
  unsigned char* nonce = out.data();
  unsigned char* body = out.data() + kNonceBytes;
  // GCM loses its protection if a nonce repeats under one key, so each call draws a new one.
  // Sealing the same text twice therefore gives different results.
  if (RAND_bytes(nonce, static_cast<int>(kNonceBytes)) != 1) return crypto_error("no random bytes");

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order is fixed: choose the cipher, set the nonce length, then give key and nonce. The
  // update with a null output feeds in the associated data, which must precede the body. GCM adds
  // no padding, so the ciphertext is as long as the plaintext and the tag goes right behind it.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                        static_cast<int>(kAssociatedData.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), body + plaintext.size()) != 1) {
    return crypto_error("encryption");
  }
  return std::string(kProtectedPrefix) +
         base64_encode(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

Result<std::string> unseal_secret(const SecretKey& key, std::string_view sealed) {
  if (!is_protected_secret(sealed)) return make_error("value is not in protected form");
  std::optional<std::string> decoded = base64_decode(sealed.substr(kProtectedPrefix.size()));
  if (!decoded) return make_error("protected value is damaged");
  std::vector<unsigned char> raw(decoded->begin(), decoded->end());
  OPENSSL_cleanse(decoded->data(), decoded->size());
  // Keeps the unsigned subtraction below from wrapping around. The smallest valid size is 12 + 16
  // = 28 bytes, which is a sealed empty secret.
  if (raw.size() < kNonceBytes + kTagBytes) return make_error("protected value is damaged");
  const size_t body_len = raw.size() - kNonceBytes - kTagBytes;
  const unsigned char* nonce = raw.data();
  const unsigned char* body = raw.data() + kNonceBytes;
  unsigned char* tag = raw.data() + kNonceBytes + body_len;

  std::string plain(body_len, '\0');
  auto* plain_bytes = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // Decrypted bytes land in `plain` before they are verified; only EVP_DecryptFinal_ex checks the
  // tag, which must be set before it. A wrong key, a changed nonce, body or tag, or other
  // associated data all make it fail, so `plain` must not be used until `ok` is known.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                              static_cast<int>(kAssociatedData.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain_bytes, &len, body, static_cast<int>(body_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain_bytes + len, &len) == 1;
  if (!ok) {
    // What was decrypted so far is unverified and may still hold parts of the secret, so it is
    // wiped before the error is returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    return make_error("protected value could not be opened");
  }
  return plain;
}

Result<std::string> protect_secret(std::string_view plaintext) {
  ASSIGN_OR_RETURN(fs::path path, credential_key_path());
  ASSIGN_OR_RETURN(SecretKey key, load_secret_key(path, /*create=*/true));
  // The result is held and not returned at once, so the key is wiped whether sealing worked or
  // failed.
  Result<std::string> sealed = seal_secret(key, plaintext);
  OPENSSL_cleanse(key.data(), key.size());
  return sealed;
}

Result<std::string> unprotect_secret(std::string_view stored) {
  if (!is_protected_secret(stored)) return std::string(stored);
  ASSIGN_OR_RETURN(fs::path path, credential_key_path());
  ASSIGN_OR_RETURN(SecretKey key, load_secret_key(path, /*create=*/false));
  Result<std::string> plain = unseal_secret(key, stored);
  OPENSSL_cleanse(key.data(), key.size());
  return plain;
}

}  // namespace velmora::platform
