#include "core/blocks.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

namespace cl {

namespace {

// Size classes up to 2 KiB in steps of 256 bytes; a block is as large as
// its class.
constexpr std::size_t step = 256;
constexpr std::size_t classes = 8;
// Kept per class and thread: 4 (at most 36 KiB a thread), or up to 64 on a
// thread that asked for more (at most 576 KiB).
constexpr std::size_t kept_default = 4;
constexpr std::size_t kept_most = 64;

int class_of(std::size_t size) {
    if (size == 0 || size > classes * step) return -1;
    return static_cast<int>((size - 1) / step);
}

std::size_t class_size(int c) {
    return (static_cast<std::size_t>(c) + 1) * step;
}

// A request is often made on one thread (an event loop) and dropped on
// another (a script page's worker): the dropping thread's lists fill while
// the making thread's stay empty. Past what a thread keeps, its freed blocks
// are gathered and handed, a batch at a time under one lock, to a depot that
// any thread with empty lists takes a batch from.
constexpr std::size_t batch = 16;
// Held in the depot per class at most (at most 2 MiB over all classes).
constexpr std::size_t depot_most = 128;

struct depot {
    struct shelf {
        std::mutex m;
        std::vector<void*> blocks;
    };
    std::array<shelf, classes> shelves;
    // Room for all it may hold: a block given back never allocates.
    depot() {
        for (shelf& s : shelves)
            s.blocks.reserve(depot_most);
    }
};

// Never destroyed: a thread that still frees a block as the program ends
// finds it there (what it holds stays reachable, and is bounded).
depot& the_depot() {
    static depot* d = new depot;
    return *d;
}

struct thread_blocks {
    std::array<std::array<void*, kept_most>, classes> slots{};
    std::array<std::uint8_t, classes> count{};
    std::size_t kept = kept_default;
    // Freed past what is kept, for the depot.
    std::array<std::array<void*, batch>, classes> outgoing{};
    std::array<std::uint8_t, classes> outgoing_count{};
    ~thread_blocks();
};

// Set once the thread's list is gone: a block freed later (by another
// object's destructor at thread exit) goes to the heap.
thread_local bool blocks_gone = false;
thread_local thread_blocks blocks;

thread_blocks::~thread_blocks() {
    blocks_gone = true;
    for (std::size_t c = 0; c < classes; ++c)
        for (std::size_t i = 0; i < count[c]; ++i)
            ::operator delete(slots[c][i]);
    for (std::size_t c = 0; c < classes; ++c)
        for (std::size_t i = 0; i < outgoing_count[c]; ++i)
            ::operator delete(outgoing[c][i]);
}

// The calling thread's outgoing batch of class c into the depot, as far as
// it has room; the rest to the heap.
void hand_in(std::size_t c) {
    std::uint8_t& n = blocks.outgoing_count[c];
    {
        depot::shelf& s = the_depot().shelves[c];
        std::lock_guard g(s.m);
        while (n > 0 && s.blocks.size() < depot_most)
            s.blocks.push_back(blocks.outgoing[c][--n]);
    }
    while (n > 0)
        ::operator delete(blocks.outgoing[c][--n]);
}

// Fills the calling thread's empty list of class c from the depot; false
// when the depot had none.
bool take_from_depot(std::size_t c) {
    depot::shelf& s = the_depot().shelves[c];
    std::uint8_t& n = blocks.count[c];
    std::lock_guard g(s.m);
    while (n < blocks.kept && !s.blocks.empty()) {
        blocks.slots[c][n++] = s.blocks.back();
        s.blocks.pop_back();
    }
    return n > 0;
}

} // namespace

void keep_blocks(std::size_t per_class) {
    if (!blocks_gone) blocks.kept = std::min(std::max(per_class, kept_default), kept_most);
}

void* take_block(std::size_t size) {
    const int c = class_of(size);
    if (c < 0) return ::operator new(size);
    if (!blocks_gone) {
        const auto k = static_cast<std::size_t>(c);
        std::uint8_t& n = blocks.count[k];
        if (n > 0) return blocks.slots[k][--n];
        std::uint8_t& out = blocks.outgoing_count[k];
        if (out > 0) return blocks.outgoing[k][--out];
        if (take_from_depot(k)) return blocks.slots[k][--n];
    }
    return ::operator new(class_size(c));
}

void give_block(void* block, std::size_t size) noexcept {
    if (!block) return;
    const int c = class_of(size);
    if (c >= 0 && !blocks_gone) {
        const auto k = static_cast<std::size_t>(c);
        std::uint8_t& n = blocks.count[k];
        if (n < blocks.kept) {
            blocks.slots[k][n++] = block;
            return;
        }
        std::uint8_t& out = blocks.outgoing_count[k];
        blocks.outgoing[k][out++] = block;
        if (out == batch) hand_in(k);
        return;
    }
    ::operator delete(block);
}

} // namespace cl
