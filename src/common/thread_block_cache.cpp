/*
 * Allocates raw blocks through Boost.Asio's recycling allocator; a block must be released with the
 * size it was requested with.
 */
#include "common/thread_block_cache.h"

#include <boost/asio/recycling_allocator.hpp>

namespace velmora {

void* cached_block(std::size_t size) {
  return boost::asio::recycling_allocator<std::byte>().allocate(size);
}

void release_cached_block(void* p, std::size_t size) noexcept {
  boost::asio::recycling_allocator<std::byte>().deallocate(static_cast<std::byte*>(p), size);
}

}  // namespace velmora
