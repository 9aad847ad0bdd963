/*
 * Reads, writes, copies and parses the extended attribute that holds a file's Windows attribute
 * word and creation time as text, and derives from it and the file's mode the attribute word a
 * client sees. Reads go through fgetxattr or lgetxattr, or, for a name in an open folder, the
 * getxattrat system call when the kernel has it; once the kernel reports ENOSYS, reads fall back
 * to the path for good. Listings read through a process-wide memo keyed by device and inode, whose
 * entries hold only while the file's change time is unchanged. A mutex guards the memo so that
 * pool threads can share it.
 */
#include "dav/file_attributes.h"

#include "core/text.h"

#include "core/simple_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

// Accepts one to nineteen ASCII digits and nothing else; nineteen decimal digits always fit in 64
// bits, so the value cannot wrap.
bool parse_decimal(std::string_view t, uint64_t& v) {
    if (t.empty() || t.size() > 19) return false;
    v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

} // namespace

std::string stored_attributes_text(const stored_attributes& in) {
    // Eight lowercase hex digits, a blank, then the creation time in decimal: attributes 0x22 with
    // no creation time give "00000022 0".
    char buf[64];
    std::snprintf(buf, sizeof buf, "%08x %llu", in.attributes,
                  static_cast<unsigned long long>(in.creation_time));
    return buf;
}

bool parse_stored_attributes(std::string_view text, stored_attributes& out) {
    // The text is split at its first blank; a second blank, or any other character in the decimal
    // part, makes the parse fail.
    const std::size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return false;
    uint32_t a = 0;
    uint64_t c = 0;
    if (!parse_hex_word(text.substr(0, blank), a) || !parse_decimal(text.substr(blank + 1), c))
        return false;
    out.attributes = a;
    out.creation_time = c;
    return true;
}

bool read_stored_attributes(int fd, stored_attributes& out) {
    char buf[64];
    // A value longer than the 64-byte buffer makes the call fail, and it reads as none; so does an
    // empty value (n of 0).
    const ssize_t n = ::fgetxattr(fd, stored_attributes_name, buf, sizeof buf);
    return n > 0 &&
           parse_stored_attributes(std::string_view(buf, static_cast<std::size_t>(n)), out);
}

bool read_stored_attributes(const std::string& path, stored_attributes& out) {
    char buf[64];
    // lgetxattr reads the link itself, never the file a symbolic link points to.
    const ssize_t n = ::lgetxattr(path.c_str(), stored_attributes_name, buf, sizeof buf);
    return n > 0 &&
           parse_stored_attributes(std::string_view(buf, static_cast<std::size_t>(n)), out);
}

namespace {

// getxattrat(2), Linux 6.13 and later; glibc has no wrapper yet.
#ifdef __x86_64__
constexpr long sys_getxattrat = 464;
#else
constexpr long sys_getxattrat = -1;
#endif
struct xattr_args {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
};
// Starts out set where no system call number is known; once the kernel answers ENOSYS it stays
// set, and every later read goes straight to the path.
std::atomic<bool> getxattrat_missing{sys_getxattrat < 0};

} // namespace

bool read_stored_attributes_at(int dir_fd, const char* name, const std::string& path,
                               stored_attributes& out) {
    if (!getxattrat_missing.load(std::memory_order_relaxed)) {
        char buf[64];
        // The kernel writes the value into buf through the address and size held in this
        // structure.
        xattr_args args{reinterpret_cast<uintptr_t>(buf), sizeof buf, 0};
        const long n = ::syscall(sys_getxattrat, dir_fd, name, AT_SYMLINK_NOFOLLOW,
                                 stored_attributes_name, &args, sizeof args);
        if (n >= 0)
            return n > 0 &&
                   parse_stored_attributes(std::string_view(buf, static_cast<std::size_t>(n)), out);
        // Any other failure, such as ENODATA for no attribute, is taken as the answer; errno is
        // left for read_listed_attributes to judge.
        if (errno != ENOSYS) return false;
        getxattrat_missing.store(true, std::memory_order_relaxed);
    }
    return read_stored_attributes(path, out);
}

bool stored_attributes_memo::find(const identity& file, bool& has, stored_attributes& out) const {
    std::lock_guard<std::mutex> g(lock_);
    const kept* k = kept_.find({file.device, file.inode});
    // A different change time means the attribute may have been set or removed since, so the entry
    // counts as missing.
    if (!k || k->change_sec != file.change_sec || k->change_nsec != file.change_nsec) return false;
    has = k->has;
    out = k->value;
    return true;
}

// Example: for a listing begun at second 1000, a file changed at second 998 is kept, but one
// changed at 999 or later is not.
void stored_attributes_memo::keep(const identity& file, int64_t since, bool has,
                                  const stored_attributes& in) {
    // Changed too lately: a change after the read could share the time.
    if (file.change_sec >= since - 1) return;
    std::lock_guard<std::mutex> g(lock_);
    // put replaces any earlier entry for the same device and inode.
    kept_.put({file.device, file.inode}) = kept{file.change_sec, file.change_nsec, has, in};
}

std::size_t stored_attributes_memo::size() const {
    std::lock_guard<std::mutex> g(lock_);
    return kept_.size();
}

stored_attributes_memo& the_stored_attributes_memo() {
    // Made on first use and shared by every listing in the process.
    static stored_attributes_memo memo;
    return memo;
}

bool read_listed_attributes(int dir_fd, const char* name, const std::string& path,
                            const stored_attributes_memo::identity& file, int64_t since,
                            stored_attributes& out) {
    stored_attributes_memo& memo = the_stored_attributes_memo();
    bool has = false;
    if (memo.find(file, has, out)) return has;
    stored_attributes read;
    // Cleared so that a value that was read but did not parse, which sets no errno, is kept as
    // none.
    errno = 0;
    has = read_stored_attributes_at(dir_fd, name, path, read);
    // What the file holds is kept, an attribute or none (or one that does
    // not parse, which reads as none until it changes); a read the system
    // could not make this time is not.
    if (has || errno == 0 || errno == ENODATA || errno == ENOTSUP || errno == ERANGE)
        memo.keep(file, since, has, read);
    // out is left untouched when the file has no attribute.
    if (has) out = read;
    return has;
}

bool write_stored_attributes(const std::string& path, const stored_attributes& in) {
    const std::string text = stored_attributes_text(in);
    return ::lsetxattr(path.c_str(), stored_attributes_name, text.data(), text.size(), 0) == 0;
}

bool write_stored_attributes(int fd, const stored_attributes& in) {
    const std::string text = stored_attributes_text(in);
    return ::fsetxattr(fd, stored_attributes_name, text.data(), text.size(), 0) == 0;
}

bool copy_stored_attributes(int from_fd, int to_fd) {
    char buf[64];
    const ssize_t n = ::fgetxattr(from_fd, stored_attributes_name, buf, sizeof buf);
    // A source with no attribute, or a file system that supports none, leaves nothing to copy and
    // counts as success; the bytes are copied as they are, without parsing.
    if (n < 0) return errno == ENODATA || errno == ENOTSUP;
    return ::fsetxattr(to_fd, stored_attributes_name, buf, static_cast<std::size_t>(n), 0) == 0;
}

// Example: a regular file of mode 0444 with a stored hidden bit gives hidden and read-only; the
// stored read-only, directory, normal and reparse bits are ignored for a regular file.
uint32_t effective_attributes(uint32_t mode, std::string_view name,
                              const stored_attributes* stored) {
    uint32_t a;
    if (stored) {
        // The stored word speaks for every bit the file system cannot hold.
        a = stored->attributes & ~(cl::file_attribute_readonly | cl::file_attribute_directory |
                                   cl::file_attribute_normal | cl::file_attribute_reparse_point);
        if (S_ISDIR(mode)) a |= cl::file_attribute_directory;
        if (S_ISDIR(mode))
            a |= stored->attributes & cl::file_attribute_readonly;
        else if (!(mode & S_IWUSR))
            a |= cl::file_attribute_readonly;
    } else {
        // With nothing stored, the bits come from the mode and name alone; normal is dropped here
        // so that it comes back only when no other bit remains.
        a = cl::attributes_from_mode(mode, name) & ~cl::file_attribute_normal;
        // A folder's read-only bit is only ever the stored one: the owner's
        // write bit of a folder says whether entries may be made in it.
        if (S_ISDIR(mode)) a &= ~cl::file_attribute_readonly;
    }
    // A word of 0 becomes normal, so the result is never 0.
    return a ? a : cl::file_attribute_normal;
}

bool parse_hex_word(std::string_view t, uint32_t& v) {
    // One to eight digits, so the value always fits in 32 bits; any character that is not a hex
    // digit fails.
    if (t.empty() || t.size() > 8) return false;
    v = 0;
    for (char c : t) {
        const int d = cl::hex_digit_value(static_cast<unsigned char>(c));
        if (d < 0) return false;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    return true;
}

bool is_read_only_file(const std::string& path) {
    struct stat st {};
    // stat follows links; a folder or any other file that is not regular is never reported
    // read-only here.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR);
}
