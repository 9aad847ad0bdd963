#include "core/file_identity_table.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Each row keeps `count` files in turn (the n-th one's value is n) in a table
// of the given bound; afterwards every file kept since the table last started
// anew is found with its own value, every file before that and every file
// never kept is not, and keeping a found file again adds nothing.
TEST(FileIdentityTable, FindsWhatWasKeptSinceItLastStartedAnew) {
    struct row {
        const char* what;
        std::size_t limit;
        int count;
        std::function<cl::file_identity(int)> key;
    };
    const row rows[] = {
        {"neighbouring inodes of one device", 65536, 3000,
         [](int n) {
             return cl::file_identity{1, 1000 + n};
         }},
        {"one inode on many devices", 65536, 3000,
         [](int n) {
             return cl::file_identity{uint64_t(n), 7};
         }},
        {"inodes beyond 32 bits", 65536, 3000,
         [](int n) {
             return cl::file_identity{2, (uint64_t(n) << 40) | 5};
         }},
        {"inodes a power of two apart", 65536, 3000,
         [](int n) {
             return cl::file_identity{3, uint64_t(n) << 16};
         }},
        {"bound reached several times", 100, 1050,
         [](int n) {
             return cl::file_identity{4, 90000 + n};
         }},
        {"bound of one", 1, 5,
         [](int n) {
             return cl::file_identity{5, uint64_t(n)};
         }},
    };
    for (const row& r : rows) {
        cl::file_identity_table<int> table(r.limit);
        for (int n = 0; n < r.count; ++n)
            table.put(r.key(n)) = n;
        const int since = static_cast<int>((r.count - 1) / r.limit * r.limit);
        EXPECT_EQ(table.size(), std::size_t(r.count - since)) << r.what;
        for (int n = 0; n < r.count; ++n) {
            const int* found = table.find(r.key(n));
            if (n < since) {
                EXPECT_EQ(found, nullptr) << r.what << ", file " << n;
            } else if (found == nullptr) {
                ADD_FAILURE() << r.what << ": file " << n << " not found";
            } else {
                EXPECT_EQ(*found, n) << r.what << ", file " << n;
            }
        }
        EXPECT_EQ(table.find({999999, 999999}), nullptr) << r.what;
        EXPECT_EQ(table.put(r.key(r.count - 1)), r.count - 1) << r.what;
        EXPECT_EQ(table.size(), std::size_t(r.count - since)) << r.what;
    }
}

} // namespace
