/*
 * Gives reply bodies their cached-block allocation and builds replies whose bytes are already in
 * memory; done_ lets next() and take_buffered() share one delivery, so whichever runs first hands
 * over the bytes.
 */
#include "gateway/body/response_body.h"

#include "common/thread_block_cache.h"

namespace velmora::gateway {

void* ResponseBody::operator new(std::size_t size) {
  return cached_block(size);
}

// The virtual destructor makes size that of the derived object, so it matches the allocation even
// when deleted through BodyPtr.
void ResponseBody::operator delete(void* p, std::size_t size) noexcept {
  release_cached_block(p, size);
}
namespace {

class BufferBody final : public ResponseBody {
 public:
  explicit BufferBody(std::string bytes) : bytes_(std::move(bytes)), done_(bytes_.empty()) {}

  boost::asio::awaitable<Result<std::optional<std::string>>> next() override {
    if (done_) co_return std::optional<std::string>();
    done_ = true;
    co_return std::optional<std::string>(std::move(bytes_));
  }

  bool next_is_buffered() const override { return true; }

  std::optional<std::string> take_buffered() override {
    // An empty string, not nullopt, which would tell the server to pull with next().
    if (done_) return std::string();
    done_ = true;
    return std::move(bytes_);
  }

 private:
  std::string bytes_;
  bool done_;
};

}  // namespace

BodyPtr buffer_body(std::string bytes) {
  return std::make_unique<BufferBody>(std::move(bytes));
}

Response json_response(std::uint16_t status, std::string json) {
  Response r;
  r.status = status;
  r.headers.push_back({"content-type", "application/json"});
  r.body = buffer_body(std::move(json));
  return r;
}

}  // namespace velmora::gateway
