#include "platform/script_engine/heap_pool.h"

#include <malloc.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace script_engine {

namespace {

constexpr std::size_t no_class = ~std::size_t(0);

// Four classes to each power of two above 1 KiB: 1280, 1536, 1792, 2048,
// 2560 ... 4096. A pooled block wastes at most a fifth of itself.
std::size_t capacity_of(std::size_t size_class) {
    return (size_class % 4 + 5) << (size_class / 4 + 8);
}

// The class a request of size bytes takes its block from; none for the C
// library's own sizes.
std::size_t class_for(std::size_t size) {
    if (size <= heap_pool::pooled_above || size > heap_pool::pooled_limit) return no_class;
    const std::size_t s = size - 1;
    const int shift = std::bit_width(s) - 3;
    return std::size_t(shift - 8) * 4 + ((s >> shift) - 4);
}

// The class a dropped block joins, by what the C library says it holds:
// the largest whose capacity the block has. A block far larger than the
// largest class goes back to the library.
std::size_t class_held(std::size_t usable) {
    if (usable < capacity_of(0) || usable > heap_pool::pooled_limit + 64) return no_class;
    std::size_t c = 7;
    while (capacity_of(c) > usable)
        --c;
    return c;
}

} // namespace

heap_pool::~heap_pool() {
    for (free_block*& list : lists_) {
        while (list) {
            free_block* next = list->next;
            std::free(list);
            list = next;
        }
    }
}

void* heap_pool::allocate(std::size_t size) {
    if (size == 0) return nullptr;
    const std::size_t c = class_for(size);
    if (c == no_class) return std::malloc(size);
    if (free_block* b = lists_[c]) {
        lists_[c] = b->next;
        kept_ -= capacity_of(c);
        return b;
    }
    return std::malloc(capacity_of(c));
}

void heap_pool::free(void* block) {
    if (!block) return;
    const std::size_t c = class_held(malloc_usable_size(block));
    if (c == no_class || kept_ + capacity_of(c) > kept_limit) {
        std::free(block);
        return;
    }
    auto* b = static_cast<free_block*>(block);
    b->next = lists_[c];
    lists_[c] = b;
    kept_ += capacity_of(c);
}

void* heap_pool::reallocate(void* block, std::size_t size) {
    if (!block) return allocate(size);
    if (size == 0) {
        free(block);
        return nullptr;
    }
    const std::size_t usable = malloc_usable_size(block);
    const std::size_t want = class_for(size);
    const std::size_t have = class_held(usable);
    // Sizes of the library's own: its reallocation, which may grow in place.
    if (want == no_class && have == no_class) return std::realloc(block, size);
    // A block that fits and would not go to another class stays.
    if (want != no_class && want == have) return block;
    void* moved = allocate(size);
    if (!moved) return nullptr;
    std::memcpy(moved, block, std::min(usable, size));
    free(block);
    return moved;
}

} // namespace script_engine
