/*
 * Tests for the DAV helpers. They cover loading XML and selecting nodes with namespace prefixes,
 * the stored attribute word and how it combines with a file's mode and name, reading, writing and
 * copying that word through a user extended attribute, the memo behind listed reads, and
 * access-file and Depth parsing. Each test builds its own state, and the file system tests work in
 * the temp_dir_test fixture's directory.
 */
#include "dav/dav_namespaces.h"
#include "dav/dav_prologue.h"
#include "dav/file_attributes.h"
#include "dav/propfind.h"
#include "dav/xml_document.h"
#include "server/config_info.h"

#include "core/simple_file.h"
#include "tests/common/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

TEST(DavXml, QueriesWithTheDavPrefixes) {
    xml_document doc;
    ASSERT_TRUE(xml_load_document(doc, "<A:propfind xmlns:A=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:"
                                       "ns:caldav\"><A:prop><C:calendar-data/>"
                                       "<A:current-user-principal/></A:prop></A:propfind>"));
    // Queries use the d: and cal: prefixes from dav_namespaces while the document uses A: and C:,
    // so a match depends on the namespace URI and not on the document's own prefix.
    xml_set_selection_namespaces(doc, dav_namespaces());
    EXPECT_EQ(xml_select_count(doc, "/d:propfind/d:prop/cal:calendar-data"), 1u);
    EXPECT_EQ(xml_select_count(doc, "/d:propfind/d:prop/d:current-user-principal"), 1u);
    EXPECT_EQ(xml_select_count(doc, "/d:propfind/d:prop/*"), 2u);
    EXPECT_EQ(xml_select_count(doc, "/d:propfind/d:allprop"), 0u);
    // An unbound prefix in a query counts zero matches instead of failing the call.
    EXPECT_EQ(xml_select_count(doc, "/bad:prefix"), 0u);
    EXPECT_EQ(xml_select_text(doc, "/d:propfind/d:nothing"), "");
    std::vector<std::string> names;
    // Nodes come in document order, and the call returns true because the callback returned true
    // for every node.
    EXPECT_TRUE(xml_for_each_node(doc, "/d:propfind/d:prop/*", [&](xml_node n) {
        names.push_back(xml_node_namespace(n) + " " + xml_node_base_name(n));
        return true;
    }));
    EXPECT_EQ(names, (std::vector<std::string>{"urn:ietf:params:xml:ns:caldav calendar-data",
                                               "DAV: current-user-principal"}));
    int visited = 0;
    // Returning false from the callback stops the walk at the first node and makes the whole call
    // return false, so visited stays 1.
    EXPECT_FALSE(xml_for_each_node(doc, "/d:propfind/d:prop/*", [&](xml_node) {
        ++visited;
        return false;
    }));
    EXPECT_EQ(visited, 1);
}

TEST(DavXml, SelectTextsKeepsTheVectorOnFailure) {
    xml_document doc;
    ASSERT_TRUE(xml_load_document(doc, "<d:multiget xmlns:d=\"DAV:\">\n"
                                       "  <d:href>\n   /a/1.ics\n  </d:href>\n"
                                       "  <d:href>/a/2.ics</d:href><!-- c --></d:multiget>"));
    xml_set_selection_namespaces(doc, dav_namespaces());
    std::vector<std::string> texts{"kept"};
    // Texts are appended after "kept", and the first href's surrounding newlines and spaces are
    // trimmed away.
    EXPECT_TRUE(xml_select_texts(doc, doc.node(), "/d:multiget/d:href", texts));
    EXPECT_EQ(texts, (std::vector<std::string>{"kept", "/a/1.ics", "/a/2.ics"}));
    // A comment has no text to read: the walk fails and nothing stays appended.
    EXPECT_FALSE(xml_select_texts(doc, doc.node(), "/d:multiget/node()", texts));
    EXPECT_EQ(texts.size(), 3u);
    // A document with an entity declaration is refused; loaded is cleared and later selections on
    // it find nothing.
    EXPECT_FALSE(xml_load_document(doc, "<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>"));
    EXPECT_FALSE(doc.loaded);
    EXPECT_EQ(xml_select_count(doc, "/a"), 0u);
}

TEST(DavFileAttributes, StoredWordAndFileSystemBits) {
    stored_attributes s;
    // Malformed text is refused, while text written by stored_attributes_text reads back with both
    // fields unchanged.
    EXPECT_FALSE(parse_stored_attributes("zz 1", s));
    EXPECT_FALSE(parse_stored_attributes("00000002", s));
    ASSERT_TRUE(parse_stored_attributes(stored_attributes_text({0x22, 133000000000000000ULL}), s));
    EXPECT_EQ(s.attributes, 0x22u);
    EXPECT_EQ(s.creation_time, 133000000000000000ULL);

    struct row {
        uint32_t mode;
        const char* name;
        bool has_stored;
        uint32_t stored;
        uint32_t expected;
    } rows[] = {
        {S_IFREG | 0644, "a.txt", false, 0, 0x20},
        {S_IFREG | 0444, ".x", false, 0, 0x23},
        {S_IFDIR | 0555, "d", false, 0, 0x10},
        {S_IFREG | 0644, ".x", true, 0, 0x80},   // a stored word may unhide a dot name
        {S_IFREG | 0644, "a", true, 0x27, 0x26}, // read-only comes from the mode
        {S_IFREG | 0444, "a", true, 0, 0x01},
        {S_IFDIR | 0755, "d", true, 0x13, 0x13},
    };
    // The stored word takes part only in rows with has_stored; on failure the name and the octal
    // mode are printed.
    for (const row& r : rows) {
        stored_attributes st{r.stored, 0};
        EXPECT_EQ(effective_attributes(r.mode, r.name, r.has_stored ? &st : nullptr), r.expected)
            << r.name << " " << std::oct << r.mode;
    }
}

class DavFileAttributesFs : public tq_test::temp_dir_test {};

TEST_F(DavFileAttributesFs, KeptInTheFileAndCopied) {
    const std::string a = (dir_ / "a").string(), b = (dir_ / "b").string();
    for (const std::string& p : {a, b}) {
        const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    stored_attributes s;
    // A freshly created file has no stored word yet, so the read reports false.
    EXPECT_FALSE(read_stored_attributes(a, s));
    // A file system without user extended attributes ends the test with a message naming the path.
    if (!write_stored_attributes(a, {0x06, 42})) GTEST_FAIL() << "no user xattrs under " << a;
    ASSERT_TRUE(read_stored_attributes(a, s));
    EXPECT_EQ(s.attributes, 6u);
    const int from = ::open(a.c_str(), O_RDONLY), to = ::open(b.c_str(), O_RDONLY);
    // The copy works on open descriptors; b then reads back the creation time written to a.
    EXPECT_TRUE(copy_stored_attributes(from, to));
    ::close(from);
    ::close(to);
    ASSERT_TRUE(read_stored_attributes(b, s));
    EXPECT_EQ(s.creation_time, 42u);
}

// Each row keeps one read and looks one file up: a result is found only for
// the same device, inode and change time to the nanosecond, and kept only
// when that time lies more than a second before the listing began.
TEST(DavFileAttributes, MemoFindsOnlyTheSameFileAtTheSameChange) {
    using id = stored_attributes_memo::identity;
    const id kept{8, 42, 1700000000, 500};
    struct row {
        const char* what;
        int64_t since;
        bool has;
        id looked_up;
        bool found;
    };
    const row rows[] = {
        {"settled, same file", 1700000002, true, kept, true},
        {"settled, no attribute", 1700000002, false, kept, true},
        {"changed a second before", 1700000001, true, kept, false},
        {"changed as the listing began", 1700000000, true, kept, false},
        {"changed since: another nanosecond", 1700000002, true, {8, 42, 1700000000, 501}, false},
        {"changed since: another second", 1700000002, true, {8, 42, 1700000001, 500}, false},
        {"another inode", 1700000002, true, {8, 43, 1700000000, 500}, false},
        {"another device", 1700000002, true, {9, 42, 1700000000, 500}, false},
    };
    for (const row& r : rows) {
        stored_attributes_memo memo;
        // Each row starts with a fresh memo holding one entry for kept. Take the row with since
        // 1700000001: the change at 1700000000 s plus 500 ns is under a second earlier, so nothing
        // is kept.
        memo.keep(kept, r.since, r.has, {0x23, 77});
        // has starts as the opposite of the stored flag, so a found result must have overwritten
        // it.
        bool has = !r.has;
        stored_attributes got{};
        EXPECT_EQ(memo.find(r.looked_up, has, got), r.found) << r.what;
        if (r.found) {
            EXPECT_EQ(has, r.has) << r.what;
            EXPECT_EQ(got.attributes, 0x23u) << r.what;
            EXPECT_EQ(got.creation_time, 77u) << r.what;
        }
    }
    // With the constructor argument 2, keeping five distinct inodes still leaves at most two
    // entries.
    stored_attributes_memo small(2);
    for (uint64_t inode = 1; inode <= 5; ++inode)
        small.keep({1, inode, 10, 0}, 100, false, {});
    EXPECT_LE(small.size(), 2u);
}

// Through the process's memo with every result kept (the listing "began"
// long after each change): after each step the listed read of the file as a
// fresh look sees it gives what a direct read gives.
TEST_F(DavFileAttributesFs, ListedReadsFollowEveryChange) {
    const std::string a = (dir_ / "a").string(), b = (dir_ / "b").string();
    put("a", "a");
    put("b", "b");
    const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    const auto identity_of = [&](const char* name) {
        bool ok = false;
        uint32_t mode = 0;
        // The identity is built from the volume serial, file index and change time reported for
        // the name under the open directory.
        const cl::file_information info = cl::file_information_at(dir, name, false, ok, mode);
        EXPECT_TRUE(ok) << name;
        return stored_attributes_memo::identity{info.volume_serial_number, info.file_index,
                                                info.change_sec, info.change_nsec};
    };
    // A step whose change left the same change time (a coarse clock) is made
    // again until the time moves, as any later change moves it.
    const auto changed = [&](const char* name, const stored_attributes_memo::identity& before,
                             const std::function<void()>& step) {
        // The step repeats until the inode or the change time differs, so a later listed read
        // cannot mistake the new state for the kept one.
        for (int i = 0; i < 10000; ++i) {
            step();
            const auto now = identity_of(name);
            if (now.inode != before.inode || now.change_sec != before.change_sec ||
                now.change_nsec != before.change_nsec)
                return;
        }
        ADD_FAILURE() << "the change time of " << name << " never moved";
    };
    // With since this far ahead, every change counts as settled and each listed read is kept in
    // the memo.
    const int64_t far = 4102444800; // 2100
    const auto agree = [&](const char* what) {
        stored_attributes direct{}, listed{};
        const bool has_direct = read_stored_attributes(a, direct);
        // The listed read takes the directory descriptor, the name, the full path and a fresh
        // identity, and must match a direct read of the path.
        const bool has_listed = read_listed_attributes(dir, "a", a, identity_of("a"), far, listed);
        EXPECT_EQ(has_listed, has_direct) << what;
        if (has_direct && has_listed) {
            EXPECT_EQ(listed.attributes, direct.attributes) << what;
            EXPECT_EQ(listed.creation_time, direct.creation_time) << what;
        }
    };
    struct row {
        const char* what;
        std::function<void()> step;
    };
    const row rows[] = {
        {"none yet", nullptr},
        {"written",
         [&] {
             ASSERT_TRUE(write_stored_attributes(a, {0x06, 42}));
         }},
        {"written again",
         [&] {
             ASSERT_TRUE(write_stored_attributes(a, {0x01, 0}));
         }},
        {"removed", [&] { ::lremovexattr(a.c_str(), stored_attributes_name); }},
        {"replaced by a file with one",
         [&] {
             // The link named keep holds b's inode after the rename, so once b replaces a, "a"
             // names that inode and the next row can change it through keep.
             ASSERT_TRUE(write_stored_attributes(b, {0x22, 7}));
             ::link(b.c_str(), (dir_ / "keep").c_str());
             ASSERT_EQ(::rename(b.c_str(), a.c_str()), 0);
         }},
        {"written through another name",
         [&] {
             // Writing through keep changes the same inode that "a" now names, so a listed read of
             // "a" has to see the new word.
             ASSERT_TRUE(write_stored_attributes((dir_ / "keep").string(), {0x02, 9}));
         }},
    };
    for (const row& r : rows) {
        // The first agree fills the memo; the agree after the step shows that a kept entry is not
        // returned once the file's identity has moved.
        agree(r.what); // read (and kept) before the step
        if (r.step) changed("a", identity_of("a"), r.step);
        agree(r.what);
    }
    ::close(dir);
}

TEST(DavRequest, AccessFilesAndDepth) {
    config_info config;
    // Both the configured name and .htaccess are matched without regard to case, including with a
    // trailing slash; longer names and a bare directory are not.
    config.access_filename = L"dirs.conf";
    for (const wchar_t* p : {L"/pub/.htaccess", L"/pub/a/DIRS.conf", L"/pub/.HTACCESS/"})
        EXPECT_TRUE(is_access_file(config, p)) << p;
    for (const wchar_t* p : {L"/pub/.htaccess.bak", L"/pub/x.conf", L"/pub/"})
        EXPECT_FALSE(is_access_file(config, p)) << p;

    // Surrounding spaces are trimmed, "infinity" in any case gives -1, and unreadable text such as
    // "x" is still accepted as 0.
    const std::pair<const char*, int32_t> depths[] = {
        {"", 0}, {"0", 0}, {" 1 ", 1}, {"infinity", -1}, {"InFinity", -1}, {"2", 2}, {"x", 0}};
    for (const auto& [text, want] : depths) {
        // d starts at 7 so each row shows that parsing overwrote it.
        int32_t d = 7;
        EXPECT_TRUE(parse_depth(text, d)) << text;
        EXPECT_EQ(d, want) << text;
    }
    int32_t d = 0;
    // Numbers beyond the int32_t range are refused instead of wrapping.
    EXPECT_FALSE(parse_depth("2147483648", d));
    EXPECT_FALSE(parse_depth("99999999999999999999999", d));
}
