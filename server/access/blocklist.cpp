#include "server/access/blocklist.h"

#include "core/format.h"
#include "core/path.h"
#include "core/sync.h"
#include "core/text.h"
#include "core/trace.h"
#include "server/directives/directives.h"
#include "server/server_dirs.h"

#include "platform/win32/replace_file.h"
#include <atomic>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <set>
#include <unistd.h>

namespace {

using entry_set = std::set<std::wstring, cl::wstring_iless>;
cl::critical_section blocklist_lock;
entry_set blocklist;
// A copy of the set for the readers, made anew by every change and never
// changed itself (with the lock held to replace it).
std::shared_ptr<const entry_set> published = std::make_shared<const entry_set>();

std::wstring blocklist_file() {
    std::wstring dir = data_dir();
    return dir.empty() ? std::wstring() : dir + L"blocklist.txt";
}

// A line written in double quotes (a path with blanks) is read back without
// its quoting, so entries survive a save and a load unchanged.
std::wstring unquote_entry(const std::wstring& line) {
    if (line.size() < 2 || line.front() != L'"' || line.back() != L'"') return line;
    std::wstring out;
    for (std::size_t i = 1; i + 1 < line.size(); ++i) {
        if (line[i] == L'\\' && i + 2 < line.size()) ++i;
        out.push_back(line[i]);
    }
    return out;
}

std::wstring quote_entry(const std::wstring& entry) {
    if (entry.find(L' ') == std::wstring::npos) return entry;
    std::wstring out = L"\"";
    for (wchar_t c : entry) {
        if (c == L'"' || c == L'\\') out.push_back(L'\\');
        out.push_back(c);
    }
    out.push_back(L'"');
    return out;
}

void append_utf16le(std::string& out, std::wstring_view text) {
    for (wchar_t wc : text) {
        uint32_t c = static_cast<uint32_t>(wc);
        auto unit = [&](uint32_t u) {
            out.push_back(static_cast<char>(u & 0xFF));
            out.push_back(static_cast<char>(u >> 8));
        };
        if (c >= 0x10000 && c <= 0x10FFFF) {
            c -= 0x10000;
            unit(0xD800 + (c >> 10));
            unit(0xDC00 + (c & 0x3FF));
        } else {
            unit(c > 0x10FFFF ? 0xFFFD : c);
        }
    }
}

} // namespace

std::optional<std::wstring> blocklist_entry(std::wstring_view path) {
    // Only an absolute path can be compared with the paths the server maps.
    if (path.empty() || path.front() != cl::path_sep_w) return std::nullopt;
    std::vector<std::wstring_view> names;
    std::size_t at = 0;
    while (at < path.size()) {
        std::size_t end = path.find(cl::path_sep_w, at);
        if (end == std::wstring_view::npos) end = path.size();
        const std::wstring_view name = path.substr(at, end - at);
        at = end + 1;
        if (name.empty() || name == L".") continue;
        if (name == L"..") {
            // A climb above "/" names nothing.
            if (names.empty()) return std::nullopt;
            names.pop_back();
            continue;
        }
        names.push_back(name);
    }
    std::wstring entry;
    for (const std::wstring_view name : names) {
        entry += cl::path_sep_w;
        entry += name;
    }
    if (entry.empty()) entry = cl::path_sep_w;
    return entry;
}

namespace {
// Bumped with every change of the set, after the change is made.
std::atomic<uint64_t> blocklist_changes{0};

// After a change of the set, with the lock held.
void publish_change() {
    published = std::make_shared<const entry_set>(blocklist);
    blocklist_changes.fetch_add(1, std::memory_order_release);
}

// The set as it is now, for reading. Every request asks it, on every core
// at once: each thread keeps the copy it last took and takes the lock only
// when the set has changed since, so the readers write nothing they share.
const entry_set& current_set() {
    thread_local uint64_t seen = 0;
    thread_local std::shared_ptr<const entry_set> held;
    if (!held || blocklist_changes.load(std::memory_order_acquire) != seen) {
        cl::cs_lock g(blocklist_lock);
        held = published;
        seen = blocklist_changes.load(std::memory_order_relaxed);
    }
    return *held;
}

// The path without its final "/" (the root keeps it), as the set holds it.
std::wstring_view as_key(std::wstring_view path) {
    if (path.size() > 1 && path.back() == cl::path_sep_w) path.remove_suffix(1);
    return path;
}
} // namespace

uint64_t blocklist_generation() {
    return blocklist_changes.load(std::memory_order_acquire);
}

void load_blocklist() {
    std::wstring file = blocklist_file();
    if (file.empty()) return;
    std::wstring root = public_dir();
    std::vector<std::wstring> entries;
    std::size_t line_number = 0;
    if (!read_text_file_lines(file, [&](const std::wstring& raw) {
            ++line_number;
            std::wstring line = raw;
            cl::trim_w(line);
            if (line.empty() || line[0] == L'#') return;
            line = unquote_entry(line);
            if (cl::is_relative_path(line)) line = root + line;
            // Stored as the server compares paths ("a/../b" as "b"), so the
            // entry matches what it names.
            std::optional<std::wstring> entry = blocklist_entry(line);
            if (!entry) {
                cl::trace_out.write_w(
                    cl::format_wstr(L"blocklist: %?, line %?: [%?] names no path, left out\n", file,
                                    line_number, line));
                return;
            }
            entries.push_back(std::move(*entry));
        }))
        return;
    cl::cs_lock g(blocklist_lock);
    for (auto& e : entries)
        blocklist.insert(std::move(e));
    publish_change();
}

bool is_blocked(const std::wstring& path) {
    const entry_set& set = current_set();
    return !set.empty() && set.count(as_key(path)) != 0;
}

bool is_blocked_below(const std::wstring& folder) {
    const std::wstring_view key = as_key(folder);
    const entry_set& set = current_set();
    // The set is ordered ignoring case as it compares: entries that begin
    // with the folder's path follow one another from the first one not
    // before it.
    const auto it = set.lower_bound(key);
    return it != set.end() && it->size() >= key.size() &&
           cl::iequals_w(std::wstring_view(*it).substr(0, key.size()), key);
}

bool blocklist_add(const std::wstring& path) {
    const std::optional<std::wstring> entry = blocklist_entry(path);
    if (!entry) return false;
    if (is_blocked(*entry)) return true;
    {
        cl::cs_lock g(blocklist_lock);
        blocklist.insert(*entry);
        publish_change();
    }
    save_blocklist();
    return true;
}

bool blocklist_remove(const std::wstring& path) {
    const std::optional<std::wstring> entry = blocklist_entry(path);
    if (!entry) return false;
    {
        cl::cs_lock g(blocklist_lock);
        auto it = blocklist.find(*entry);
        if (it == blocklist.end()) return true;
        blocklist.erase(it);
        publish_change();
    }
    save_blocklist();
    return true;
}

void blocklist_list(std::vector<std::wstring>& first, std::vector<std::wstring>& second) {
    cl::cs_lock g(blocklist_lock);
    for (const auto& e : blocklist) {
        first.push_back(e);
        second.push_back(e);
    }
}

bool save_blocklist() {
    cl::cs_lock g(blocklist_lock);
    std::wstring file = blocklist_file();
    if (file.empty()) return false;
    // UTF-16 little-endian with its byte-order mark, one entry per line.
    std::string data = "\xFF\xFE";
    for (const auto& e : blocklist)
        append_utf16le(data, quote_entry(e) + L"\r\n");
    std::string target = cl::utf16_to_utf8(file);
    return win32::replace_file_contents(target, data);
}

void clear_blocklist() {
    cl::cs_lock g(blocklist_lock);
    blocklist.clear();
    publish_change();
}
