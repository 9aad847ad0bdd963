// The memory of one engine heap. A page's run makes and drops the same few
// blocks on every request (the texts it joins and writes, a kilobyte or
// more each), which the C library's allocator serves from its slow path
// (its per-thread cache takes blocks up to about 1 KiB). Here a dropped
// block of 1 to 4 KiB waits in a list of its size class for the next one;
// the lists keep a bounded number of bytes, the rest goes back to the C
// library. Smaller and larger blocks are the C library's as they are, with
// no head of ours: an engine heap is mostly small objects. Like the heap it
// serves, a pool is used by one thread at a time.
#pragma once
#include <array>
#include <cstddef>

namespace script_engine {

class heap_pool {
  public:
    // Bytes kept in the lists at most.
    static constexpr std::size_t kept_limit = 16 * 1024;
    // Blocks above the first and up to the second size are pooled.
    static constexpr std::size_t pooled_above = 1024;
    static constexpr std::size_t pooled_limit = 4096;

    heap_pool() = default;
    ~heap_pool();
    heap_pool(const heap_pool&) = delete;
    heap_pool& operator=(const heap_pool&) = delete;

    // A block of at least size bytes, aligned for any type; null when the
    // size is 0 or memory is short.
    void* allocate(std::size_t size);
    // The block's bytes kept up to the smaller size; null (and the block
    // freed) for size 0, null (and the block kept) when memory is short.
    void* reallocate(void* block, std::size_t size);
    void free(void* block);

    // What the lists hold now.
    std::size_t kept_bytes() const { return kept_; }

  private:
    static constexpr std::size_t class_count = 8;
    struct free_block {
        free_block* next;
    };
    std::array<free_block*, class_count> lists_{};
    std::size_t kept_ = 0;
};

} // namespace script_engine
