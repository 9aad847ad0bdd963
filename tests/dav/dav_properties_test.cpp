// The properties a PROPFIND lists for each member, written with the memos a
// listing keeps from one member to the next.
#include "dav/properties.h"
#include "server/config_info.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// Members whose last access falls in seconds other than their last write,
// and changes from one member to the next (and back), read the same with the
// memos of the members before them as on their own, each its own dates.
TEST(dav_properties, dates_from_the_memos_are_each_members_own) {
    const char* tmp = std::getenv("TQ_TEST_TMP");
    const fs::path base = tmp ? fs::path(tmp) : fs::temp_directory_path();
    fs::create_directories(base);
    std::string dir = (base / "dav_props_XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const struct {
        const char* name;
        time_t accessed; // after 2020-01-01 00:00:00, the last write of each
        const char* accessed_text;
    } rows[] = {
        {"a.txt", 100, "Wed, 01 Jan 2020 00:01:40 GMT"},
        {"b.txt", 200, "Wed, 01 Jan 2020 00:03:20 GMT"},
        {"c.txt", 100, "Wed, 01 Jan 2020 00:01:40 GMT"},
        {"d.txt", 0, nullptr}, // the second of its last write: that date again
        {"e.txt", 200, "Wed, 01 Jan 2020 00:03:20 GMT"},
        {"f.txt", 201, "Wed, 01 Jan 2020 00:03:21 GMT"},
    };
    constexpr time_t written = 1577836800; // 2020-01-01 00:00:00
    config_info config;
    dav_property_context shared;
    shared.config = &config;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = dir + "/" + r.name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const timespec times[2] = {{written + r.accessed, 0}, {written, 0}};
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
        const std::wstring wide(path.begin(), path.end());
        std::string with_memos, alone;
        write_dav_properties(with_memos, shared, wide, "/x", false);
        dav_property_context own;
        own.config = &config;
        write_dav_properties(alone, own, wide, "/x", false);
        EXPECT_EQ(with_memos, alone);
        const std::string accessed =
            std::string("<Z:Win32LastAccessTime>") +
            (r.accessed_text ? r.accessed_text : "Wed, 01 Jan 2020 00:00:00 GMT");
        EXPECT_NE(with_memos.find(accessed), std::string::npos) << with_memos;
    }
    fs::remove_all(dir);
}

} // namespace
