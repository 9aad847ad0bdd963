/*
 * Turns statx results into file_information, hashes a file's identity, size and write time into a
 * quoted MD5 entity tag, and writes HTTP and ISO dates without the general formatter. simple_file
 * reads a response body from one of three sources: its open handle, a file_snapshot holding the
 * bytes in memory, or a snapshot holding a duplicated descriptor that is read by offset.
 * query_info stats the file once and caches the facts. Dates, tags and size all come from that
 * cache. Snapshots and facts taken from one simple_file can be handed to another through
 * open_snapshot or adopt_facts, so the stat and the tag need not be repeated. Descriptors kept
 * open across requests are counted in a process-wide atomic and capped by a share of
 * RLIMIT_NOFILE.
 */
#include "core/simple_file.h"

#include "core/format.h"
#include "core/md5.h"
#include "core/text.h"
#include "platform/win32/errors.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace cl {

namespace {

const char* const day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// An all-zero timestamp becomes filetime 0, which the date writers below treat as no date and
// answer with empty text.
win32::filetime filetime_of(const struct timespec& ts) {
    if (ts.tv_sec == 0 && ts.tv_nsec == 0) return 0;
    return win32::filetime_from_timespec(ts);
}

} // namespace

// A symbolic link gets only the reparse-point mark, because S_ISDIR and S_ISREG are both false for
// it. A clear owner-write bit marks the file read-only, and a leading dot marks it hidden, except
// for "." and "..". With nothing set the result is normal: mode 0100444 with name "x" gives
// archive|readonly.
uint32_t attributes_from_mode(uint32_t mode, std::string_view name) {
    uint32_t a = 0;
    if (S_ISDIR(mode))
        a |= file_attribute_directory;
    else if (S_ISREG(mode))
        a |= file_attribute_archive;
    if (S_ISLNK(mode)) a |= file_attribute_reparse_point;
    if (!(mode & S_IWUSR)) a |= file_attribute_readonly;
    if (!name.empty() && name[0] == '.' && name != "." && name != "..") a |= file_attribute_hidden;
    return a ? a : file_attribute_normal;
}

namespace {

file_information information_of(const struct statx& sx) {
    file_information fi;
    const auto ts = [](const struct statx_timestamp& t) {
        struct timespec s;
        s.tv_sec = t.tv_sec;
        s.tv_nsec = t.tv_nsec;
        return s;
    };
    // The empty name means hidden is never set here; query_info adds it from the path.
    fi.attributes = attributes_from_mode(sx.stx_mode, {});
    fi.last_write_time = filetime_of(ts(sx.stx_mtime));
    fi.last_access_time = filetime_of(ts(sx.stx_atime));
    // Not every file system keeps a birth time; the last write is the
    // closest honest answer then.
    fi.creation_time =
        (sx.stx_mask & STATX_BTIME) ? filetime_of(ts(sx.stx_btime)) : fi.last_write_time;
    // The device major number fills the high 32 bits and the minor number the low 32, so each
    // device gets a distinct serial.
    fi.volume_serial_number = (uint64_t(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    fi.size = sx.stx_size;
    fi.number_of_links = sx.stx_nlink;
    fi.file_index = sx.stx_ino;
    // The raw seconds and nanoseconds are kept beside the filetime because the entity tag hashes
    // both.
    fi.last_write_sec = sx.stx_mtime.tv_sec;
    fi.last_write_nsec = sx.stx_mtime.tv_nsec;
    fi.change_sec = sx.stx_ctime.tv_sec;
    fi.change_nsec = sx.stx_ctime.tv_nsec;
    return fi;
}

} // namespace

file_information file_information_from_fd(int fd, bool& ok) {
    struct statx sx;
    ok = false;
    // AT_EMPTY_PATH with an empty name stats the descriptor itself. On failure errno becomes the
    // last error, ok stays false and an empty file_information is returned.
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        win32::set_last_error_from_errno();
        return file_information();
    }
    ok = true;
    return information_of(sx);
}

file_information file_information_at(int dir_fd, const char* name, bool follow, bool& ok,
                                     uint32_t& mode) {
    struct statx sx;
    ok = false;
    mode = 0;
    // Without follow, a symbolic link is stat'ed itself rather than its target; mode stays 0 when
    // the call fails.
    if (::statx(dir_fd, name, follow ? 0 : AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
                &sx) != 0) {
        win32::set_last_error_from_errno();
        return file_information();
    }
    ok = true;
    mode = sx.stx_mode;
    return information_of(sx);
}

void entity_tag_digits(const file_information& info, char (&out)[entity_tag_digit_count]) {
    // Identity (device, inode) and the last-write time to the nanosecond and
    // the size: a rewrite within the same second, even in place, gives a new
    // tag; the path plays no part. The text hashed is
    // "%x%x%x%? %? %09? %?" of those fields, written here without the
    // general formatter: a listing makes one per member.
    char text[128];
    char* p = text;
    char* const end = text + sizeof text;
    p = std::to_chars(p, end, info.volume_serial_number, 16).ptr;
    p = std::to_chars(p, end, uint32_t(info.file_index >> 32), 16).ptr;
    p = std::to_chars(p, end, uint32_t(info.file_index), 16).ptr;
    char date[http_date_size];
    // A zero last-write time gives a date length of 0, so nothing is copied and the hashed text
    // simply lacks a date.
    const std::size_t date_size = http_date_text(info.last_write_time, date);
    std::memcpy(p, date, date_size);
    p += date_size;
    *p++ = ' ';
    p = std::to_chars(p, end, info.last_write_sec).ptr;
    *p++ = ' ';
    char nsec[10];
    const char* nsec_end = std::to_chars(nsec, nsec + sizeof nsec, info.last_write_nsec).ptr;
    // Left-pads the nanoseconds to nine digits, as "%09" would: 5000 becomes "000005000".
    for (std::ptrdiff_t pad = 9 - (nsec_end - nsec); pad > 0; --pad)
        *p++ = '0';
    p = std::copy(static_cast<const char*>(nsec), nsec_end, p);
    *p++ = ' ';
    p = std::to_chars(p, end, info.size).ptr;
    uint8_t digest[md5::digest_size];
    md5::calc(text, static_cast<std::size_t>(p - text), digest);
    static constexpr char digits[] = "0123456789abcdef";
    // Each digest byte becomes two lower-case hex digits, high nibble first, so 0x3a gives "3a".
    for (std::size_t i = 0; i < md5::digest_size; ++i) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
}

// Keyed by (device, inode). Stored digits are reused only when every field that feeds the hash
// still matches. Otherwise the digits are hashed again outside the lock and overwrite the entry.
// Two threads missing at once both hash and both store, and both get the same digits.
void entity_tag_memo::digits(const file_information& info, char (&out)[entity_tag_digit_count]) {
    const std::pair<uint64_t, uint64_t> key{info.volume_serial_number, info.file_index};
    {
        std::lock_guard<std::mutex> g(lock_);
        const kept* k = kept_.find(key);
        if (k && k->last_write_sec == info.last_write_sec &&
            k->last_write_nsec == info.last_write_nsec &&
            k->last_write_time == info.last_write_time && k->size == info.size) {
            std::memcpy(out, k->digits, entity_tag_digit_count);
            return;
        }
    }
    entity_tag_digits(info, out);
    kept k{info.last_write_sec, info.last_write_nsec, info.last_write_time, info.size, {}};
    std::memcpy(k.digits, out, entity_tag_digit_count);
    std::lock_guard<std::mutex> g(lock_);
    kept_.put(key) = k;
}

std::size_t entity_tag_memo::size() const {
    std::lock_guard<std::mutex> g(lock_);
    return kept_.size();
}

entity_tag_memo& the_entity_tag_memo() {
    static entity_tag_memo memo;
    return memo;
}

// Goes straight to entity_tag_digits, not through the memo, and wraps the 32 hex digits in double
// quotes.
std::string entity_tag(const file_information& info) {
    char digits[entity_tag_digit_count];
    std::string tag;
    tag.reserve(entity_tag_digit_count + 2);
    tag += '"';
    entity_tag_digits(info, digits);
    tag.append(digits, entity_tag_digit_count);
    tag += '"';
    return tag;
}

namespace {

// Two decimal digits; the value is below 100.
char* put_two(char* p, unsigned v) {
    p[0] = char('0' + v / 10);
    p[1] = char('0' + v % 10);
    return p + 2;
}

// At least four decimal digits, as "%04?" writes a year (at most 30827).
char* put_year(char* p, unsigned y) {
    // A year of 10000 or more gets a fifth leading digit. A smaller year is zero-padded to four
    // digits: 987 gives "0987" and 2024 gives "2024".
    if (y >= 10000) {
        *p++ = char('0' + y / 10000);
        y %= 10000;
    }
    p = put_two(p, y / 100);
    return put_two(p, y % 100);
}

} // namespace

std::size_t http_date_text(win32::filetime utc, char (&out)[http_date_size]) {
    win32::systemtime st;
    if (!utc || !win32::filetime_to_systemtime(utc, st)) return 0;
    char* p = out;
    // (month + 11) % 12 maps months 1..12 to indexes 0..11, so month 1 gives "Jan"; both modulo
    // steps keep the index inside the tables.
    const char* day = day_names[st.day_of_week % 7];
    const char* month = month_names[(st.month + 11) % 12];
    p[0] = day[0], p[1] = day[1], p[2] = day[2], p[3] = ',', p[4] = ' ';
    p = put_two(p + 5, st.day);
    p[0] = ' ', p[1] = month[0], p[2] = month[1], p[3] = month[2], p[4] = ' ';
    p = put_year(p + 5, st.year);
    *p++ = ' ';
    p = put_two(p, st.hour);
    *p++ = ':';
    p = put_two(p, st.minute);
    *p++ = ':';
    p = put_two(p, st.second);
    p[0] = ' ', p[1] = 'G', p[2] = 'M', p[3] = 'T';
    // The 4 counts " GMT", which is written without moving p; the whole text reads like "Sun, 06
    // Nov 1994 08:49:37 GMT".
    return static_cast<std::size_t>(p + 4 - out);
}

std::size_t iso_date_text(win32::filetime utc, char (&out)[iso_date_size]) {
    win32::systemtime st;
    // Both writers return length 0 for a zero filetime or a failed conversion, so http_date and
    // iso_date give an empty string then.
    if (!utc || !win32::filetime_to_systemtime(utc, st)) return 0;
    char* p = put_year(out, st.year);
    *p++ = '-';
    p = put_two(p, st.month);
    *p++ = '-';
    p = put_two(p, st.day);
    *p++ = 'T';
    p = put_two(p, st.hour);
    *p++ = ':';
    p = put_two(p, st.minute);
    *p++ = ':';
    p = put_two(p, st.second);
    *p++ = 'Z';
    return static_cast<std::size_t>(p - out);
}

std::string http_date(win32::filetime utc) {
    char text[http_date_size];
    return std::string(text, http_date_text(utc, text));
}

std::string iso_date(win32::filetime utc) {
    char text[iso_date_size];
    return std::string(text, iso_date_text(utc, text));
}

namespace {

// Descriptors kept open for served files: a share of what the process may
// open, so that kept files never starve connections of descriptors.
std::atomic<int> kept_descriptors{0};

int kept_descriptor_limit() {
    // A quarter of the soft descriptor limit, at most 4096, or 256 when the limit is unknown or
    // unlimited. A soft limit of 1024 gives 256, and one of 65536 gives 4096.
    static const int limit = [] {
        rlimit rl{};
        if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 256;
        return static_cast<int>(std::min<rlim_t>(rl.rlim_cur / 4, 4096));
    }();
    return limit;
}

} // namespace

file_snapshot::~file_snapshot() {
    // Only a snapshot that keep_open gave a descriptor holds a counted slot, which is returned
    // here.
    if (fd >= 0) {
        ::close(fd);
        kept_descriptors.fetch_sub(1, std::memory_order_relaxed);
    }
}

simple_file::~simple_file() {
    simple_file::close();
}

// Drops the range, the cached facts and texts, and any snapshot, so nothing from an earlier file
// answers for the next one.
void simple_file::reset_cache() {
    ranges_.clear();
    left_ = 0;
    info_ = file_information();
    info_state_ = 0;
    modified_text_.clear();
    etag_.clear();
    snapshot_.reset();
    snapshot_pos_ = 0;
}

int simple_file::close() {
    // The cached information outlives the handle: a response still asks for
    // its dates and tag after the body has been read and the file closed.
    return file_hnd::close();
}

bool simple_file::open(const std::wstring& path, uint32_t flags, uint32_t share) {
    reset_cache();
    return file_hnd::open(path, flags, share);
}

bool simple_file::open_info_only(const std::wstring& path) {
    // An O_PATH descriptor can be stat'ed but not read, enough for dates, size and tag.
    file_hnd::close();
    reset_cache();
    const std::string p = utf16_to_utf8(path);
    // A path that converts to empty text fails before any system call.
    if (p.empty()) return false;
    const int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        win32::set_last_error_from_errno();
        return false;
    }
    adopt(fd, false, false);
    return true;
}

bool simple_file::query_info() {
    // info_state_ is 0 before the first stat, 1 when the facts are known and -1 when the stat
    // failed. A failure is remembered, so it is not retried until reset_cache.
    if (info_state_ == 0) {
        bool ok = false;
        if (is_open()) info_ = file_information_from_fd(handle(), ok);
        if (ok) {
            const auto slash = path().find_last_of('/');
            // The leaf starts with a dot and is longer than one character, so "/d/.x" is hidden
            // while "/d/." is not; hidden replaces the normal mark.
            if (slash != std::string::npos && path().compare(slash + 1, 1, ".") == 0 &&
                path().size() > slash + 2)
                info_.attributes =
                    (info_.attributes & ~file_attribute_normal) | file_attribute_hidden;
        }
        info_state_ = ok ? 1 : -1;
    }
    return info_state_ == 1;
}

int64_t simple_file::size() {
    // Without cached facts the size comes from the handle itself.
    if (query_info()) return static_cast<int64_t>(info_.size);
    return file_hnd::size();
}

int64_t simple_file::read(void* buffer, int64_t count) {
    // While a range is set, reads are capped at what is left of it, and left_ shrinks by each
    // read, so the range ends with reads of 0.
    if (!ranges_.empty() && static_cast<uint64_t>(count) > left_)
        count = static_cast<int64_t>(left_);
    int64_t n = 0;
    if (snapshot_ && snapshot_->fd >= 0) {
        if (count > 0) {
            // The kept descriptor is read at snapshot_pos_ with pread, and the read is retried
            // when a signal interrupts it.
            do {
                n = ::pread(snapshot_->fd, buffer, static_cast<std::size_t>(count),
                            static_cast<off_t>(snapshot_pos_));
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                win32::set_last_error_from_errno();
                return -1;
            }
            snapshot_pos_ += static_cast<uint64_t>(n);
        }
    } else if (snapshot_) {
        const std::string& b = snapshot_->bytes;
        // The position is clamped to the buffer, so a seek past the end reads 0 bytes; a negative
        // count also gives 0.
        const uint64_t pos = std::min<uint64_t>(snapshot_pos_, b.size());
        n = std::min<int64_t>(std::max<int64_t>(count, 0), static_cast<int64_t>(b.size() - pos));
        std::memcpy(buffer, b.data() + pos, static_cast<std::size_t>(n));
        snapshot_pos_ = pos + static_cast<uint64_t>(n);
    } else {
        n = file_hnd::read(buffer, count);
    }
    if (!ranges_.empty() && n > 0) left_ -= static_cast<uint64_t>(n);
    return n;
}

int64_t simple_file::write(const void*, int64_t count) {
    // Writes are discarded but reported as fully written.
    return count < 0 ? 0 : count;
}

std::string simple_file::modified_time_text() {
    return std::string(own_modified_time_view());
}

std::string_view simple_file::own_modified_time_view() {
    // The file's own text comes first, then the snapshot's, which is served without a copy. Only
    // when both are empty is the text built from the cached facts and kept.
    if (modified_text_.empty() && snapshot_ && !snapshot_->modified_text.empty())
        return snapshot_->modified_text;
    if (modified_text_.empty() && query_info()) modified_text_ = http_date(info_.last_write_time);
    return modified_text_;
}

std::string simple_file::creation_time_text() {
    return query_info() ? http_date(info_.creation_time) : std::string();
}

std::string simple_file::creation_time_iso() {
    return query_info() ? iso_date(info_.creation_time) : std::string();
}

std::string simple_file::access_time_text() {
    return query_info() ? http_date(info_.last_access_time) : std::string();
}

std::string simple_file::etag() {
    // A snapshot's tag is returned without being copied; otherwise the tag is computed once and
    // cached in etag_.
    if (etag_.empty() && snapshot_ && !snapshot_->etag.empty()) return snapshot_->etag;
    if (!etag_.empty() || !query_info()) return etag_;
    // Identity (device, inode) and the last-write time to the nanosecond and
    // the size: a rewrite within the same second, even in place, gives a new
    // tag; the path plays no part.
    const std::string text =
        format_str("%x%x%x%? %? %09? %?", info_.volume_serial_number,
                   uint32_t(info_.file_index >> 32), uint32_t(info_.file_index),
                   modified_time_text(), info_.last_write_sec, info_.last_write_nsec, info_.size);
    md5 digest;
    digest.update(text);
    etag_ = "\"" + digest.hex() + "\"";
    return etag_;
}

win32::filetime simple_file::last_write_filetime() {
    return query_info() ? info_.last_write_time : 0;
}

void simple_file::start(ref_cnt_base* companion) {
    // Nothing is started; the companion is only released.
    if (companion) companion->release();
}

bool simple_file::set_ranges(const range_list& ranges) {
    // Only one range is taken, with inclusive bounds: [10, 19] leaves 10 bytes. A snapshot only
    // moves its position, while a handle must seek. When the range is refused, the earlier range
    // stays in force.
    if (ranges.size() != 1 || ranges[0].second < ranges[0].first) return false;
    if (snapshot_)
        snapshot_pos_ = ranges[0].first;
    else if (seek(static_cast<int64_t>(ranges[0].first), 0) < 0)
        return false;
    ranges_ = ranges;
    left_ = ranges[0].second - ranges[0].first + 1;
    return true;
}

std::shared_ptr<const file_snapshot> simple_file::take_snapshot(uint64_t limit) {
    // A snapshot is taken once, of a regular file that is no larger than limit.
    if (snapshot_ || !is_open() || !query_info() || (info_.attributes & file_attribute_directory) ||
        info_.size > limit)
        return nullptr;
    struct stat st;
    if (::fstat(handle(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    auto s = std::make_shared<file_snapshot>();
    s->bytes.resize(info_.size);
    uint64_t got = 0;
    // pread is retried on EINTR. A read of 0 bytes, where the file shrank, or any error abandons
    // the snapshot.
    while (got < info_.size) {
        const ssize_t n =
            ::pread(handle(), s->bytes.data() + got, info_.size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;
        got += static_cast<uint64_t>(n);
    }
    // The size seen at the start must still hold: a file being written is
    // served from its descriptor, as it comes.
    if (::fstat(handle(), &st) != 0 || static_cast<uint64_t>(st.st_size) != info_.size)
        return nullptr;
    s->info = info_;
    s->modified_text = modified_time_text();
    s->etag = etag();
    s->share_dev = st.st_dev;
    s->share_ino = st.st_ino;
    // The facts are saved around the close and marked known, so dates, size and tag still answer
    // once reads come from memory.
    const file_information info = info_;
    file_hnd::close();
    info_ = info;
    info_state_ = 1;
    snapshot_ = s;
    snapshot_pos_ = 0;
    return s;
}

bool simple_file::open_snapshot(std::shared_ptr<const file_snapshot> snapshot, uint32_t share) {
    // The snapshot carries the file's identity, so the share check runs as it would for opening
    // the file itself.
    if (!snapshot || !read_share_allowed(snapshot->share_dev, snapshot->share_ino, share))
        return false;
    file_hnd::close();
    reset_cache();
    info_ = snapshot->info;
    info_state_ = 1;
    // The texts are read from the snapshot, which the file holds: copying
    // them would cost every request served from memory two allocations.
    snapshot_ = std::move(snapshot);
    return true;
}

std::shared_ptr<const file_snapshot> simple_file::keep_open() {
    std::shared_ptr<file_snapshot> s = facts_of_open_file();
    if (!s) return nullptr;
    struct stat st;
    if (::fstat(handle(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    // The slot is claimed first and given back when the count was already at the limit, so racing
    // threads never keep more than the limit.
    if (kept_descriptors.fetch_add(1, std::memory_order_relaxed) >= kept_descriptor_limit()) {
        kept_descriptors.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    // Only ever read by offset, so sharing the file position with this
    // file's descriptor does no harm.
    s->fd = ::fcntl(handle(), F_DUPFD_CLOEXEC, 0);
    if (s->fd < 0) {
        kept_descriptors.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    return s;
}

int simple_file::body_descriptor() const {
    // A memory snapshot holds -1 as its descriptor, so its caller reads through read() instead.
    if (snapshot_) return snapshot_->fd;
    return is_open() ? handle() : -1;
}

std::shared_ptr<const void> simple_file::descriptor_holder() const {
    // Returning the snapshot keeps its descriptor open for as long as the caller holds the
    // pointer.
    if (snapshot_ && snapshot_->fd >= 0) return snapshot_;
    return nullptr;
}

int64_t simple_file::seek(int64_t distance, int method) {
    if (!snapshot_) return file_hnd::seek(distance, method);
    // Method 0 counts from the start, 1 from the current position, and any other from the end. A
    // negative target is refused, while a target past the end is allowed.
    const int64_t base = method == 0   ? 0
                         : method == 1 ? static_cast<int64_t>(snapshot_pos_)
                                       : static_cast<int64_t>(info_.size);
    const int64_t to = base + distance;
    if (to < 0) return -1;
    snapshot_pos_ = static_cast<uint64_t>(to);
    return to;
}

int64_t simple_file::tell() {
    return snapshot_ ? static_cast<int64_t>(snapshot_pos_) : file_hnd::tell();
}

std::shared_ptr<file_snapshot> simple_file::facts_of_open_file() {
    // A share_ino() of 0 means the descriptor has no identity to match later, so no facts are
    // given.
    if (snapshot_ || !is_open() || share_ino() == 0 || !query_info() ||
        (info_.attributes & file_attribute_directory))
        return nullptr;
    auto s = std::make_shared<file_snapshot>();
    s->info = info_;
    s->modified_text = modified_time_text();
    s->etag = etag();
    s->share_dev = share_dev();
    s->share_ino = share_ino();
    return s;
}

std::shared_ptr<const file_snapshot> simple_file::take_facts() {
    return facts_of_open_file();
}

bool simple_file::adopt_facts(const file_snapshot& facts) {
    // The identity of the open descriptor, as the share table keeps it.
    if (snapshot_ || !is_open() || info_state_ != 0 || facts.share_dev != share_dev() ||
        facts.share_ino != share_ino())
        return false;
    info_ = facts.info;
    info_state_ = 1;
    modified_text_ = facts.modified_text;
    etag_ = facts.etag;
    return true;
}

} // namespace cl
