// The counter that threads on every core add to without sharing a line.
#include "core/sync.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

// Adds `adds` times `amount` from each of `threads` threads at once.
uint64_t count_from_threads(cl::spread_counter& c, int threads, int adds, uint64_t amount) {
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&] {
            for (int i = 0; i < adds; ++i)
                c.add(amount);
        });
    for (auto& t : running)
        t.join();
    return c.total();
}

} // namespace

TEST(SpreadCounter, TotalIsEveryAddOfEveryThread) {
    struct row {
        const char* what;
        int threads;
        int adds;
        uint64_t amount;
    };
    // More threads than slots: threads that share a slot lose nothing.
    const row rows[] = {
        {"nothing added", 1, 0, 5},
        {"one thread", 1, 1000, 3},
        {"a thread per slot", static_cast<int>(cl::spread_counter::slot_count), 2000, 1},
        {"threads sharing slots", static_cast<int>(cl::spread_counter::slot_count) * 2 + 3, 2000,
         7},
        {"large amounts", 4, 10, uint64_t(1) << 40},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        cl::spread_counter c;
        EXPECT_EQ(count_from_threads(c, r.threads, r.adds, r.amount),
                  static_cast<uint64_t>(r.threads) * static_cast<uint64_t>(r.adds) * r.amount);
    }
}

TEST(SpreadCounter, ThreadsTakeSlotsInTurnAndKeepThem) {
    // As many threads as slots, each asking twice: every slot is used once.
    std::vector<std::size_t> first(cl::spread_counter::slot_count),
        again(cl::spread_counter::slot_count);
    std::vector<std::thread> running;
    for (std::size_t t = 0; t < first.size(); ++t) {
        running.emplace_back([&, t] {
            first[t] = cl::spread_counter::this_thread_slot();
            again[t] = cl::spread_counter::this_thread_slot();
        });
        running.back().join();
    }
    EXPECT_EQ(first, again);
    EXPECT_EQ(std::set<std::size_t>(first.begin(), first.end()).size(), first.size());
}
