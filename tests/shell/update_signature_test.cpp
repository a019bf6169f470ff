// Update verification against files made by the real minisign tool
// (tests/fixtures/updates, provenance in its README).

#include <gtest/gtest.h>

#include "common/base64.h"
#include "shell/update_signature.h"
#include "support/fixture_files_support.h"

namespace velmora::shell {
namespace {

std::string fixture(const std::string& name) {
  return ::velmora::test_support::read_fixture("updates/" + name);
}

// The first line of a minisign file that starts with `prefix` replaced by `line`;
// a file without one (a fixture that could not be read) fails the test.
std::string replace_line(std::string text, std::string_view prefix, const std::string& line) {
  // `at` moves from one line start to the next, so a prefix in the middle of a line does not
  // match.
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    // The line end itself is kept. On a last line without one, `end` is npos and replace stops at
    // the end of the text.
    if (text.compare(at, prefix.size(), prefix) == 0) return text.replace(at, end - at, line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // This records the failure but does not stop the test, so the unchanged text is still returned
  // to the caller.
  ADD_FAILURE() << "no line starts with \"" << prefix << "\"";
  return text;
}

// The signature file with the key id bytes of its signature line taken from `key_file`.
std::string with_key_id_of(const std::string& sig_file, const std::string& key_file) {
  // The second line holds the signature; the first is an untrusted comment.
  std::string sig_line = sig_file.substr(sig_file.find('\n') + 1);
  sig_line = sig_line.substr(0, sig_line.find('\n'));
  std::string key_line = key_file.substr(key_file.find('\n') + 1);
  key_line = key_line.substr(0, key_line.find('\n'));
  std::string raw = *base64_decode(sig_line);
  // The decoded line starts with two algorithm bytes, then eight bytes of key id, in key and
  // signature files alike. Offset 2 with length 8 therefore swaps the id and leaves the signature
  // bytes as they were.
  raw.replace(2, 8, base64_decode(key_line)->substr(2, 8));
  // Four base64 characters cover the first three bytes, enough to find the signature line again by
  // its start.
  return replace_line(sig_file, sig_line.substr(0, 4), base64_encode(raw));
}

std::string with_public_key_of(const std::string& key_file, const std::string& other_key_file) {
  // `key_file`'s id with `other_key_file`'s Ed25519 key: "another key, same id".
  auto line_of = [](const std::string& f) {
    std::string l = f.substr(f.find('\n') + 1);
    return l.substr(0, l.find('\n'));
  };
  std::string raw = *base64_decode(line_of(key_file));
  // The key follows the algorithm and the id, 2 + 8 = 10 bytes in, and an Ed25519 public key is 32
  // bytes long. The id stays, so verification gets past the id comparison and has to fail on the
  // signature.
  raw.replace(10, 32, base64_decode(line_of(other_key_file))->substr(10, 32));
  return replace_line(key_file, line_of(key_file).substr(0, 4), base64_encode(raw));
}

TEST(UpdateSignature, VerifyTable) {
  const std::string payload = fixture("payload.bin");
  const std::string key_file = fixture("publisher.pub");
  const std::string other_file = fixture("other.pub");
  const std::string prehashed = fixture("payload.bin.minisig");
  const std::string legacy = fixture("payload.bin.legacy.minisig");
  struct Case {
    const char* label;
    std::string key_file;
    std::string sig_file;
    std::string file;
    const char* error;  // nullptr: verified
  };
  // The rows separate the checks of verification. A foreign key is stopped by its id; once the id
  // is rewritten to match, only the signature itself can refuse it. The altered trusted comment
  // leaves the file's signature intact, so it has to be caught by the second signature, which
  // covers the comment.
  const Case cases[] = {
      {"pre-hashed (ED) signature of the file", key_file, prehashed, payload, nullptr},
      {"legacy (Ed) signature of the file", key_file, legacy, payload, nullptr},
      {"tampered file, ED", key_file, prehashed, payload + "x", "The update signature does not match the file"},
      {"tampered file, Ed", key_file, legacy, "jello\n", "The update signature does not match the file"},
      {"tampered trusted comment", key_file,
       replace_line(prehashed, "trusted comment: ", "trusted comment: timestamp:1765880000\tfile:other"), payload,
       "The update's trusted comment was altered"},
      {"signed by another key id", other_file, prehashed, payload, "The update was signed with another key"},
      {"signature's key id rewritten to another key's", other_file, with_key_id_of(prehashed, other_file), payload,
       "The update signature does not match the file"},
      {"another Ed25519 key under the publisher's id", with_public_key_of(key_file, other_file), prehashed, payload,
       "The update signature does not match the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The parsers take the whole file encoded once more, not its inner base64 line.
    Result<UpdateKey> key = parse_update_key(base64_encode(c.key_file));
    ASSERT_TRUE(key.ok()) << key.error().message;
    Result<UpdateSignature> sig = parse_update_signature(base64_encode(c.sig_file));
    // Parsing has to succeed in every row, also the altered ones, so that an expected error can
    // only come from verify_update.
    ASSERT_TRUE(sig.ok()) << sig.error().message;
    Status verified = verify_update(key.value(), sig.value(), c.file);
    if (c.error == nullptr) {
      EXPECT_TRUE(verified.ok()) << verified.error().message;
    } else {
      ASSERT_FALSE(verified.ok());
      EXPECT_EQ(verified.error().message, c.error);
    }
  }
}

TEST(UpdateSignature, KeyIsTheBase64OfThePublicKeyFile) {
  // The setting is 152 characters: the two-line file, encoded once more.
  EXPECT_EQ(base64_encode(fixture("publisher.pub")).size(), 152u);
  EXPECT_TRUE(parse_update_key(base64_encode(fixture("publisher.pub"))).ok());
}

TEST(UpdateSignature, MalformedInputsAreRefused) {
  const std::string key_file = fixture("publisher.pub");
  const std::string sig_file = fixture("payload.bin.minisig");
  struct Case {
    const char* label;
    std::string text;  // already base64 where it should be
  };
  // The raw key line is valid base64 by itself: 42 bytes (2 + 8 + 32) make 56 characters. It is
  // refused because it does not decode to a two-line key file. The one-line row keeps the comment
  // and loses the key.
  const Case bad_keys[] = {
      {"empty", ""},
      {"not base64", "not base64!"},
      {"the raw key line, not the file", key_file.substr(key_file.find('\n') + 1, 56)},
      {"one line only", base64_encode(key_file.substr(0, key_file.find('\n') + 1))},
      {"a signature file", base64_encode(sig_file)},
  };
  for (const Case& c : bad_keys) {
    SCOPED_TRACE(c.label);
    Result<UpdateKey> key = parse_update_key(c.text);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message, "Invalid update public key");
  }
  // The algorithm row changes only the second character of the signature line, which lies within
  // the two algorithm bytes. The line keeps its length, 3 + 97 = 100 characters for 74 bytes, so
  // the refusal cannot come from a wrong size.
  const Case bad_sigs[] = {
      {"empty", ""},
      {"a key file", base64_encode(key_file)},
      {"no trusted comment line", base64_encode(replace_line(sig_file, "trusted comment: ", "comment: x"))},
      {"unknown algorithm",
       base64_encode(replace_line(sig_file, "RUS", "RXS" + sig_file.substr(sig_file.find("RUS") + 3, 97)))},
  };
  for (const Case& c : bad_sigs) {
    SCOPED_TRACE(c.label);
    Result<UpdateSignature> sig = parse_update_signature(c.text);
    ASSERT_FALSE(sig.ok());
    EXPECT_EQ(sig.error().message, "Invalid update signature");
  }
}

}  // namespace
}  // namespace velmora::shell
