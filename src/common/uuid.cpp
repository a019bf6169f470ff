#include "common/uuid.h"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmora {
namespace {

void fill_random(uint8_t* out, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    ssize_t got = getrandom(out + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fputs("velmora: the system random source is unavailable\n", stderr);
      std::abort();
    }
    filled += static_cast<size_t>(got);
  }
}

// Request ids are drawn per request: a system call for each 16 bytes costs more
// than the id's formatting, so each thread takes kernel randomness in blocks and
// hands it out once, byte for byte.
constexpr size_t kBlock = 512;

struct RandomPool {
  std::array<uint8_t, kBlock> bytes{};
  size_t used = kBlock;
};

thread_local RandomPool pool;

// A forked child holds a copy of the forking thread's pool: it must not hand
// out the bytes its parent will. The handler runs in the child's only thread.
void forget_pool_in_child() {
  pool.bytes.fill(0);
  pool.used = kBlock;
}

void next_random_16(uint8_t* out) {
  static const bool registered = (pthread_atfork(nullptr, nullptr, &forget_pool_in_child), true);
  (void)registered;
  if (pool.used + 16 > kBlock) {
    fill_random(pool.bytes.data(), pool.bytes.size());
    pool.used = 0;
  }
  std::memcpy(out, pool.bytes.data() + pool.used, 16);
  std::memset(pool.bytes.data() + pool.used, 0, 16);  // never handed out twice
  pool.used += 16;
}

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

std::string new_uuid_v4() {
  std::array<uint8_t, 16> bytes{};
  next_random_16(bytes.data());
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant

  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0f]);
  }
  return text;
}

bool is_uuid_v4(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
    } else if (!is_lower_hex(text[i])) {
      return false;
    }
  }
  if (text[14] != '4') return false;
  char variant = text[19];
  return variant == '8' || variant == '9' || variant == 'a' || variant == 'b';
}

}  // namespace velmora
