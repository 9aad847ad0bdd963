/*
 * Keeps the served tree's root open as a path descriptor, resolves local paths against it, and
 * opens the tree's files beneath that descriptor while opening other paths by name.
 * set_document_tree stores the root's name under a mutex and bumps a global change counter.
 * document_tree compares that counter with a per-thread copy and takes the mutex only when they
 * differ, to build a new tree_root or share the current one. place_of opens a path, dropping
 * missing trailing names until an existing ancestor opens, then checks that ancestor's real path
 * against the root's. The free functions send opens, parent-folder opens and whole-file
 * replacement through the current root when the path names it as text.
 */
#include "core/tree_root.h"

#include "core/text.h"
#include "platform/win32/open_beneath.h"
#include "platform/win32/replace_file.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace cl {

namespace {

// Guards root_text and shared_root; the counter below is also read without it.
std::mutex root_lock;
std::wstring root_text;
std::shared_ptr<const tree_root> shared_root;
// Raised by each naming of the root, and when a root that could not be
// opened is retried.
std::atomic<uint64_t> root_changes{1};

} // namespace

// Trailing slashes are stripped but a lone "/" is kept, so "/srv/www//" becomes "/srv/www". An
// empty name, a failed open or a descriptor whose real path cannot be found all leave fd_ at -1
// and real_ empty, and place_of then answers nothing.
tree_root::tree_root(std::string text, uint64_t generation)
    : text_(std::move(text)), generation_(generation) {
    while (text_.size() > 1 && text_.back() == '/')
        text_.pop_back();
    if (text_.empty()) return;
    fd_ = ::open(text_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) real_ = win32::descriptor_path(fd_);
    if (real_.empty() && fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

tree_root::~tree_root() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// True when `path` names `root` (no trailing "/") or a name below it as
// text; `rest` gets the part below.
bool name_below(std::string_view root, std::string_view path, std::string_view& rest) {
    // The character after the root must be "/" or the end: root "/srv/www" accepts "/srv/www/a"
    // (rest "/a") and "/srv/www" (rest ""), but not "/srv/wwwx". For the root "/", rest is
    // everything after the leading slash.
    if (root.empty() || path.compare(0, root.size(), root) != 0) return false;
    if (root == "/") {
        rest = path.substr(1);
        return true;
    }
    if (path.size() > root.size() && path[root.size()] != '/') return false;
    rest = path.substr(root.size());
    return true;
}

} // namespace

bool tree_root::contains(std::string_view path, std::string_view& rest) const {
    return name_below(text_, path, rest);
}

std::optional<tree_place> tree_root::place_of(std::string_view path, bool follow_last) const {
    if (fd_ < 0 || path.empty()) return std::nullopt;
    std::string_view rest;
    // Matching the real path as well lets a path that was already resolved still be opened beneath
    // the descriptor.
    const bool beneath = contains(path, rest) || name_below(real_, path, rest);
    std::string head(beneath ? rest : path);
    std::string tail;
    unsigned missing = 0;
    int flags = O_PATH | (follow_last ? 0 : O_NOFOLLOW);
    // Each failed open moves the last name into tail. With root "/srv", "/srv/a/b/c" where only
    // "/srv/a" exists fails twice, leaving head "/a", tail "/b/c" and missing 2.
    for (;;) {
        const int fd = beneath ? open(head, flags) : ::open(head.c_str(), flags | O_CLOEXEC);
        if (fd >= 0) {
            std::optional<tree_place> place = place_of(fd);
            ::close(fd);
            if (place) {
                place->rest += tail;
                place->missing = missing;
                // A place with missing names does not exist yet, so it is not a folder even when
                // its existing ancestor is one.
                if (missing) place->is_dir = false;
            }
            return place;
        }
        // EXDEV: the name leads out of the tree.
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        while (head.size() > 1 && head.back() == '/')
            head.pop_back();
        const std::size_t slash = head.rfind('/');
        std::string name;
        if (slash == std::string::npos) {
            name = head;
            // Beneath the root, an empty head is the root itself; by name, the current folder
            // takes its place.
            head = beneath ? "" : ".";
        } else {
            name = head.substr(slash + 1);
            head.erase(slash == 0 ? 1 : slash);
        }
        // A missing part that climbs would be judged against the wrong place.
        if (name.empty() || name == "." || name == "..") return std::nullopt;
        tail.insert(0, "/" + name);
        ++missing;
        // The folders on the way are always followed.
        flags = O_PATH;
    }
}

// The real path must lie within real_; rest is what follows real_, or the whole real path when the
// root is "/".
std::optional<tree_place> tree_root::place_of(int fd) const {
    const std::string real = win32::descriptor_path(fd);
    if (!win32::path_within(real, real_)) return std::nullopt;
    tree_place place;
    place.rest = real_ == "/" ? (real == "/" ? std::string() : real) : real.substr(real_.size());
    struct stat st {};
    place.is_dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    return place;
}

std::string tree_root::real_path(const tree_place& place) const {
    if (real_ != "/") return real_ + place.rest;
    return place.rest.empty() ? real_ : place.rest;
}

int tree_root::open(std::string_view rest, int flags, mode_t mode) const {
    return win32::open_beneath(fd_, real_, rest, flags, mode);
}

int tree_root::open_parent(std::string_view rest, int flags, std::string& leaf) const {
    return win32::open_parent_beneath(fd_, real_, rest, flags, leaf);
}

int open_tree_file(const std::string& path, int flags, mode_t mode) {
    const std::shared_ptr<const tree_root>& tree = document_tree();
    std::string_view rest;
    // Only the root's name as text is matched here, not its real path.
    if (tree && tree->contains(path, rest)) return tree->open(rest, flags, mode);
    return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}

int open_tree_parent(const std::string& path, int flags, std::string& leaf) {
    const std::shared_ptr<const tree_root>& tree = document_tree();
    std::string_view rest;
    if (tree && tree->contains(path, rest)) return tree->open_parent(rest, flags, leaf);
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const std::size_t slash = p.rfind('/');
    leaf = slash == std::string::npos ? p : p.substr(slash + 1);
    // "", "." and ".." have no folder that holds them under that name, so the call fails with
    // EINVAL.
    if (leaf.empty() || leaf == "." || leaf == "..") {
        errno = EINVAL;
        return -1;
    }
    const std::string dir = slash == std::string::npos ? std::string(".")
                            : slash == 0               ? "/"
                                                       : p.substr(0, slash);
    return ::open(dir.c_str(), flags | O_DIRECTORY | O_CLOEXEC);
}

bool replace_tree_file(const std::string& path, std::string_view data, mode_t mode) {
    std::string leaf;
    const int dir = open_tree_parent(path, O_RDONLY, leaf);
    if (dir < 0) return false;
    const bool done = win32::replace_file_contents_at(dir, leaf, data, mode);
    ::close(dir);
    return done;
}

bool descriptor_in_tree(int fd) {
    const std::shared_ptr<const tree_root>& tree = document_tree();
    return !tree || tree->place_of(fd).has_value();
}

void set_document_tree(const std::wstring& dir) {
    std::lock_guard<std::mutex> g(root_lock);
    root_text = dir;
    // The release pairs with the acquire loads in document_tree, so the new name is in place
    // before any thread sees the new count.
    root_changes.fetch_add(1, std::memory_order_release);
}

const std::shared_ptr<const tree_root>& document_tree() {
    thread_local std::shared_ptr<const tree_root> mine;
    thread_local uint64_t seen = 0;
    // The counter has not moved since this thread last looked, so its cached pointer is current
    // and no lock is taken.
    const uint64_t now = root_changes.load(std::memory_order_acquire);
    if (now == seen) return mine;
    std::lock_guard<std::mutex> g(root_lock);
    // The counter is read again under the lock, because another thread may have rebuilt the root
    // or bumped the counter since the first load.
    const uint64_t current = root_changes.load(std::memory_order_acquire);
    if (!shared_root || shared_root->generation() != current) {
        shared_root = root_text.empty()
                          ? nullptr
                          : std::make_shared<const tree_root>(utf16_to_utf8(root_text), current);
        // A root that does not exist yet is tried again on the next call.
        if (shared_root && shared_root->fd() < 0)
            root_changes.fetch_add(1, std::memory_order_release);
    }
    // mine shares ownership, so this thread's object survives its replacement by another thread.
    // seen takes the count read under the lock, so a bump made just above makes the next call
    // rebuild.
    mine = shared_root;
    seen = current;
    return mine;
}

} // namespace cl
