#include "server/http_request.h"
#include "server/req_info.h"

#include "core/text.h"

#include <algorithm>
#include <bit>
#include <cassert>

std::string http_request_data::get_header(std::string_view name) const {
    const auto it = unknown_headers.find(name);
    return it == unknown_headers.end() ? std::string() : it->second;
}

std::size_t known_header_slots::clear() {
    const std::size_t own_room = std::string().capacity();
    std::size_t room = 0;
    uint64_t roomy = 0;
    for (uint64_t w = written_; w != 0; w &= w - 1) {
        const auto i = static_cast<std::size_t>(std::countr_zero(w));
        std::string& h = slots_[i];
        h.clear();
        if (h.capacity() > own_room) {
            room += h.capacity() - own_room;
            roomy |= uint64_t{1} << i;
        }
    }
    written_ = roomy;
#ifndef NDEBUG
    // A slot written behind the marks would carry its text into the next
    // request.
    for (const std::string& h : slots_)
        assert(h.empty());
#endif
    return room;
}

header_table::iterator header_table::lower_bound(std::string_view name) {
    return std::lower_bound(begin(), end(), name, [](const value_type& item, std::string_view n) {
        return string_iless{}(item.first, n);
    });
}

header_table::iterator header_table::find(std::string_view name) {
    const iterator at = lower_bound(name);
    return at != end() && cl::iequals(at->first, name) ? at : end();
}

header_table::const_iterator header_table::find(std::string_view name) const {
    return const_cast<header_table*>(this)->find(name);
}

std::pair<header_table::iterator, bool> header_table::try_emplace(std::string_view name,
                                                                  std::string_view value) {
    std::size_t at = static_cast<std::size_t>(lower_bound(name) - begin());
    if (at < size_ && cl::iequals(items_[at].first, name)) return {begin() + at, false};
    if (size_ == items_.size()) items_.emplace_back();
    // The first spare moves to its place; the entries after it move up.
    std::rotate(items_.begin() + static_cast<std::ptrdiff_t>(at),
                items_.begin() + static_cast<std::ptrdiff_t>(size_),
                items_.begin() + static_cast<std::ptrdiff_t>(size_ + 1));
    ++size_;
    value_type& item = items_[at];
    item.first.assign(name);
    item.second.assign(value);
    return {begin() + at, true};
}

std::size_t header_table::erase(std::string_view name) {
    const iterator at = find(name);
    if (at == end()) return 0;
    at->first.clear();
    at->second.clear();
    std::rotate(at, at + 1, end());
    --size_;
    return 1;
}

std::size_t header_table::clear() {
    constexpr std::size_t most_spares = 32;
    if (items_.size() > most_spares) items_.resize(most_spares);
    const std::size_t own_room = std::string().capacity();
    std::size_t room = 0;
    for (value_type& item : items_) {
        item.first.clear();
        item.second.clear();
        room += item.first.capacity() + item.second.capacity() - 2 * own_room;
    }
    size_ = 0;
    return room;
}

bool http_request_data::clear_for_reuse(std::size_t room_limit) {
    // Each member is cleared below: one added to the record must be too.
    static_assert(sizeof(http_request_data) == sizeof(win32::systemtime) + 2 * sizeof(uint32_t) +
                                                   sizeof(uint64_t) + sizeof(std::wstring) +
                                                   3 * sizeof(std::string) + sizeof(known_headers) +
                                                   sizeof(unknown_headers),
                  "clear_for_reuse clears every member");
    // One pass clears the texts and adds up their room: a record found too
    // large is dropped anyway, so what it holds then does not matter.
    const std::size_t own_room = std::string().capacity();
    const std::size_t own_wide_room = std::wstring().capacity();
    std::size_t room = (path.capacity() - own_wide_room) * sizeof(wchar_t) + query.capacity() +
                       raw_url.capacity() + method.capacity() - 3 * own_room;
    path.clear();
    query.clear();
    raw_url.clear();
    method.clear();
    room += known_headers.clear();
    room += unknown_headers.clear();
    received = win32::systemtime{};
    flags = 0;
    version = 101;
    request_id = 0;
    return room <= room_limit;
}
