/*
 * Exercises cl::simple_file and the free functions behind its entity tags and date texts. The
 * fixture writes files into a temporary directory, pins their times with utimensat, and opens them
 * through simple_file. The tests check the tag, date texts, byte ranges, cached information,
 * attributes and close-on-exec descriptors. They also cover in-memory snapshots and kept
 * descriptors that other simple_file objects can open. The tests of the pure functions recompute
 * each expected text with cl::format_str or cl::md5 and compare it byte for byte with the fast
 * writers.
 */
#include "core/simple_file.h"

#include "core/format.h"
#include "core/md5.h"

#include "tests/common/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Fixture giving each test a fresh directory, put() to write files, path() to name them, and dir_
// for direct filesystem calls.
class SimpleFile : public tq_test::temp_dir_test {
  protected:
    // The open is checked with EXPECT, not ASSERT, so a failed open still returns whatever etag()
    // gives for an unopened object (the empty string, as NoInformationWithoutAFile shows).
    std::string etag_of(const char* name) const {
        cl::simple_file f;
        EXPECT_TRUE(f.open(path(name), cl::o_rdonly, cl::sh_denyno));
        return f.etag();
    }
    // Sets the last-write time of a file to the given second and nanosecond.
    void set_mtime(const char* name, time_t sec, long nsec) const {
        // Access and modification times get the same value, which is why DatesOfAFile expects the
        // access text to equal the modified text.
        struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / name).c_str(), t, 0), 0);
    }
};

} // namespace

TEST_F(SimpleFile, EntityTagIsAQuotedDigestStableForAnUnchangedFile) {
    put("a.txt", "hello");
    const std::string t1 = etag_of("a.txt"), t2 = etag_of("a.txt");
    // 34 characters are two quotes around the 32 hex digits of an MD5 digest.
    ASSERT_EQ(t1.size(), 34u);
    EXPECT_EQ(t1.front(), '"');
    EXPECT_EQ(t1.back(), '"');
    // Searching from index 1, the first non-hex character must be the closing quote at 33, so
    // positions 1 to 32 are all lowercase hex.
    EXPECT_EQ(t1.find_first_not_of("0123456789abcdef", 1), 33u);
    EXPECT_EQ(t1, t2);
}

TEST_F(SimpleFile, EntityTagChangesOnEveryRewriteWithinTheSameSecond) {
    put("a.txt", "hello");
    // The time is pinned, so the rewrites below differ from this state in only one input each.
    set_mtime("a.txt", 1700000000, 100);
    const std::string first = etag_of("a.txt");

    // Same second, new content in place (same inode): size and nanoseconds differ.
    put("a.txt", "hello, world");
    set_mtime("a.txt", 1700000000, 100);
    const std::string bigger = etag_of("a.txt");
    EXPECT_NE(first, bigger);

    // Same 5 bytes and same second as the first state, with only the nanoseconds moved from 100 to
    // 900.
    put("a.txt", "hello");
    set_mtime("a.txt", 1700000000, 900);
    const std::string later_ns = etag_of("a.txt");
    EXPECT_NE(first, later_ns);

    // Replaced through a new file (new inode), same size and time.
    put("b.txt", "hello");
    set_mtime("b.txt", 1700000000, 100);
    // b.txt matches the first state in size and time, so after the rename only the file identity
    // differs.
    fs::rename(dir_ / "b.txt", dir_ / "a.txt");
    EXPECT_NE(etag_of("a.txt"), first);
}

TEST_F(SimpleFile, EntityTagDoesNotDependOnThePath) {
    put("a.txt", "x");
    const std::string before = etag_of("a.txt");
    // A hard link names the same inode, so device, inode, time and size all stay the same.
    fs::create_hard_link(dir_ / "a.txt", dir_ / "b.txt");
    // The link count changed nothing the tag is made of.
    EXPECT_EQ(etag_of("b.txt"), etag_of("a.txt"));
    EXPECT_EQ(etag_of("a.txt"), before);
}

TEST_F(SimpleFile, DatesOfAFile) {
    put("d.txt", "x");
    // Nanoseconds are zero, so the HTTP text loses nothing to its one-second resolution.
    set_mtime("d.txt", 784111777, 0); // Sun, 06 Nov 1994 08:49:37 GMT
    cl::simple_file f;
    ASSERT_TRUE(f.open(path("d.txt"), cl::o_rdonly));
    EXPECT_EQ(f.modified_time_text(), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(f.access_time_text(), "Sun, 06 Nov 1994 08:49:37 GMT");
    // utimensat sets only access and modification times, so the creation time cannot be pinned and
    // is only required to exist.
    EXPECT_FALSE(f.creation_time_text().empty());
    // 20 is the length of "YYYY-MM-DDTHH:MM:SSZ".
    EXPECT_EQ(f.creation_time_iso().size(), 20u);
    // A FILETIME counts 100 ns ticks since 1601, and 116444736000000000 is the tick count from
    // 1601 to the Unix epoch.
    EXPECT_EQ(f.last_write_filetime(), 784111777ull * 10000000ull + 116444736000000000ull);
    // The texts outlive the handle.
    f.close();
    EXPECT_EQ(f.modified_time_text(), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// The writers without the general formatter against the formats that define
// the texts: the same bytes for every row, including five-digit years, the
// last representable time, times before 1970 and digits that need padding.
TEST(HttpDate, WritersGiveTheFormattedText) {
    // The 0 row and the 0x8000000000000000 row must yield empty texts. Every other row must match
    // the reference strings built below.
    const win32::filetime rows[] = {
        0,
        1,                                       // 1601-01-01 00:00:00
        win32::filetime_from_unix(-1),           // the last second of 1969
        win32::filetime_from_unix(951868800),    // a leap day's morrow
        win32::filetime_from_unix(784111777),    // Sun, 06 Nov 1994 08:49:37
        win32::filetime_from_unix(4102444799),   // 2099-12-31 23:59:59
        win32::filetime_from_unix(253402300800), // 10000-01-01: five digits
        0x7fffffffffffffffull,                   // the last time a file can have
        0x8000000000000000ull,                   // refused
    };
    for (const win32::filetime t : rows) {
        win32::systemtime st{};
        // Zero is treated as "no time", and a failed conversion also means no text, so both cases
        // expect the empty string.
        const bool valid = t != 0 && win32::filetime_to_systemtime(t, st);
        static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        // The month is 1-based: (month + 11) % 12 maps 1 to index 0 ("Jan") and 12 to 23 % 12 = 11
        // ("Dec").
        const std::string http =
            valid ? cl::format_str("%?, %02? %? %04? %02?:%02?:%02? GMT", days[st.day_of_week % 7],
                                   st.day, months[(st.month + 11) % 12], st.year, st.hour,
                                   st.minute, st.second)
                  : std::string();
        const std::string iso =
            valid ? cl::format_str("%04?-%02?-%02?T%02?:%02?:%02?Z", st.year, st.month, st.day,
                                   st.hour, st.minute, st.second)
                  : std::string();
        // The allocating writers must agree with the reference, including the five-digit year,
        // which %04? does not truncate.
        EXPECT_EQ(cl::http_date(t), http) << t;
        EXPECT_EQ(cl::iso_date(t), iso) << t;
        char buf[cl::http_date_size];
        // The buffer writers return the count of bytes written and need no terminator. The view is
        // built from that count.
        EXPECT_EQ(std::string_view(buf, cl::http_date_text(t, buf)), http) << t;
        char iso_buf[cl::iso_date_size];
        EXPECT_EQ(std::string_view(iso_buf, cl::iso_date_text(t, iso_buf)), iso) << t;
    }
}

// The tag is the MD5 of "%x%x%x%? %? %09? %?" over the identity, the
// last-write date and time and the size: every row as that text's digest.
TEST(EntityTag, DigestOfTheIdentityText) {
    struct row {
        uint64_t device, inode;
        int64_t sec;
        uint32_t nsec;
        uint64_t size;
    };
    // The rows cover zeros, all-ones identities and size, a negative second, a nanosecond count of
    // exactly one billion, and a five-digit-year time.
    const row rows[] = {
        {0, 0, 0, 0, 0},
        {(uint64_t(259) << 32) | 3, 1234567, 1700000000, 5, 17},
        {0xffffffffffffffffull, 0xffffffffffffffffull, 1700000000, 999999999, ~uint64_t(0)},
        {1, uint64_t(1) << 32, -1, 123456789, 1},
        {8, 42, 253402300800, 1000000000, 4096},
    };
    for (const row& r : rows) {
        cl::file_information info;
        info.volume_serial_number = r.device;
        info.file_index = r.inode;
        info.last_write_sec = r.sec;
        info.last_write_nsec = r.nsec;
        // With both parts zero, the FILETIME stays 0, so http_date contributes an empty field as
        // it does for a file without a time.
        info.last_write_time = r.sec || r.nsec ? win32::filetime_from_timespec({r.sec, r.nsec}) : 0;
        info.size = r.size;
        // The inode is written as two unpadded 32-bit hex halves. For row two the device (259 <<
        // 32) | 3 prints as "10300000003", and inode 1234567 prints "0" then "12d687".
        const std::string text = cl::format_str(
            "%x%x%x%? %? %09? %?", info.volume_serial_number, uint32_t(info.file_index >> 32),
            uint32_t(info.file_index), cl::http_date(info.last_write_time), info.last_write_sec,
            info.last_write_nsec, info.size);
        cl::md5 digest;
        digest.update(text);
        const std::string hex = digest.hex();
        EXPECT_EQ(cl::entity_tag(info), "\"" + hex + "\"") << text;
        // entity_tag_digits fills exactly entity_tag_digit_count characters, without the quotes
        // that entity_tag adds.
        char digits[cl::entity_tag_digit_count];
        cl::entity_tag_digits(info, digits);
        EXPECT_EQ(std::string_view(digits, sizeof digits), hex) << text;
    }
}

// One memo through every row in turn: each row changes one input of the tag
// of the same file (or names another file) and must get the tag made anew,
// never the one kept for the row before.
TEST(EntityTag, MemoGivesBackOnlyTheTagOfTheSameInputs) {
    cl::file_information base;
    base.volume_serial_number = 8;
    base.file_index = 42;
    base.last_write_sec = 1700000000;
    base.last_write_nsec = 5;
    base.last_write_time = win32::filetime_from_timespec({1700000000, 5});
    base.size = 100;
    using change = void (*)(cl::file_information&);
    // Each row starts again from base, so every change is a single difference from base, not an
    // accumulation of the rows above it.
    const change rows[] = {
        [](cl::file_information&) {},
        [](cl::file_information& i) { i.size = 101; },
        [](cl::file_information& i) { i.last_write_nsec = 6; },
        [](cl::file_information& i) { i.last_write_sec = 1700000001; },
        [](cl::file_information& i) { i.last_write_time += 1; },
        [](cl::file_information& i) { i.file_index = 43; },
        [](cl::file_information& i) { i.volume_serial_number = 9; },
        [](cl::file_information&) {}, // back to the first: found again
    };
    cl::entity_tag_memo memo;
    for (std::size_t row = 0; row < std::size(rows); ++row) {
        // The first pass may compute and store a tag, and the second may be answered from the
        // memo. Both must equal a fresh computation.
        for (int twice = 0; twice < 2; ++twice) {
            cl::file_information info = base;
            // Row four moves only last_write_time, which also feeds the tag through its HTTP date
            // text.
            rows[row](info);
            char want[cl::entity_tag_digit_count], got[cl::entity_tag_digit_count];
            cl::entity_tag_digits(info, want);
            memo.digits(info, got);
            EXPECT_EQ(std::string_view(got, sizeof got), std::string_view(want, sizeof want))
                << "row " << row;
        }
    }
    // A memo with capacity 2 that is fed five distinct inodes must evict entries rather than grow
    // past its capacity.
    cl::entity_tag_memo small(2);
    for (uint64_t inode = 1; inode <= 5; ++inode) {
        cl::file_information info = base;
        info.file_index = inode;
        char out[cl::entity_tag_digit_count];
        small.digits(info, out);
    }
    EXPECT_LE(small.size(), 2u);
}

TEST(HttpDate, FormatsAndRefusesZero) {
    // Zero means "no time" and yields empty texts rather than a 1601 date.
    EXPECT_EQ(cl::http_date(0), "");
    EXPECT_EQ(cl::iso_date(0), "");
    const win32::filetime t = win32::filetime_from_unix(951868800); // 2000-03-01
    EXPECT_EQ(cl::http_date(t), "Wed, 01 Mar 2000 00:00:00 GMT");
    EXPECT_EQ(cl::iso_date(t), "2000-03-01T00:00:00Z");
}

TEST_F(SimpleFile, NoInformationWithoutAFile) {
    cl::simple_file f;
    // A failed open leaves every query at its empty value: empty texts, filetime 0 and size -1.
    EXPECT_FALSE(f.open(path("missing"), cl::o_rdonly));
    EXPECT_EQ(f.etag(), "");
    EXPECT_EQ(f.modified_time_text(), "");
    EXPECT_EQ(f.last_write_filetime(), 0u);
    EXPECT_EQ(f.size(), -1);
}

TEST_F(SimpleFile, RangeDeliversExactlyItsBytes) {
    std::string content;
    for (int i = 0; i < 40; ++i)
        content.push_back(char('a' + i % 26));
    put("r.bin", content);
    cl::simple_file f;
    ASSERT_TRUE(f.open(path("r.bin"), cl::o_rdonly));
    // Only a single range is accepted. An empty list and two ranges are both refused.
    EXPECT_FALSE(f.set_ranges({}));
    EXPECT_FALSE(f.set_ranges({{0, 1}, {4, 5}}));
    EXPECT_FALSE(f.set_ranges({{19, 10}})); // reversed: refused, not wrapped
    // Range ends are inclusive: {10, 19} covers 10 bytes.
    ASSERT_TRUE(f.set_ranges({{10, 19}}));
    char buf[64];
    EXPECT_EQ(f.read(buf, sizeof buf), 10);
    EXPECT_EQ(std::string(buf, 10), content.substr(10, 10));
    // Once the range is used up, reads return 0 even though the file continues past byte 19.
    EXPECT_EQ(f.read(buf, sizeof buf), 0);
    // size() keeps reporting the whole file, not the length of the range.
    EXPECT_EQ(f.size(), 40);
}

TEST_F(SimpleFile, WritesAreDiscardedAndInformationIsCached) {
    put("w.txt", "abc");
    cl::simple_file f;
    ASSERT_TRUE(f.open(path("w.txt"), cl::o_rdonly));
    // The write reports both bytes as taken, yet the size below stays at 3.
    EXPECT_EQ(f.write("zz", 2), 2);
    EXPECT_EQ(f.size(), 3);
    put("w.txt", "abcdef"); // same inode, grown behind the object's back
    // The information read on the first query is cached, so the later growth to 6 bytes is not
    // seen.
    EXPECT_EQ(f.size(), 3); // the first answer is kept
    EXPECT_EQ(f.info().number_of_links, 1u);
    EXPECT_NE(f.info().file_index, 0u);
    // A regular file reports the archive attribute, one link and a nonzero index taken from the
    // inode.
    EXPECT_TRUE(f.info().attributes & cl::file_attribute_archive);
}

TEST_F(SimpleFile, InformationOfAFolderAndReadOnlyAndHiddenAttributes) {
    fs::create_directories(dir_ / "sub");
    cl::simple_file d;
    // A folder is opened with open_info_only, and its information is read by an explicit
    // query_info.
    ASSERT_TRUE(d.open_info_only(path("sub")));
    ASSERT_TRUE(d.query_info());
    EXPECT_TRUE(d.info().attributes & cl::file_attribute_directory);
    EXPECT_EQ(d.etag().size(), 34u);
    char c;
    // Reading from a folder handle fails with -1.
    EXPECT_EQ(d.read(&c, 1), -1);

    // A leading dot maps to the hidden attribute, and mode 0444 maps to read-only.
    put(".hidden", "x");
    ::chmod((dir_ / ".hidden").c_str(), 0444);
    cl::simple_file h;
    ASSERT_TRUE(h.open(path(".hidden"), cl::o_rdonly));
    ASSERT_TRUE(h.query_info());
    EXPECT_TRUE(h.info().attributes & cl::file_attribute_hidden);
    EXPECT_TRUE(h.info().attributes & cl::file_attribute_readonly);
}

TEST_F(SimpleFile, DescriptorsAreCloseOnExec) {
    put("c.txt", "x");
    fs::create_directories(dir_ / "sub");
    cl::simple_file f, d;
    ASSERT_TRUE(f.open(path("c.txt"), cl::o_rdonly));
    ASSERT_TRUE(d.open_info_only(path("sub")));
    // FD_CLOEXEC must be set on both kinds of handle, so child processes do not inherit them.
    EXPECT_TRUE(::fcntl(f.handle(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(d.handle(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(SimpleFile, SnapshotServesTheSameBytesInformationAndSharingRule) {
    const std::string content = "0123456789abcdefghij";
    put("s.txt", content);
    put("big.bin", std::string(100, 'x'));
    cl::simple_file big;
    ASSERT_TRUE(big.open(path("big.bin"), cl::o_rdonly));
    // 100 bytes exceed the 99-byte limit, so no snapshot is made and the handle is left at offset
    // 0. The full read shows this.
    EXPECT_EQ(big.take_snapshot(99), nullptr); // over the limit: stays open as it was
    char buf[128];
    EXPECT_EQ(big.read(buf, sizeof buf), 100);

    cl::simple_file first;
    ASSERT_TRUE(first.open(path("s.txt"), cl::o_rdonly));
    const std::string tag = first.etag(), date = first.modified_time_text();
    const auto snap = first.take_snapshot(1024);
    ASSERT_NE(snap, nullptr);
    EXPECT_EQ(snap->bytes, content);
    // After the snapshot, the original object reads from memory and still starts at the beginning.
    EXPECT_EQ(first.read(buf, sizeof buf), 20); // the first reader goes on from memory
    EXPECT_EQ(std::string(buf, 20), content);

    cl::simple_file again;
    // A snapshot reader gets the same size, tag and date as the object that took it, without
    // touching the disk.
    ASSERT_TRUE(again.open_snapshot(snap, cl::sh_denywr));
    EXPECT_EQ(again.size(), 20);
    EXPECT_EQ(again.etag(), tag);
    EXPECT_EQ(again.modified_time_text(), date);
    // Inclusive range 5..9 is the 5 bytes "56789".
    ASSERT_TRUE(again.set_ranges({{5, 9}}));
    EXPECT_EQ(again.read(buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "56789");
    EXPECT_EQ(again.read(buf, sizeof buf), 0);

    // A writer holding the file refuses a reader that denies writing, from
    // memory as from the disk.
    cl::file_hnd writer;
    ASSERT_TRUE(writer.open(path("s.txt"), cl::o_wronly, cl::sh_denyno));
    cl::simple_file refused;
    // Share modes are checked against live handles even for snapshot readers: denying writes fails
    // while the writer is open, denying nothing succeeds, and after the writer closes, denying
    // writes succeeds again.
    EXPECT_FALSE(refused.open(path("s.txt"), cl::o_rdonly, cl::sh_denywr));
    EXPECT_FALSE(refused.open_snapshot(snap, cl::sh_denywr));
    EXPECT_TRUE(refused.open_snapshot(snap, cl::sh_denyno));
    writer.close();
    EXPECT_TRUE(refused.open_snapshot(snap, cl::sh_denywr));
}

TEST_F(SimpleFile, KeptDescriptorServesByOffsetWithoutSharingPositions) {
    std::string content(20000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>('a' + i % 26);
    put("k.bin", content);
    cl::simple_file first;
    ASSERT_TRUE(first.open(path("k.bin"), cl::o_rdonly, cl::sh_denywr));
    const std::string tag = first.etag(), date = first.modified_time_text();
    // keep_open hands out the open descriptor instead of the bytes, so bytes stays empty and fd is
    // valid.
    std::shared_ptr<const cl::file_snapshot> kept = first.keep_open();
    ASSERT_NE(kept, nullptr);
    ASSERT_GE(kept->fd, 0);
    EXPECT_TRUE(kept->bytes.empty());
    EXPECT_TRUE(::fcntl(kept->fd, F_GETFD) & FD_CLOEXEC);
    // The original object keeps reading through its own handle and holds no reference to the kept
    // snapshot.
    EXPECT_EQ(first.body_descriptor(), first.handle()); // the first reader keeps its own
    EXPECT_EQ(first.descriptor_holder(), nullptr);

    // Two readers of the kept descriptor, and the first reader, interleaved:
    // each sees its own position.
    cl::simple_file a, b;
    ASSERT_TRUE(a.open_snapshot(kept, cl::sh_denywr));
    ASSERT_TRUE(b.open_snapshot(kept, cl::sh_denywr));
    EXPECT_EQ(a.size(), 20000);
    EXPECT_EQ(a.etag(), tag);
    EXPECT_EQ(a.modified_time_text(), date);
    EXPECT_EQ(a.body_descriptor(), kept->fd);
    // Each snapshot reader holds the snapshot itself, and that reference keeps the descriptor
    // alive.
    EXPECT_EQ(a.descriptor_holder().get(), static_cast<const void*>(kept.get()));
    char buf[7000];
    std::string got_a, got_b, got_first;
    // The chunk sizes differ (3000, 7000, 5000), so the reads interleave at different offsets.
    // Over 20000 bytes, a needs 7 reads, b needs 3 and first needs 4. The loop ends only when all
    // three return nothing.
    for (;;) {
        const int64_t na = a.read(buf, 3000);
        if (na > 0) got_a.append(buf, static_cast<std::size_t>(na));
        const int64_t nb = b.read(buf, 7000);
        if (nb > 0) got_b.append(buf, static_cast<std::size_t>(nb));
        const int64_t nf = first.read(buf, 5000);
        if (nf > 0) got_first.append(buf, static_cast<std::size_t>(nf));
        if (na <= 0 && nb <= 0 && nf <= 0) break;
    }
    // Each reader gets the whole file in order, so reading through the shared descriptor does not
    // move another reader's position.
    EXPECT_EQ(got_a, content);
    EXPECT_EQ(got_b, content);
    EXPECT_EQ(got_first, content);

    // Position, seeks and ranges on the kept descriptor.
    cl::simple_file c;
    ASSERT_TRUE(c.open_snapshot(kept, cl::sh_denywr));
    EXPECT_EQ(c.tell(), 0);
    // Whence 0 seeks from the start and 1 from the current position: 100 then -10 gives 90.
    EXPECT_EQ(c.seek(100, 0), 100);
    EXPECT_EQ(c.seek(-10, 1), 90);
    EXPECT_EQ(c.seek_to_end(), 20000);
    EXPECT_EQ(c.read(buf, 10), 0);
    // Setting a range moves the position to the range's first byte.
    ASSERT_TRUE(c.set_ranges({{19990, 19999}}));
    EXPECT_EQ(c.tell(), 19990);
    EXPECT_EQ(c.read(buf, sizeof buf), 10);
    EXPECT_EQ(std::string(buf, 10), content.substr(19990));
    EXPECT_EQ(c.read(buf, sizeof buf), 0);

    // The descriptor lives exactly as long as the snapshot's last holder.
    const int fd = kept->fd;
    std::weak_ptr<const cl::file_snapshot> watch = kept;
    kept.reset();
    // Releasing the test's own pointer is not enough while the readers hold theirs.
    EXPECT_FALSE(watch.expired()); // a, b and c still serve from it
    a.close();
    b.close();
    c.close();
    // close() alone does not release the snapshot. Reopening each object on another file does,
    // after which no holder remains.
    put("other.txt", "o");
    ASSERT_TRUE(a.open(path("other.txt"), cl::o_rdonly)); // drops a's reference
    ASSERT_TRUE(b.open(path("other.txt"), cl::o_rdonly));
    ASSERT_TRUE(c.open(path("other.txt"), cl::o_rdonly));
    EXPECT_TRUE(watch.expired());
    struct stat st;
    // The descriptor number may already be reused by the opens above, so the test compares the
    // inode instead of only checking whether fstat fails.
    const bool still_kept_open =
        ::fstat(fd, &st) == 0 && st.st_ino == static_cast<ino_t>(first.info().file_index);
    EXPECT_FALSE(still_kept_open);

    // Nothing to keep open: a folder, a file that is not open.
    cl::simple_file none;
    // An object that was never opened has nothing to keep open and no body descriptor.
    EXPECT_EQ(none.keep_open(), nullptr);
    EXPECT_EQ(none.body_descriptor(), -1);
}
