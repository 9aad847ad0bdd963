/*
 * Keeps an in-memory catalogue of the media folder, with directory records keyed by path and each
 * directory's files keyed by name, and answers look-ups by numeric object id. watch() drives it:
 * open() makes the folder's record, update() rescans the whole tree through scan_dir under lock_,
 * marks changed directories up to the folder and recounts the update ids, and read_attributes()
 * then probes unread files outside the lock in batches and commits each batch. Either pass calls
 * the listeners after a counted change. stop() raises stop_, abort_read_ and the shared wake
 * event, waits until the watcher has ended, and empties the catalogue. Filesystem access goes
 * through a scan_root, so folders are opened from their parent's descriptor and links to files are
 * resolved beneath the root.
 */
#include "media/media_store.h"

#include "core/format.h"
#include "core/text.h"
#include "core/trace.h"
#include "core/tree_root.h"
#include "media/dlna_profiles.h"
#include "platform/capture/probe.h"
#include "platform/win32/open_beneath.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace media {

namespace {

// Shared by every store; above 1 the adds and deletes are traced, and 0 also silences the
// update-id and timing lines.
int g_trace_level = 1;

bool begins_with(const std::wstring& s, const std::wstring& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Case-insensitive prefix test, so "Audio/mpeg" counts as well; an empty MIME type never matches.
bool media_type(const std::string& mime) {
    auto starts = [&](std::string_view p) {
        return mime.size() >= p.size() &&
               cl::iequals(std::string_view(mime).substr(0, p.size()), p);
    };
    return starts("audio/") || starts("video/") || starts("image/");
}

uint32_t date_of(const struct stat& st) {
    time_t t = st.st_mtim.tv_sec;
    // A zero modification time, seconds and nanoseconds alike, falls back to the status-change
    // time.
    if (t == 0 && st.st_mtim.tv_nsec == 0) t = st.st_ctim.tv_sec;
    std::tm tm{};
    gmtime_r(&t, &tm);
    // Packs the UTC calendar day as year*10000 + month*100 + day, which keeps numeric order equal
    // to date order.
    return uint32_t((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday);
}

// Unpacks date_of's value into year, two-digit month and two-digit day separated by dashes.
std::wstring date_text(uint32_t d) {
    return cl::format_wstr(L"%?-%02?-%02?", d / 10000, d / 100 % 100, d % 100);
}

// A decimal number of at most 32 bits, digits only.
bool id_number(std::wstring_view s, uint32_t& v) {
    // More than ten digits cannot fit 32 bits, so the loop never runs on longer input; leading
    // zeros are accepted, so "0007" gives 7.
    if (s.empty() || s.size() > 10) return false;
    uint64_t n = 0;
    for (const wchar_t c : s) {
        if (c < L'0' || c > L'9') return false;
        n = n * 10 + uint64_t(c - L'0');
    }
    // Ten digits can still exceed 32 bits: "4294967296" is rejected here, and v is left untouched
    // on every failure.
    if (n > 0xFFFFFFFFull) return false;
    v = uint32_t(n);
    return true;
}

// A non-blocking eventfd used to wake a poll(); fd_ is -1 when eventfd failed.
class wake_event {
  public:
    wake_event() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~wake_event() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    // A failed write is ignored.
    void set() {
        const uint64_t one = 1;
        if (::write(fd_, &one, sizeof one) < 0) return;
    }
    // Reads until the non-blocking descriptor has nothing left, which clears the counter.
    void reset() {
        uint64_t v;
        while (::read(fd_, &v, sizeof v) > 0) {
        }
    }

  private:
    int fd_;
};

// One event for the whole process, created on first use, shared by every store's watcher and by
// stop().
wake_event& stop_event() {
    static wake_event e;
    return e;
}

} // namespace

// Rejects any character below 32 and any of the nine listed; an empty name passes.
bool servable_name(std::wstring_view name) {
    for (const wchar_t c : name)
        if (c < 32 || std::wstring_view(L"\\:*?\"<>|").find(c) != std::wstring_view::npos)
            return false;
    return true;
}

// Walks forward from next_, wrapping at capacity, to the first unused number. For example, with
// next_ at 32767 and that number taken, the walk wraps to 0. When every number is in use, next_ is
// returned as it stands and not recorded.
uint32_t id_pool::allocate() {
    uint32_t id = next_;
    if (used_.size() < capacity) {
        while (used_.count(id))
            id = id + 1 == capacity ? 0 : id + 1;
        used_.insert(id);
    }
    // The search for the next call starts just past the number handed out, so a freed number is
    // not reused at once while the pool has room.
    next_ = id + 1 == capacity ? 0 : id + 1;
    return id;
}

void id_pool::free(uint32_t id) {
    const bool was_full = used_.size() >= capacity;
    used_.erase(id);
    // When the pool was full, the number just freed is the one the next allocate() starts from and
    // finds free.
    if (was_full) next_ = id;
}

void media_store::set_folders(const std::wstring& folder, const std::wstring& document_root) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Both paths end in "/" unless empty, so "/srv/media" becomes "/srv/media/"; scan_dir,
    // parent_of and url_path_from_file rely on that trailing slash.
    folder_ = folder.empty() || folder.back() == L'/' ? folder : folder + L"/";
    root_ = document_root.empty() || document_root.back() == L'/' ? document_root
                                                                  : document_root + L"/";
}

void media_store::set_trace_level(int level) {
    g_trace_level = level;
}

// Works on directory paths ending in "/". The search starts before the trailing slash, so "/a/b/"
// gives "/a/", "/a/" gives "/", and "/" or "" gives "".
std::wstring media_store::parent_of(const std::wstring& dir) const {
    if (dir.size() < 2) return {};
    const std::size_t slash = dir.rfind(L'/', dir.size() - 2);
    return slash == std::wstring::npos ? std::wstring() : dir.substr(0, slash + 1);
}

// Marks the directory and each ancestor up to the media folder, so count_changes sees every change
// at the top record.
void media_store::mark_changed(const std::wstring& start) {
    std::wstring dir = start;
    while (!dir.empty()) {
        auto it = dirs_.find(dir);
        // An uncatalogued path ends the walk, and so does an already marked one, whose ancestors
        // were marked with it.
        if (it == dirs_.end() || it->second->changed) return;
        it->second->changed = true;
        // The walk never goes above the media folder, even when its parent is catalogued.
        if (dir == folder_) return;
        dir = parent_of(dir);
    }
}

// The folder a scan is held inside, open for the whole scan: the served
// tree's root when the media folder lies in it (a link may lead anywhere a
// GET of it may), else the media folder itself. Every folder is opened from
// its parent's descriptor and never through a link, and a link to a file is
// resolved beneath this folder by the kernel, so that a link swapped while
// the scan runs cannot lead it outside.
struct media_store::scan_root {
    std::shared_ptr<const cl::tree_root> tree; // holds the tree's descriptor
    int own_fd = -1;                           // the media folder, outside the tree
    int fd = -1;
    std::string real; // the real path of fd
    std::string base; // the media folder below fd: "" or "a/b/"

    scan_root() = default;
    scan_root(const scan_root&) = delete;
    scan_root& operator=(const scan_root&) = delete;
    ~scan_root() {
        if (own_fd >= 0) ::close(own_fd);
    }

    // The media folder, opened for reading its entries; -1 when missing.
    int open_folder(const std::wstring& folder) {
        std::string text = cl::utf16_to_utf8(folder);
        while (text.size() > 1 && text.back() == '/')
            text.pop_back();
        std::string_view rest;
        tree = cl::document_tree();
        // Inside the served tree, the tree's open descriptor is the root, and base is the media
        // folder's path below it, with any leading slashes removed.
        if (tree && tree->fd() >= 0 && tree->contains(text, rest)) {
            fd = tree->fd();
            real = tree->real();
            while (!rest.empty() && rest.front() == '/')
                rest.remove_prefix(1);
            base = rest.empty() ? std::string() : std::string(rest) + "/";
            // The returned descriptor belongs to the caller, as scan_dir takes over the one it is
            // given.
            return tree->open(base, O_RDONLY | O_DIRECTORY);
        }
        tree.reset();
        // An O_PATH descriptor only anchors the later openat and open_beneath calls; it cannot
        // read entries itself.
        own_fd = ::open(text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (own_fd < 0) return -1;
        fd = own_fd;
        // An empty real path fails the open, while own_fd stays open until the destructor closes
        // it.
        real = win32::descriptor_path(own_fd);
        if (real.empty()) return -1;
        // Reopening "." through own_fd reads the same folder that was anchored, even if the path
        // is renamed in between.
        return ::openat(own_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    // The regular file a link below the media folder leads to, when it stays
    // beneath the root.
    bool linked_file(const std::string& rel, struct stat& st) const {
        // O_PATH is enough for fstat; st then holds the target's size and times, which the caller
        // stores as the entry's.
        const int f = win32::open_beneath(fd, real, base + rel, O_PATH);
        if (f < 0) return false;
        const bool ok = ::fstat(f, &st) == 0 && S_ISREG(st.st_mode);
        ::close(f);
        return ok;
    }
};

// Recurses depth first, and a directory's files are catalogued before its subdirectories are
// entered; dir must already have a record in dirs_.
void media_store::scan_dir(const std::wstring& dir, int dir_fd, const scan_root& root,
                           const std::string& rel, int depth) {
    if (dir_fd < 0) return;
    // Once fdopendir succeeds, the DIR owns dir_fd, and the closer releases both on every return
    // below.
    DIR* d = ::fdopendir(dir_fd);
    if (!d) {
        ::close(dir_fd);
        return;
    }
    struct dir_closer {
        DIR* d;
        ~dir_closer() { ::closedir(d); }
    } closer{d};
    // The descriptor is still closed by the closer when the depth limit cuts the tree off.
    if (depth > 64) return; // deeper trees are not catalogued (and cannot loop)
    struct item {
        std::string name;
        bool is_dir;
        struct stat st;
    };
    std::vector<item> items;
    const int dfd = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // A DT_DIR entry is taken as a folder without a stat, so its st stays zeroed; entries of
        // any other type, including DT_UNKNOWN, are checked with fstatat.
        item it{std::string(name), e->d_type == DT_DIR, {}};
        if (!it.is_dir) {
            // The entry itself, never what a link names: a folder is entered
            // from this descriptor only, a link to a folder is not followed,
            // and a link to a file counts only when it stays beneath the root.
            if (::fstatat(dfd, e->d_name, &it.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(it.st.st_mode))
                it.is_dir = true;
            else if (S_ISLNK(it.st.st_mode) && !root.linked_file(rel + it.name, it.st))
                continue;
            else if (!S_ISREG(it.st.st_mode) && !S_ISLNK(it.st.st_mode))
                continue;
        }
        items.push_back(std::move(it));
    }
    // Reading all entries first and sorting them by name makes new ids come out in name order
    // rather than in readdir order.
    std::sort(items.begin(), items.end(),
              [](const item& a, const item& b) { return a.name < b.name; });

    media_dir_info* holder = nullptr;
    if (auto h = dirs_.find(dir); h != dirs_.end()) holder = h->second.get();
    // The caller registers every directory before scanning it, so a missing record ends the scan
    // of this folder.
    if (!holder) return;

    std::vector<std::pair<std::wstring, std::string>> subdirs; // path, name
    for (const item& it : items) {
        // Round-tripping the name through UTF-16 and back exposes bytes that are not valid UTF-8.
        const std::wstring name = cl::utf8_to_utf16(it.name);
        // A name that is not UTF-8 has no URL that leads back to it.
        if (cl::utf16_to_utf8(name) != it.name) continue;
        // Nor has one with a character that every road of the server refuses
        // in a local name: listed, it would only answer 403 when played.
        if (!servable_name(name)) {
            const std::wstring path = dir + name + (it.is_dir ? L"/" : L"");
            // The set keeps a name from being traced again on every later scan.
            if (unservable_.insert(path).second)
                cl::trace_out.write_w(
                    cl::format_wstr(L"media store, left out (name cannot be served): %?\n", path));
            continue;
        }
        if (it.is_dir) {
            const std::wstring path = dir + name + L"/";
            // A folder the configuration refuses is skipped, and so is everything below it; with
            // no media_access set, every folder is skipped.
            if (!access_ || !access_->allowed(url_path_from_file(path, root_), true, nullptr))
                continue;
            // A new folder gets a number from dir_ids_ and an entry in dir_by_id_, and its parent
            // is marked changed because the parent's child list grew.
            auto found = dirs_.find(path);
            if (found == dirs_.end()) {
                auto rec = std::make_unique<media_dir_info>();
                rec->id = dir_ids_.allocate();
                rec->seen = true;
                dir_by_id_[rec->id] = path;
                dirs_.emplace(path, std::move(rec));
                mark_changed(dir);
                if (g_trace_level > 1)
                    cl::trace_out.write_w(cl::format_wstr(L"media store, add dir: %?\n", path));
            } else {
                found->second->seen = true;
            }
            subdirs.emplace_back(path, it.name);
            continue;
        }
        // Every scan asks again: a rule added since the last one (an access
        // file, a Files section) takes the item out as a GET refuses it.
        std::string mime;
        // A file counts only when the configuration serves it and its MIME type is audio, video or
        // image.
        const bool may = access_ &&
                         access_->allowed(url_path_from_file(dir + name, root_), false, &mime) &&
                         media_type(mime);
        auto f = holder->files.find(name);
        if (f != holder->files.end()) {
            // Leaving seen false lets update() remove a file that is no longer served, freeing its
            // id.
            if (!may) continue; // unseen: dropped below
            media_file_info& known = f->second;
            known.seen = true;
            const uint64_t size = uint64_t(it.st.st_size);
            const uint32_t date = date_of(it.st);
            // Any difference in MIME type, size or date makes read false again, so read_attributes
            // probes the file anew under its old id.
            if (known.mime_type != mime || known.size != size || known.date != date) {
                // Another file under the same name: its attributes are read again.
                known.mime_type = std::move(mime);
                known.size = size;
                known.date = date;
                known.read = false;
                known.attrs = media_attrs{};
                mark_changed(dir);
            }
            continue;
        }
        if (!may) continue;
        media_file_info info;
        info.size = uint64_t(it.st.st_size);
        info.id = holder->file_ids.allocate();
        info.mime_type = std::move(mime);
        info.date = date_of(it.st);
        info.seen = true;
        holder->files.emplace(name, std::move(info));
        mark_changed(dir);
        if (g_trace_level > 1)
            cl::trace_out.write_w(cl::format_wstr(L"media store, add file: %? \n", dir + name));
    }
    // O_NOFOLLOW makes the open fail if a folder was swapped for a link since readdir, and
    // scan_dir then returns at once on -1.
    for (const auto& [sub, name] : subdirs)
        scan_dir(sub, ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                 root, rel + name + "/", depth + 1);
}

// Returns false without scanning until open() has made the media folder's record.
bool media_store::update() {
    bool changed = false;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (folder_.empty() || !dirs_.count(folder_)) return false;
        // Every seen flag is cleared before the scan sets those still present; anything left
        // unseen afterwards is deleted below.
        for (auto& [path, d] : dirs_) {
            d->seen = false;
            d->changed = false;
            for (auto& [name, f] : d->files)
                f.seen = false;
        }
        // The media folder is never in its own listing, so it is marked seen here to keep it from
        // the delete pass.
        dirs_[folder_]->seen = true;
        if (access_) access_->begin_scan();
        scan_root root;
        scan_dir(folder_, root.open_folder(folder_), root, std::string(), 0);

        // Directories that are gone take everything below them along.
        for (auto it = dirs_.begin(); it != dirs_.end();) {
            // Map order puts each directory's descendants right after it, since they share its
            // path as a prefix.
            if (!it->second->seen && it->first != folder_) {
                const std::wstring gone = it->first;
                mark_changed(parent_of(gone));
                // Starting at the unseen directory itself, each record with its prefix is erased
                // together with its files, and its number goes back to dir_ids_.
                for (auto c = dirs_.lower_bound(gone);
                     c != dirs_.end() && begins_with(c->first, gone);) {
                    dir_ids_.free(c->second->id);
                    // The id-to-path entry is removed only while it still names this path.
                    if (auto b = dir_by_id_.find(c->second->id);
                        b != dir_by_id_.end() && b->second == c->first)
                        dir_by_id_.erase(b);
                    if (g_trace_level > 1)
                        cl::trace_out.write_w(
                            cl::format_wstr(L"media store, del child dir: %?\n", c->first));
                    c = dirs_.erase(c);
                }
                if (g_trace_level > 1)
                    cl::trace_out.write_w(cl::format_wstr(L"media store, del dir: %?\n", gone));
                // The erased range is gone, so upper_bound lands on the first remaining path after
                // it.
                it = dirs_.upper_bound(gone);
                continue;
            }
            media_dir_info& d = *it->second;
            // A deleted file's number returns to this directory's own pool, and the directory is
            // marked changed.
            for (auto f = d.files.begin(); f != d.files.end();) {
                if (f->second.seen) {
                    ++f;
                    continue;
                }
                if (g_trace_level > 1)
                    cl::trace_out.write_w(
                        cl::format_wstr(L"media store, del file: %?\n", it->first + f->first));
                d.file_ids.free(f->second.id);
                f = d.files.erase(f);
                mark_changed(it->first);
            }
            ++it;
        }

        // Still under lock_, so the counters match the catalogue this scan left behind.
        changed = count_changes();
    }
    // Listeners run outside the catalogue's lock: what they start may browse.
    if (changed) notify_listeners();
    return changed;
}

// Reports a change only when the media folder's record is marked, which mark_changed guarantees
// for any marked directory below it.
bool media_store::count_changes() {
    media_dir_info& top = *dirs_[folder_];
    if (!top.changed) return false;
    ++system_update_id_;
    container_update_ids_.clear();
    // Rebuilds the list for every directory in path order, as id and update id pairs joined by
    // commas. Directories with ids 0 and 3 and update ids 2 and 1 give "0,2,3,1".
    for (auto& [path, d] : dirs_) {
        if (d->changed) ++d->update_id;
        if (!container_update_ids_.empty()) container_update_ids_ += L',';
        container_update_ids_ += std::to_wstring(d->id) + L',' + std::to_wstring(d->update_id);
    }
    if (g_trace_level != 0)
        cl::trace_out.write_w(cl::format_wstr(L"update ids are now: %? / %?\n", system_update_id_,
                                              container_update_ids_));
    return true;
}

// Returns false when stop() is asked for or when changes_fd becomes readable between batches.
// Returns true once a pass finds no unread file.
bool media_store::read_attributes(int changes_fd) {
    struct pending {
        std::wstring dir, name;
        uint64_t size;
        uint32_t date;
        std::string mime;
    };
    const auto started = std::chrono::steady_clock::now();
    std::size_t done = 0;
    // A batch of files is read, then its attributes go into the catalogue
    // at once, as one change that the listeners hear of.
    constexpr std::size_t batch = 256;
    // The directory where the last batch ended; the empty string makes the first lower_bound start
    // at the beginning.
    std::wstring resume;
    for (;;) {
        std::vector<pending> todo;
        std::wstring folder;
        {
            std::lock_guard<std::recursive_mutex> g(lock_);
            folder = folder_;
            // From the folder the last batch ended in, then the ones before
            // it: a large catalogue is not walked from its start each time.
            auto collect = [&](auto from, auto to) {
                // The inner break and the outer loop condition together stop collecting at exactly
                // 256 files, even in the middle of a directory.
                for (auto it = from; it != to && todo.size() < batch; ++it)
                    for (auto& [name, f] : it->second->files)
                        if (!f.read) {
                            todo.push_back({it->first, name, f.size, f.date, f.mime_type});
                            if (todo.size() == batch) break;
                        }
            };
            // The second range wraps from the start up to the resume point, so files before it are
            // still found.
            const auto start = dirs_.lower_bound(resume);
            collect(start, dirs_.end());
            collect(dirs_.begin(), start);
            // Files are copied out with the size, date and MIME type they were listed under,
            // because the lock is dropped while they are probed.
            if (!todo.empty()) resume = todo.back().dir;
        }
        if (todo.empty()) break;
        std::vector<std::pair<media_attrs, bool>> results; // attributes, understood
        // A scan_root is opened again for each batch. The descriptor it returns is closed at once,
        // because only root.fd, real and base are used below.
        scan_root root;
        const int folder_fd = root.open_folder(folder);
        if (folder_fd >= 0) ::close(folder_fd);
        for (const pending& p : todo) {
            // The batch read so far is dropped, and its files stay unread.
            if (stopping()) return false;
            media_attrs a;
            capture::media_facts facts;
            std::string why;
            bool ok = false;
            const std::wstring path = p.dir + p.name;
            // The path must lie under the folder as it was when the batch was collected, because
            // only the part below it is used beneath the root.
            if (folder_fd < 0 || path.compare(0, folder.size(), folder) != 0) {
                why = "the media folder cannot be opened";
            } else {
                // Beneath the root and never through a link that leads out of
                // it, like the scan; a FIFO swapped in does not block the open.
                const int fd = win32::open_beneath(
                    root.fd, root.real, root.base + cl::utf16_to_utf8(path.substr(folder.size())),
                    O_RDONLY | O_NONBLOCK);
                struct stat st;
                if (fd < 0) {
                    why = cl::format_str("cannot be opened (%?)", errno);
                } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                    why = "not a plain file";
                } else {
                    // abort_read_ lets stop() end a long probe on another thread.
                    ok = capture::probe_media(fd, facts, why, &abort_read_);
                }
                if (fd >= 0) ::close(fd);
            }
            // A failed probe still gives default attributes (unknown values), which are stored
            // below with read set, so the file is not probed again until it changes.
            if (ok) {
                a.duration_ms = facts.duration_ms;
                a.width = facts.width;
                a.height = facts.height;
                a.channels = facts.channels;
                a.sample_rate = facts.sample_rate;
                a.profile = dlna_profile_of(p.mime, facts);
            } else if (!stopping()) {
                cl::trace_out.write_w(
                    cl::format_wstr(L"media store, attributes of %? cannot be read: %?\n", path,
                                    cl::utf8_to_utf16(why)));
            }
            results.emplace_back(std::move(a), ok);
        }
        bool changed = false;
        {
            std::lock_guard<std::recursive_mutex> g(lock_);
            // The change flags are cleared first, so this batch counts only what it marks itself.
            for (auto& [path, d] : dirs_)
                d->changed = false;
            for (std::size_t i = 0; i < todo.size(); ++i) {
                const pending& p = todo[i];
                auto d = dirs_.find(p.dir);
                if (d == dirs_.end()) continue;
                auto f = d->second->files.find(p.name);
                // Changed while it was read: the next round reads it again.
                if (f == d->second->files.end() || f->second.read || f->second.size != p.size ||
                    f->second.date != p.date || f->second.mime_type != p.mime)
                    continue;
                // A file that is marked read but could not be probed does not mark its directory,
                // so it causes no update-id change.
                f->second.read = true;
                f->second.attrs = std::move(results[i].first);
                ++done;
                if (results[i].second) mark_changed(p.dir);
            }
            // stop() may have emptied the catalogue while the batch was probed.
            if (dirs_.count(folder_)) changed = count_changes();
        }
        if (changed) notify_listeners();
        if (changes_fd >= 0) {
            pollfd pf{changes_fd, POLLIN, 0};
            // A zero timeout only checks for waiting events; returning lets the watcher rescan
            // before the next batch is read.
            if (::poll(&pf, 1, 0) > 0) return false;
        }
    }
    if (done != 0 && g_trace_level != 0) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
        cl::trace_out.write(cl::format_str("media store: attributes of %? files read in %? ms\n",
                                           done, int64_t(ms)));
    }
    return true;
}

// listeners_lock_ is held while every listener runs. A listener must not call add_listener or
// remove_listener, which take the same non-recursive mutex.
void media_store::notify_listeners() {
    std::lock_guard<std::mutex> g(listeners_lock_);
    for (auto& [owner, l] : listeners_)
        l();
}

// One listener per owner; registering the same owner again replaces its listener.
void media_store::add_listener(const void* owner, listener l) {
    std::lock_guard<std::mutex> g(listeners_lock_);
    listeners_[owner] = std::move(l);
}

void media_store::remove_listener(const void* owner) {
    std::lock_guard<std::mutex> g(listeners_lock_);
    listeners_.erase(owner);
}

uint32_t media_store::system_update_id() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return system_update_id_;
}

std::wstring media_store::container_update_ids() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return container_update_ids_;
}

std::size_t media_store::directory_count() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return dirs_.size();
}

std::size_t media_store::item_count() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::size_t n = 0;
    for (auto& [p, d] : dirs_)
        n += d->files.size();
    return n;
}

bool media_store::find_object(const std::wstring& object_id, media_object& out) {
    out = media_object();
    // An id is "<folder>" or "<folder>-<file>" in decimal, as written out;
    // anything else names no object (never the root).
    const std::size_t dash = object_id.find(L'-');
    // "5" names directory 5 and "5-12" names file 12 in it. Input such as "-1", "5-" or "5-3-2"
    // fails id_number and returns false with out reset.
    const bool is_item = dash != std::wstring::npos;
    uint32_t dir_id = 0, file_id = 0;
    if (!id_number(std::wstring_view(object_id).substr(0, dash), dir_id) ||
        (is_item && !id_number(std::wstring_view(object_id).substr(dash + 1), file_id)))
        return false;

    std::lock_guard<std::recursive_mutex> g(lock_);
    auto by_id = dir_by_id_.find(dir_id);
    if (by_id == dir_by_id_.end()) return false;
    auto it = dirs_.find(by_id->second);
    if (it == dirs_.end()) return false;
    const std::wstring& path = it->first;
    const media_dir_info& d = *it->second;
    out.update_id = d.update_id;
    out.is_item = is_item;
    const std::wstring parent_path = parent_of(path);
    // album is the directory's own name and artist its parent's name, each left empty where it
    // would be the media folder itself.
    const std::wstring album = path == folder_ ? std::wstring() : folder_name(path);
    const std::wstring artist =
        path == folder_ || parent_path == folder_ ? std::wstring() : folder_name(parent_path);
    if (is_item) {
        out.parent_id = std::to_wstring(dir_id);
        // Items are found by a linear search of the directory's files, because file ids are not
        // indexed.
        for (const auto& [name, f] : d.files)
            if (f.id == file_id) {
                out.entry = {f.size, f.mime_type, path + name,       std::to_wstring(f.id),
                             album,  artist,      date_text(f.date), 0,
                             f.attrs};
                return true;
            }
        return false;
    }
    // Only the media folder, which holds number 0 on a fresh pool, reports "-1" as its parent.
    if (dir_id == 0 && path == folder_) {
        out.parent_id = L"-1";
    } else {
        auto p = dirs_.find(parent_of(path));
        out.parent_id = p == dirs_.end() ? L"-1" : std::to_wstring(p->second->id);
    }
    out.entry.path = path;
    out.entry.id_text = std::to_wstring(d.id);
    // Direct subdirectories first, in path order.
    for (auto c = std::next(it); c != dirs_.end() && begins_with(c->first, path); ++c) {
        // A direct child's first "/" after the parent path is its last character: under "/m/",
        // "/m/a/" qualifies, while "/m/a/b/" finds the slash at index 4, not 6.
        if (c->first.find(L'/', path.size()) != c->first.size() - 1) continue;
        media_entry e;
        e.path = c->first;
        e.id_text = std::to_wstring(c->second->id);
        // A child container's count is its files plus its own direct subdirectories, found by the
        // same test one level down.
        e.child_count = uint32_t(c->second->files.size());
        for (auto cc = std::next(c); cc != dirs_.end() && begins_with(cc->first, c->first); ++cc)
            if (cc->first.find(L'/', c->first.size()) == cc->first.size() - 1) ++e.child_count;
        out.children.push_back(std::move(e));
    }
    for (const auto& [name, f] : d.files)
        out.children.push_back({f.size, f.mime_type, path + name, std::to_wstring(f.id), album,
                                artist, date_text(f.date), 0, f.attrs});
    // Subdirectories come first, then files in name order.
    out.entry.child_count = uint32_t(out.children.size());
    return true;
}

// Only files whose attributes were read are answered, so a caller cannot get default attributes
// for a file that has not been probed.
bool media_store::file_attrs(const std::wstring& file, std::string& mime_type, media_attrs& out) {
    const std::size_t slash = file.rfind(L'/');
    if (slash == std::wstring::npos) return false;
    std::lock_guard<std::recursive_mutex> g(lock_);
    // The directory part keeps its trailing "/" to match the keys in dirs_.
    auto d = dirs_.find(file.substr(0, slash + 1));
    if (d == dirs_.end()) return false;
    auto f = d->second->files.find(file.substr(slash + 1));
    if (f == d->second->files.end() || !f->second.read) return false;
    mime_type = f->second.mime_type;
    out = f->second.attrs;
    return true;
}

void media_store::watcher_queued() {
    std::lock_guard<std::mutex> g(run_lock_);
    queued_ = true;
}

bool media_store::stopping() {
    std::lock_guard<std::mutex> g(run_lock_);
    return stop_;
}

// The record is made only once, so calling open again keeps ids and counters.
bool media_store::open() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    struct stat st;
    // stat follows links, so a media folder reached through a link is accepted.
    if (folder_.empty() || ::stat(cl::utf16_to_utf8(folder_).c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode))
        return false;
    if (!dirs_.count(folder_)) {
        auto rec = std::make_unique<media_dir_info>();
        // On an empty pool this is number 0, which find_object treats as the catalogue's root.
        rec->id = dir_ids_.allocate();
        dir_by_id_[rec->id] = folder_;
        dirs_.emplace(folder_, std::move(rec));
    }
    return true;
}

// On every return, ended_guard clears queued_ and wakes stop(), including the early returns before
// the first scan.
void media_store::watch() {
    struct ended_guard {
        media_store& s;
        ~ended_guard() {
            std::lock_guard<std::mutex> g(s.run_lock_);
            s.queued_ = false;
            s.run_cv_.notify_all();
        }
    } ended{*this};
    if (stopping() || !open()) return;
    update();

    // Without inotify, the one scan is followed by a single attribute pass, and the watcher ends
    // without watching for further changes.
    const int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0) {
        cl::trace_out.write(cl::format_str("media store: no change notifications (%?)\n", errno));
        read_attributes();
        return;
    }
    std::map<std::wstring, int> watches; // directory -> watch descriptor
    // IN_ONLYDIR and IN_DONT_FOLLOW keep a watch from being set on a path that is now a link or a
    // file.
    const uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                          IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_ATTRIB;
    // One watch per catalogued folder; true when a folder was added, since
    // files may have arrived in it between its scan and its watch.
    auto sync_watches = [&]() {
        std::vector<std::wstring> dirs;
        {
            std::lock_guard<std::recursive_mutex> g(lock_);
            for (auto& [p, d] : dirs_)
                dirs.push_back(p);
        }
        bool added = false;
        // dirs comes from a map, so it is sorted in the same order that binary_search expects.
        for (auto it = watches.begin(); it != watches.end();) {
            if (!std::binary_search(dirs.begin(), dirs.end(), it->first)) {
                inotify_rm_watch(in, it->second);
                it = watches.erase(it);
            } else {
                ++it;
            }
        }
        // A watch that fails to be added is left out, and the next sync tries it again.
        for (const std::wstring& p : dirs) {
            if (watches.count(p)) continue;
            const int wd = inotify_add_watch(in, cl::utf16_to_utf8(p).c_str(), mask);
            if (wd >= 0) {
                watches[p] = wd;
                added = true;
            }
        }
        return added;
    };
    // The events themselves are discarded, because each wake rescans the whole tree.
    auto drain = [&]() {
        alignas(inotify_event) char buf[16384];
        while (::read(in, buf, sizeof buf) > 0) {
        }
    };
    // Waits for the stop event or the notifications; false on stop.
    auto wait = [&](int timeout_ms, bool for_changes) {
        // With for_changes false, only the stop event is polled, which makes the call a sleep that
        // stop() can cut short.
        pollfd fds[2] = {{stop_event().fd(), POLLIN, 0}, {in, POLLIN, 0}};
        for (;;) {
            const int n = ::poll(fds, for_changes ? 2 : 1, timeout_ms);
            if (n < 0 && errno == EINTR) continue;
            // A timeout or an event returns true; only a stop request returns false.
            if (stopping()) return false;
            return true;
        }
    };
    // The initial catalogue already exists here; any folder that was just watched leads straight
    // to another scan.
    bool rescan = sync_watches();
    // The catalogue answers at once; the files' own attributes follow.
    read_attributes(in);
    while (!stopping()) {
        // New folders since the last sync skip the wait, because files may have arrived in them
        // before they were watched.
        if (!rescan) {
            if (!wait(-1, true)) break;
            // Let a burst of changes (a folder copied in) settle into one scan.
            if (!wait(200, false)) break;
        }
        // Clearing the queue before scanning means that events caused during the scan wake the
        // next wait.
        drain();
        update();
        rescan = sync_watches();
        read_attributes(in);
        // The settle pause listens only for stop; inotify events queue up in the meantime and end
        // the next wait(-1) at once.
        if (!rescan && !wait(int(settle_ms_), false)) break;
    }
    ::close(in);
}

// The stop request applies only while a watcher is queued or running. The catalogue is emptied in
// either case, while the update counters and the set of left-out names are kept.
void media_store::stop() {
    std::unique_lock<std::mutex> g(run_lock_);
    if (queued_) {
        stop_ = true;
        abort_read_ = true;
        stop_event().set();
        // The wait ends when ended_guard clears queued_, after which the flags are lowered again
        // for a later watcher.
        run_cv_.wait(g, [&] { return !queued_; });
        stop_event().reset();
        stop_ = false;
        abort_read_ = false;
    }
    g.unlock();
    // The catalogue lock is taken only after run_lock_ is released.
    std::lock_guard<std::recursive_mutex> l(lock_);
    dirs_.clear();
    dir_by_id_.clear();
    dir_ids_ = id_pool();
}

// A function-local static, created on first call.
media_store& the_media_store() {
    static media_store store;
    return store;
}

std::wstring folder_name(const std::wstring& folder) {
    std::wstring d = folder;
    while (!d.empty() && d.back() == L'/')
        d.pop_back();
    const std::size_t slash = d.rfind(L'/');
    // Trailing slashes are removed first, so "/" gives "" and a name without any slash is returned
    // whole.
    return slash == std::wstring::npos ? d : d.substr(slash + 1);
}

std::wstring url_path_from_file(const std::wstring& file, const std::wstring& document_root) {
    if (document_root.empty() || !begins_with(file, document_root)) return file;
    // The root's trailing "/" stays as the leading character: with root "/srv/pub/",
    // "/srv/pub/media/a.mp3" becomes "/media/a.mp3". Paths outside the root come back unchanged.
    return file.substr(document_root.size() - 1);
}

std::wstring media_url_path(const std::wstring& url_path, const std::wstring& media_name) {
    const std::wstring prefix = L"/" + media_name + L"/";
    if (media_name.empty() || url_path.size() <= prefix.size() ||
        !cl::iequals_w(std::wstring_view(url_path).substr(0, prefix.size()), prefix))
        return url_path;
    const std::size_t dot = url_path.rfind(L'.');
    const std::size_t slash = url_path.rfind(L'/');
    // The last dot must fall after the prefix, in the last component, and not end the path;
    // otherwise the path is returned unchanged.
    if (dot == std::wstring::npos || dot < prefix.size() ||
        (slash != std::wstring::npos && dot < slash) || dot + 1 == url_path.size())
        return url_path;
    static const char hex[] = "0123456789ABCDEF";
    // Two digits per UTF-8 byte, so that every name, whatever its
    // characters, reads back pair by pair.
    const std::string name =
        cl::utf16_to_utf8(std::wstring_view(url_path).substr(prefix.size(), dot - prefix.size()));
    // The prefix is built from media_name, so its case may differ from the case in url_path.
    std::wstring r = prefix + L".enc/";
    r.reserve(r.size() + name.size() * 2 + url_path.size() - dot);
    // The name can span subfolders, and its slashes are encoded too: "/media/a/b.mp3" has name
    // "a/b" and becomes "/media/.enc/612F62.mp3".
    for (unsigned char c : name) {
        r += wchar_t(hex[c >> 4]);
        r += wchar_t(hex[c & 15]);
    }
    r += url_path.substr(dot);
    return r;
}

} // namespace media
