#include "platform/script_engine/heap_pool.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace script_engine {

namespace {

// In front of every block: its size class, or `large` and its size. Sixteen
// bytes keep the block as aligned as malloc's.
struct alignas(16) block_head {
    std::size_t size_class;
    std::size_t size;
};
static_assert(sizeof(block_head) == 16);

constexpr std::size_t large = ~std::size_t(0);

// Sixteen-byte steps up to 64, then four steps to each power of two: a
// block wastes at most a fifth of itself.
std::size_t class_of(std::size_t size) {
    const std::size_t s = size - 1;
    if (s < 64) return s >> 4;
    const int shift = std::bit_width(s) - 3;
    return 4 + std::size_t(shift - 4) * 4 + ((s >> shift) - 4);
}

std::size_t capacity_of(std::size_t size_class) {
    if (size_class < 4) return (size_class + 1) * 16;
    const std::size_t shift = (size_class - 4) / 4 + 4;
    return ((size_class - 4) % 4 + 5) << shift;
}

block_head* head_of(void* block) {
    return static_cast<block_head*>(block) - 1;
}

} // namespace

heap_pool::~heap_pool() {
    for (free_block*& list : lists_) {
        while (list) {
            free_block* next = list->next;
            std::free(head_of(list));
            list = next;
        }
    }
}

void* heap_pool::allocate(std::size_t size) {
    if (size == 0) return nullptr;
    if (size > pooled_limit) {
        if (size > ~std::size_t(0) - sizeof(block_head)) return nullptr;
        auto* h = static_cast<block_head*>(std::malloc(sizeof(block_head) + size));
        if (!h) return nullptr;
        h->size_class = large;
        h->size = size;
        return h + 1;
    }
    const std::size_t c = class_of(size);
    if (free_block* b = lists_[c]) {
        lists_[c] = b->next;
        kept_ -= capacity_of(c);
        return b;
    }
    auto* h = static_cast<block_head*>(std::malloc(sizeof(block_head) + capacity_of(c)));
    if (!h) return nullptr;
    h->size_class = c;
    h->size = 0;
    return h + 1;
}

void heap_pool::free(void* block) {
    if (!block) return;
    block_head* h = head_of(block);
    const std::size_t c = h->size_class;
    if (c == large || kept_ + capacity_of(c) > kept_limit) {
        std::free(h);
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
    block_head* h = head_of(block);
    const std::size_t have = h->size_class == large ? h->size : capacity_of(h->size_class);
    // A block that still fits and would not go to a smaller class stays.
    if (size <= pooled_limit && h->size_class != large && class_of(size) == h->size_class)
        return block;
    if (size > pooled_limit && h->size_class == large) {
        if (size > ~std::size_t(0) - sizeof(block_head)) return nullptr;
        auto* grown = static_cast<block_head*>(std::realloc(h, sizeof(block_head) + size));
        if (!grown) return nullptr;
        grown->size = size;
        return grown + 1;
    }
    void* moved = allocate(size);
    if (!moved) return nullptr;
    std::memcpy(moved, block, std::min(have, size));
    free(block);
    return moved;
}

} // namespace script_engine
