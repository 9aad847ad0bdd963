#include "core/tree_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace {

std::string scratch_folder() {
    const char* base = std::getenv("TQ_TEST_TMP");
    std::string dir = std::string(base && *base ? base : "/tmp");
    ::mkdir(dir.c_str(), 0777);
    std::string pattern = dir + "/tree_root_XXXXXX";
    return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

// A sibling whose name starts with the root's is no part of the tree; the
// root itself and names below it are.
TEST(TreeRoot, ContainsOnlyTheRootAndNamesBelowIt) {
    const std::string dir = scratch_folder();
    ASSERT_FALSE(dir.empty());
    ::mkdir((dir + "/pub").c_str(), 0777);
    const cl::tree_root root(dir + "/pub", 1);
    const struct {
        std::string path;
        bool inside;
        const char* rest;
    } cases[] = {
        {dir + "/pub", true, ""},         {dir + "/pub/notes.txt", true, "/notes.txt"},
        {dir + "/pub/a/b", true, "/a/b"}, {dir + "/pubx/notes.txt", false, ""},
        {dir + "/pu", false, ""},         {dir + "/pub.old/x", false, ""},
    };
    for (const auto& c : cases) {
        std::string_view rest;
        EXPECT_EQ(root.contains(c.path, rest), c.inside) << c.path;
        if (c.inside) {
            EXPECT_EQ(rest, c.rest) << c.path;
        }
    }
}

// Where a path really leads, links resolved beneath the root: names that
// stay inside give their real place below it, however spelt; a link out, a
// climb out and a climb through a missing name give nothing.
TEST(TreeRoot, PlaceOfResolvesLinksOnceAndRefusesWhatLeadsOut) {
    const std::string dir = scratch_folder();
    ASSERT_FALSE(dir.empty());
    for (const char* d : {"/pub", "/pub/sub", "/outside", "/pubx"})
        ASSERT_EQ(::mkdir((dir + d).c_str(), 0777), 0) << d;
    std::ofstream(dir + "/pub/a.txt") << "a";
    std::ofstream(dir + "/outside/secret.txt") << "s";
    // A sibling whose name begins with the root's: what is opened there
    // shares the root's path as a prefix, yet lies outside.
    std::ofstream(dir + "/pubx/secret.txt") << "s";
    ASSERT_EQ(::symlink("../pubx/secret.txt", (dir + "/pub/sib").c_str()), 0);
    ASSERT_EQ(::symlink((dir + "/pubx").c_str(), (dir + "/pub/sibdir").c_str()), 0);
    ASSERT_EQ(::symlink((dir + "/outside").c_str(), (dir + "/pub/out").c_str()), 0);
    ASSERT_EQ(::symlink("../outside/secret.txt", (dir + "/pub/up").c_str()), 0);
    ASSERT_EQ(::symlink((dir + "/pub/sub").c_str(), (dir + "/pub/abs").c_str()), 0);
    ASSERT_EQ(::symlink((dir + "/pub/sub").c_str(), (dir + "/in").c_str()), 0);
    ASSERT_EQ(::symlink((dir + "/pub").c_str(), (dir + "/named").c_str()), 0);
    const cl::tree_root root(dir + "/named", 1); // named through a link
    ASSERT_GE(root.fd(), 0);
    const char* out = nullptr;
    const struct {
        std::string path;
        const char* rest; // null: not inside
        unsigned missing;
        bool is_dir;
        bool follow_last;
    } cases[] = {
        {dir + "/named", "", 0, true, true},
        {dir + "/named/", "", 0, true, true},
        {dir + "/pub", "", 0, true, true}, // its real name
        {dir + "/named/a.txt", "/a.txt", 0, false, true},
        {dir + "/named//sub//", "/sub", 0, true, true},
        {dir + "/named/a.txt/", "/a.txt", 1, false, true},
        {dir + "/named/sub/new.txt", "/sub/new.txt", 1, false, true},
        {dir + "/named/sub/x/y", "/sub/x/y", 2, false, true},
        {dir + "/named/sub/../a.txt", "/a.txt", 0, false, true},
        {dir + "/named/sub/x/../../a.txt", out, 0, false, true},
        {dir + "/named/..", out, 0, false, true},
        {dir + "/named/../outside/secret.txt", out, 0, false, true},
        {dir + "/named/out", out, 0, false, true},
        {dir + "/named/out/secret.txt", out, 0, false, true},
        {dir + "/named/out/new.txt", out, 0, false, true},
        {dir + "/named/up", out, 0, false, true},
        {dir + "/named/out", "/out", 0, false, false}, // the link as itself
        {dir + "/named/abs/new.txt", "/sub/new.txt", 1, false, true},
        {dir + "/in/new.txt", "/sub/new.txt", 1, false, true},
        {dir + "/outside/secret.txt", out, 0, false, true},
        {dir + "/namedx/a.txt", out, 0, false, true},
        {dir + "/pubx", out, 0, false, true},
        {dir + "/pubx/secret.txt", out, 0, false, true},
        {dir + "/pubx/new.txt", out, 0, false, true},
        {dir + "/named/sib", out, 0, false, true},
        {dir + "/named/sibdir/secret.txt", out, 0, false, true},
        {dir + "/named/sibdir/new.txt", out, 0, false, true},
    };
    for (const auto& c : cases) {
        const std::optional<cl::tree_place> place = root.place_of(c.path, c.follow_last);
        EXPECT_EQ(place.has_value(), c.rest != nullptr) << c.path;
        if (!place || !c.rest) continue;
        EXPECT_EQ(place->rest, c.rest) << c.path;
        EXPECT_EQ(place->missing, c.missing) << c.path;
        EXPECT_EQ(place->is_dir, c.is_dir) << c.path;
    }
}

// A write through a link whose target does not exist yet never makes a file
// outside the tree: the last name is not followed.
TEST(TreeRoot, AWriteThroughADanglingLinkMakesNothingOutside) {
    const std::string dir = scratch_folder();
    ASSERT_FALSE(dir.empty());
    ::mkdir((dir + "/pub").c_str(), 0777);
    const std::string outside = dir + "/made-outside.txt";
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/pub/dangling").c_str()), 0);
    const cl::tree_root root(dir + "/pub", 1);
    for (int flags : {O_WRONLY | O_CREAT, O_WRONLY | O_CREAT | O_TRUNC, O_RDWR | O_CREAT}) {
        const int fd = root.open("/dangling", flags, 0644);
        if (fd >= 0) ::close(fd);
        EXPECT_LT(fd, 0) << flags;
        struct stat st {};
        EXPECT_NE(::lstat(outside.c_str(), &st), 0) << flags;
        ::unlink(outside.c_str());
    }
}

} // namespace
