#include "server/http_request.h"
#include "server/req_info.h"

#include "core/text.h"

#include <algorithm>
#include <array>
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

std::size_t header_table::lower_bound(std::string_view name) const {
    const auto first = order_.begin();
    return static_cast<std::size_t>(
        std::lower_bound(
            first, first + static_cast<std::ptrdiff_t>(size_), name,
            [this](uint32_t i, std::string_view n) { return string_iless{}(items_[i].first, n); }) -
        first);
}

header_table::iterator header_table::find(std::string_view name) {
    if (!(names_ & name_bit(name))) return end();
    const std::size_t at = lower_bound(name);
    if (at < size_ && cl::iequals(items_[order_[at]].first, name))
        return {order_.data() + at, items_.data()};
    return end();
}

header_table::const_iterator header_table::find(std::string_view name) const {
    const iterator at = const_cast<header_table*>(this)->find(name);
    return {at.at_, items_.data()};
}

std::pair<header_table::iterator, bool> header_table::try_emplace(std::string_view name,
                                                                  std::string_view value) {
    const std::size_t at = lower_bound(name);
    if (at < size_ && cl::iequals(items_[order_[at]].first, name))
        return {{order_.data() + at, items_.data()}, false};
    if (size_ == items_.size()) {
        items_.emplace_back();
        order_.push_back(0);
    }
    // The first spare takes the entry; only the order's indexes move.
    names_ |= name_bit(name);
    value_type& item = items_[size_];
    item.first.assign(name);
    item.second.assign(value);
    std::copy_backward(order_.begin() + static_cast<std::ptrdiff_t>(at),
                       order_.begin() + static_cast<std::ptrdiff_t>(size_),
                       order_.begin() + static_cast<std::ptrdiff_t>(size_ + 1));
    order_[at] = static_cast<uint32_t>(size_);
    ++size_;
    return {{order_.data() + at, items_.data()}, true};
}

void header_table::fill(const std::vector<std::pair<std::string, std::string>>& fields) {
    const auto join = [](std::string& to, std::string_view value) {
        if (value.empty()) return;
        if (!to.empty()) to += ", ";
        to += value;
    };
    // A browser's dozen fields are looked for among those written and
    // ordered once at the end, which takes fewer comparisons of names than
    // placing each in the order as it comes. A longer head is placed
    // field by field: its look-ups stay logarithmic.
    constexpr std::size_t linear_most = 16;
    if (size_ != 0 || fields.size() > linear_most) {
        for (const auto& [name, value] : fields) {
            auto [at, fresh] = try_emplace(name, value);
            if (!fresh) join(at->second, value);
        }
        return;
    }
    // A name's first sixteen bytes, folded, in two words: equal words and
    // lengths make equal names that short, and they order most names (a
    // browser's "Sec-Fetch-Dest" and "Sec-Fetch-Mode" differ within them)
    // without a comparison of the names themselves.
    struct name_key {
        uint64_t head, next;
        bool operator==(const name_key&) const = default;
    };
    const auto key_of = [](std::string_view name) {
        return name_key{cl::folded_word(name, 0), cl::folded_word(name, 8)};
    };
    std::array<name_key, linear_most> keys;
    for (const auto& [name, value] : fields) {
        const name_key key = key_of(name);
        std::size_t i = 0;
        while (i < size_ && !(keys[i] == key && items_[i].first.size() == name.size() &&
                              (name.size() <= 16 || cl::iequals(items_[i].first, name))))
            ++i;
        if (i < size_) {
            join(items_[i].second, value);
            continue;
        }
        if (size_ == items_.size()) {
            items_.emplace_back();
            order_.push_back(0);
        }
        names_ |= name_bit(name);
        items_[size_].first.assign(name);
        items_[size_].second.assign(value);
        keys[size_] = key;
        order_[size_] = static_cast<uint32_t>(size_);
        ++size_;
    }
    const auto before = [&](uint32_t a, uint32_t b) {
        if (keys[a].head != keys[b].head) return keys[a].head < keys[b].head;
        if (keys[a].next != keys[b].next) return keys[a].next < keys[b].next;
        return string_iless{}(items_[a].first, items_[b].first);
    };
    // Names are distinct by now: a plain insertion sort of a dozen.
    for (std::size_t k = 1; k < size_; ++k) {
        const uint32_t at = order_[k];
        std::size_t j = k;
        for (; j > 0 && before(at, order_[j - 1]); --j)
            order_[j] = order_[j - 1];
        order_[j] = at;
    }
}

std::size_t header_table::erase(std::string_view name) {
    const iterator found = find(name);
    if (found == end()) return 0;
    const auto at = static_cast<std::size_t>(found.at_ - order_.data());
    const uint32_t gone = order_[at];
    const auto last = static_cast<uint32_t>(size_ - 1);
    // The last entry written takes the place of the one that goes, which
    // becomes the first spare.
    if (gone != last) {
        std::swap(items_[gone], items_[last]);
        *std::find(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(size_), last) =
            gone;
    }
    items_[last].first.clear();
    items_[last].second.clear();
    std::copy(order_.begin() + static_cast<std::ptrdiff_t>(at + 1),
              order_.begin() + static_cast<std::ptrdiff_t>(size_),
              order_.begin() + static_cast<std::ptrdiff_t>(at));
    --size_;
    return 1;
}

std::size_t header_table::clear() {
    constexpr std::size_t most_spares = 32;
    if (items_.size() > most_spares) {
        items_.resize(most_spares);
        order_.resize(most_spares);
    }
    const std::size_t own_room = std::string().capacity();
    std::size_t room = 0;
    for (value_type& item : items_) {
        item.first.clear();
        item.second.clear();
        room += item.first.capacity() + item.second.capacity() - 2 * own_room;
    }
    size_ = 0;
    names_ = 0;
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
