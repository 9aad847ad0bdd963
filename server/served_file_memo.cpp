/*
 * Keeps one shared byte bound for compressed bodies: make reserves a body's size before building
 * it and the destructor gives it back, so held() counts the bytes of bodies still alive.
 */
#include "server/served_file_memo.h"

namespace {

std::atomic<std::size_t> coded_room_taken{0};

} // namespace

std::shared_ptr<const coded_body> coded_body::make(parameters p, const void* source,
                                                   std::string bytes) {
    const std::size_t n = bytes.size();
    std::size_t taken = coded_room_taken.load(std::memory_order_relaxed);
    do {
        // Comparing against room_limit - taken cannot overflow. A failed exchange reloads taken
        // and checks again: with 31 MiB taken, a 2 MiB body gets null.
        if (n > room_limit - taken) return nullptr;
    } while (!coded_room_taken.compare_exchange_weak(taken, taken + n, std::memory_order_relaxed));
    auto c = std::make_shared<coded_body>();
    c->params = p;
    c->source = source;
    c->bytes = std::move(bytes);
    return c;
}

coded_body::~coded_body() {
    coded_room_taken.fetch_sub(bytes.size(), std::memory_order_relaxed);
}

std::size_t coded_body::held() {
    return coded_room_taken.load(std::memory_order_relaxed);
}
