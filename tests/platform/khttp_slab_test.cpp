#include "platform/khttp/slab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

using khttp::slab;

// Objects of a slab never overlap, each keeps what was written into it while
// the others come and go, and a slot given back serves the next take before
// any new region is made. Sizes beyond a slot come from the heap.
TEST(KhttpSlab, SlotsApartReusedAndBounded) {
    struct row {
        std::size_t slot;    // asked of the slab
        std::size_t size;    // of each object taken
        std::size_t count;   // taken at once
        bool give_backwards; // order of the gives
        std::size_t regions; // made in all
    };
    const std::size_t conn = 18600, conn_slot = (conn + 63) / 64 * 64;
    const std::size_t per_region = slab::region_size / conn_slot;
    for (const row& t : {
             row{conn, conn, 1, false, 1}, row{conn, conn - 100, per_region, false, 1},
             row{conn, conn, per_region + 1, true, 2},
             row{conn, conn, 2 * per_region + 5, false, 3},
             row{100, 100, 5000, true, (5000 * 128 + slab::region_size - 1) / slab::region_size},
             row{64, 65, 10, false, 0},         // larger than a slot: heap
             row{3 << 20, 3 << 20, 2, true, 0}, // slot beyond a region: heap
         }) {
        SCOPED_TRACE(testing::Message()
                     << "slot " << t.slot << " size " << t.size << " count " << t.count);
        slab s(t.slot);
        std::vector<unsigned char*> taken;
        auto fill_all = [&] {
            for (std::size_t i = 0; i < taken.size(); ++i)
                std::memset(taken[i], static_cast<int>(i % 251), t.size);
        };
        auto check_all = [&] {
            for (std::size_t i = 0; i < taken.size(); ++i) {
                const auto want = static_cast<unsigned char>(i % 251);
                ASSERT_EQ(taken[i][0], want) << i;
                ASSERT_EQ(taken[i][t.size - 1], want) << i;
            }
        };
        for (std::size_t i = 0; i < t.count; ++i) {
            auto* p = static_cast<unsigned char*>(s.take(t.size));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
            taken.push_back(p);
        }
        auto sorted = taken;
        std::sort(sorted.begin(), sorted.end());
        for (std::size_t i = 1; i < sorted.size(); ++i)
            ASSERT_GE(static_cast<std::size_t>(sorted[i] - sorted[i - 1]), t.size);
        fill_all();
        check_all();
        EXPECT_EQ(s.regions(), t.regions);
        // Half given back and taken again: the others keep their bytes.
        for (std::size_t i = 0; i < taken.size(); i += 2)
            s.give(taken[i], t.size);
        for (std::size_t i = 0; i < taken.size(); i += 2)
            taken[i] = static_cast<unsigned char*>(s.take(t.size));
        fill_all();
        check_all();
        EXPECT_EQ(s.regions(), t.regions);
        if (t.give_backwards) std::reverse(taken.begin(), taken.end());
        for (auto* p : taken)
            s.give(p, t.size);
        // All of them again, from the slots given back.
        for (auto& p : taken)
            p = static_cast<unsigned char*>(s.take(t.size));
        EXPECT_EQ(s.regions(), t.regions);
        for (auto* p : taken)
            s.give(p, t.size);
    }
}
