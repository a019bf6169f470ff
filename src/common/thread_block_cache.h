#pragma once
// Small blocks made and released on an I/O thread, from that thread's cache of
// freed blocks (the one Asio keeps for its handlers) rather than the heap. A
// block released on a thread without such a cache goes back to the heap; one
// too large for the cache is never kept.
//
// For class-specific operator new and delete of objects made per request:
//   static void* operator new(std::size_t size) { return cached_block(size); }
//   static void operator delete(void* p, std::size_t size) noexcept { release_cached_block(p, size); }

#include <cstddef>

namespace velmora {

void* cached_block(std::size_t size);
// `size` as given to cached_block.
void release_cached_block(void* p, std::size_t size) noexcept;

}  // namespace velmora
