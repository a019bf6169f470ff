/*
 * Tests sealing with keys given directly, so no key file is involved. seal_secret turns text into
 * a marker plus a base64 body, and unseal_secret must return the same text under the same key and
 * fail for a damaged body, a missing marker or a different key. The helpers build keys, marked
 * values and plain base64 for these checks.
 */
#include "platform/secret_protection.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

namespace velmora::platform {
namespace {

// The marker followed by `body`, built without operator+ (g++ 12 misreports it).
std::string marked(std::string_view body) {
  std::string s(kProtectedPrefix);
  s.append(body);
  return s;
}

// The first byte is the same for every fill, so key_of(3) and key_of(4) differ only in the bytes
// after it.
SecretKey key_of(unsigned char fill) {
  SecretKey key{};
  key.fill(fill);
  key[0] = 0x42;
  return key;
}

std::string base64_of(std::string_view s) {
  // Four characters for each started group of three bytes: 25 bytes give 4 * (27 / 3) = 36.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((s.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                  static_cast<int>(s.size()));
  return out;
}

TEST(SecretSealing, RoundTripsEveryKindOfText) {
  const SecretKey key = key_of(7);
  struct Case {
    const char* label;
    std::string plain;
  };
  // The embedded nul case passes its length of 3, since a plain literal would end after the "a".
  const Case cases[] = {
      {"empty", ""},
      {"api key", "sk-or-v1-0123456789abcdef"},
      {"unicode", "ключ-密钥-🔑"},
      {"embedded nul", std::string("a\0b", 3)},
      {"long", std::string(5000, 'x')},
  };
  for (const Case& c : cases) {
    Result<std::string> sealed = seal_secret(key, c.plain);
    ASSERT_TRUE(sealed.ok()) << c.label;
    EXPECT_TRUE(is_protected_secret(*sealed)) << c.label;
    Result<std::string> opened = unseal_secret(key, *sealed);
    ASSERT_TRUE(opened.ok()) << c.label << ": " << opened.error().message;
    EXPECT_EQ(*opened, c.plain) << c.label;
  }
}

TEST(SecretSealing, StoredFormHidesTheSecret) {
  const std::string secret = "sk-live-very-secret-value";
  Result<std::string> sealed = seal_secret(key_of(1), secret);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->find(secret), std::string::npos);
  EXPECT_EQ(sealed->find(base64_of(secret)), std::string::npos);
  EXPECT_EQ(sealed->find("very-secret"), std::string::npos);
  // A fresh nonce each time: the same secret never seals to the same text.
  Result<std::string> again = seal_secret(key_of(1), secret);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*sealed, *again);
}

TEST(SecretSealing, DamagedOrForeignValuesDoNotOpen) {
  const SecretKey key = key_of(3);
  // The offsets below depend on the length of this secret. Its body ends in two "=" signs, which
  // makes size - 3 the last data character; another length can move it.
  Result<std::string> sealed_result = seal_secret(key, "sk-secret");
  ASSERT_TRUE(sealed_result.ok());
  const std::string sealed = *sealed_result;
  const size_t body = kProtectedPrefix.size();

  auto flip_char = [](std::string s, size_t at) {
    // Picks a replacement that always differs from the character it overwrites, so no case tests
    // an unchanged value by accident.
    s[at] = s[at] == 'A' ? 'B' : 'A';
    return s;
  };
  struct Case {
    const char* label;
    std::string stored;
  };
  const Case cases[] = {
      {"nonce changed", flip_char(sealed, body + 1)},
      {"ciphertext changed", flip_char(sealed, body + 18)},
      {"tag changed", flip_char(sealed, sealed.size() - 5)},
      // The last data character's low bits are padding: a changed one is not canonical.
      {"padding bits changed", flip_char(sealed, sealed.size() - 3)},
      {"cut short", sealed.substr(0, sealed.size() - 4)},
      {"only the marker", std::string(kProtectedPrefix)},
      {"too short for nonce and tag", marked("AAAA")},
      {"not base64", marked("!!!!????")},
      {"plain value", "sk-plain"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(unseal_secret(key, c.stored).ok()) << c.label;
  }
  EXPECT_FALSE(unseal_secret(key_of(4), sealed).ok()) << "another user's key";
}

TEST(SecretSealing, MarkerTellsProtectedFromPlain) {
  EXPECT_TRUE(is_protected_secret(marked("xyz")));
  EXPECT_FALSE(is_protected_secret("sk-123"));
  EXPECT_FALSE(is_protected_secret(""));
  // The marker without its last character must not count as a marker.
  EXPECT_FALSE(is_protected_secret(kProtectedPrefix.substr(0, kProtectedPrefix.size() - 1)));
}

}  // namespace
}  // namespace velmora::platform
