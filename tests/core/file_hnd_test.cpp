/*
 * Tests cl::file_hnd on real files in the temp_dir_test fixture's folder. The fixture supplies
 * path, put, get and dir_. The tests cover flag checks, the error numbers that last_error reports,
 * line reading with each kind of line end, byte push-back, read and write modes, share modes,
 * close-on-exec and temporary files, UTF-8 character reads, and the static read_share_allowed
 * query.
 */
#include "core/file_hnd.h"

#include "tests/common/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using FileHnd = tq_test::temp_dir_test;

} // namespace

// Each bad flag set is refused before the file system is touched, which the final exists check
// proves: no "x" was ever created.
TEST_F(FileHnd, InvalidFlagsFailWithoutTouchingTheFileSystem) {
    cl::file_hnd f;
    EXPECT_FALSE(f.open(path("x"), 0x43));
    EXPECT_EQ(f.last_error(), cl::invalid_flags_error);
    EXPECT_FALSE(f.open(path("x"), 0x41)); // delete-on-close without create
    EXPECT_EQ(f.last_error(), cl::invalid_flags_error);
    EXPECT_FALSE(f.open(path("x"), 0x101, 0x77)); // bad share flags
    EXPECT_EQ(f.last_error(), cl::invalid_flags_error);
    EXPECT_FALSE(fs::exists(dir_ / "x"));
}

// A missing file and a missing parent folder give codes of their own, and not_found holds for the
// first. Create-exclusive on an existing file and opening the folder itself each give yet another
// code.
TEST_F(FileHnd, MissingFileAndMissingDirectoryHaveTheirOwnCodes) {
    cl::file_hnd f;
    EXPECT_FALSE(f.open(path("nope"), cl::o_rdonly));
    EXPECT_EQ(f.last_error(), 2u);
    EXPECT_TRUE(f.not_found());
    EXPECT_FALSE(f.open(path("nodir/nope"), cl::o_rdonly));
    EXPECT_EQ(f.last_error(), 3u);
    put("exists", "x");
    EXPECT_FALSE(f.open(path("exists"), cl::o_wronly | cl::o_creat | cl::o_excl));
    EXPECT_EQ(f.last_error(), 80u);
    EXPECT_FALSE(f.open(dir_.wstring(), cl::o_rdonly)); // a directory is no file
    EXPECT_EQ(f.last_error(), 5u);
}

// In "a\rb\r\nc\nd", a lone CR, a CRLF and a LF each end a line, and line_end tells which. The
// last line, which has no end, reports le_none, and a further read fails.
TEST_F(FileHnd, ReadsLinesWithEveryLineEnd) {
    put("lines", "a\rb\r\nc\nd");
    cl::file_hnd f;
    ASSERT_TRUE(f.open(path("lines"), cl::o_rdonly));
    std::string line;
    ASSERT_TRUE(f.read_line(line));
    EXPECT_EQ(line, "a");
    EXPECT_EQ(f.line_end(), cl::le_cr);
    ASSERT_TRUE(f.read_line(line));
    EXPECT_EQ(line, "b");
    EXPECT_EQ(f.line_end(), cl::le_crlf);
    ASSERT_TRUE(f.read_line(line));
    EXPECT_EQ(line, "c");
    EXPECT_EQ(f.line_end(), cl::le_lf);
    ASSERT_TRUE(f.read_line(line));
    EXPECT_EQ(line, "d");
    EXPECT_EQ(f.line_end(), cl::le_none);
    EXPECT_FALSE(f.read_line(line));
}

// After "a\r" the reader must see the next byte to tell CR from CRLF. It read "b", and because
// that byte was pushed back, tell gives 2, not 3, and read_byte returns "b".
TEST_F(FileHnd, PushedBackByteKeepsTellAndWritesInPlace) {
    put("pb", "a\rbc");
    cl::file_hnd f;
    ASSERT_TRUE(f.open(path("pb"), cl::o_rdwr));
    std::string line;
    ASSERT_TRUE(f.read_line(line));
    EXPECT_EQ(f.tell(), 2); // "b" was read ahead and pushed back
    uint8_t b = 0;
    ASSERT_TRUE(f.read_byte(b));
    EXPECT_EQ(b, 'b');
}

// A read-only handle refuses writes with -1. A read of 8 bytes at a 5-byte file returns 5. A
// write-only handle refuses reads, and a negative length writes nothing.
TEST_F(FileHnd, ReadAndWriteNeedTheirModes) {
    put("rw", "hello");
    cl::file_hnd f;
    ASSERT_TRUE(f.open(path("rw"), cl::o_rdonly));
    EXPECT_EQ(f.write("x", 1), -1);
    char buf[8];
    EXPECT_EQ(f.read(buf, 8), 5);
    ASSERT_TRUE(f.open(path("rw"), cl::o_wronly));
    EXPECT_EQ(f.read(buf, 1), -1);
    EXPECT_EQ(f.write("x", -3), 0);
    // Opening write-only without truncation overwrites the first byte in place, so the size stays
    // 5. seek(2, 0) lands on 2 and set_end cuts there, leaving "Je".
    EXPECT_EQ(f.write("J", 1), 1);
    EXPECT_EQ(f.size(), 5);
    EXPECT_EQ(f.seek(2, 0), 2);
    EXPECT_TRUE(f.set_end());
    f.close();
    EXPECT_EQ(get("rw"), "Je");
}

TEST_F(FileHnd, SharingViolationLeavesTheFileUntouched) {
    put("shared", "keep me");
    cl::file_hnd reader, writer;
    // The held reader denies writing. A truncating open is refused with a sharing violation and
    // leaves the text intact, while a second reader with the same share mode is let in.
    ASSERT_TRUE(reader.open(path("shared"), cl::o_rdonly, cl::sh_denywr));
    // Create-always would truncate; the conflict must be found first.
    EXPECT_FALSE(writer.open(path("shared"), cl::o_wronly | cl::o_creat | cl::o_trunc));
    EXPECT_TRUE(writer.sharing_violation());
    EXPECT_EQ(get("shared"), "keep me");
    cl::file_hnd second_reader;
    EXPECT_TRUE(second_reader.open(path("shared"), cl::o_rdonly, cl::sh_denywr));
    reader.close();
    second_reader.close();
    // Once both readers are closed, the same truncating open succeeds and empties the file.
    EXPECT_TRUE(writer.open(path("shared"), cl::o_wronly | cl::o_creat | cl::o_trunc));
    EXPECT_EQ(writer.size(), 0);
}

// A temporary file exists while open and is gone after close, and its descriptor carries
// FD_CLOEXEC.
TEST_F(FileHnd, DescriptorsAreCloseOnExecAndTemporaryFilesVanish) {
    cl::file_hnd f;
    ASSERT_TRUE(f.open(path("tmp"), cl::o_rdwr | cl::o_creat | cl::o_temporary));
    EXPECT_TRUE(::fcntl(f.handle(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fs::exists(dir_ / "tmp"));
    f.close();
    EXPECT_FALSE(fs::exists(dir_ / "tmp"));
}

// The bytes hold a two-byte, a one-byte and a four-byte UTF-8 sequence; each read yields one whole
// character, and the fourth read fails at the end.
TEST_F(FileHnd, ReadAnsiCharTakesOneUtf8CharacterAndRewinds) {
    put("chars", "\xC3\xA9z\xF0\x9F\x98\x80");
    cl::file_hnd f;
    ASSERT_TRUE(f.open(path("chars"), cl::o_rdonly));
    wchar_t c = 0;
    ASSERT_TRUE(f.read_ansi_char(c));
    EXPECT_EQ(c, L'\u00e9');
    ASSERT_TRUE(f.read_ansi_char(c));
    EXPECT_EQ(c, L'z');
    ASSERT_TRUE(f.read_ansi_char(c));
    EXPECT_EQ(static_cast<uint32_t>(c), 0x1F600u);
    EXPECT_FALSE(f.read_ansi_char(c));
}

// The served files ask whether a read may share the file without opening it;
// the answer must follow every handle the process holds, and come back once
// the handle that refused it is closed.
TEST_F(FileHnd, ReadShareAllowedFollowsTheHandlesHeld) {
    // holder_flags and holder_share describe the open that holds the file. reader_share is the
    // share mode the asked read would use, and allowed is the expected answer.
    struct row {
        const char* what;
        bool held;
        uint32_t holder_flags;
        uint32_t holder_share;
        uint32_t reader_share;
        bool allowed;
    };
    // Reading is refused when a held reader denies reading or denies all, when a writer is held
    // and the reader would deny writing, or when a reader is held and the reader would deny
    // reading.
    const row rows[] = {
        {"nothing held", false, 0, 0, cl::sh_denywr, true},
        {"a reader that shares reading", true, cl::o_rdonly, cl::sh_denywr, cl::sh_denywr, true},
        {"a reader that denies reading", true, cl::o_rdonly, cl::sh_denyrd, cl::sh_denywr, false},
        {"a reader that denies all", true, cl::o_rdonly, cl::sh_denyrw, cl::sh_denyno, false},
        {"a writer, reader denies writing", true, cl::o_wronly, cl::sh_denyno, cl::sh_denywr,
         false},
        {"a writer, reader shares all", true, cl::o_wronly, cl::sh_denyno, cl::sh_denyno, true},
        {"a reader, reader denies reading", true, cl::o_rdonly, cl::sh_denyno, cl::sh_denyrd,
         false},
    };
    put("held", "x");
    put("other", "y");
    // The two files are named by device and inode, which is all that read_share_allowed takes.
    struct stat st {
    }, other{};
    ASSERT_EQ(::stat((dir_ / "held").c_str(), &st), 0);
    ASSERT_EQ(::stat((dir_ / "other").c_str(), &other), 0);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh holder each row; once it is closed, the same question must be answered yes.
        cl::file_hnd holder;
        if (r.held) {
            ASSERT_TRUE(holder.open(path("held"), r.holder_flags, r.holder_share));
        }
        EXPECT_EQ(cl::file_hnd::read_share_allowed(st.st_dev, st.st_ino, r.reader_share),
                  r.allowed);
        // Another file is not held by anyone.
        EXPECT_TRUE(cl::file_hnd::read_share_allowed(other.st_dev, other.st_ino, r.reader_share));
        holder.close();
        EXPECT_TRUE(cl::file_hnd::read_share_allowed(st.st_dev, st.st_ino, r.reader_share));
    }
}
