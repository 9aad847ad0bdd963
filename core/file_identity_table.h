#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace cl {

// A file by its device and inode, as the memos of listings key what they keep.
using file_identity = std::pair<uint64_t, uint64_t>;

// What the memos of listings keep per file, bounded: when full it starts
// anew. The values lie one after another in the order they were kept, and
// the slots that find them hold only their positions: a listing read again
// looks its members up in the order it kept them, so it walks the values
// front to back instead of jumping through the heap per member.
template <class V> class file_identity_table {
  public:
    explicit file_identity_table(std::size_t limit) : limit_(limit < 1 ? 1 : limit) {}

    const V* find(const file_identity& key) const {
        const std::size_t at = position(key);
        return at == none ? nullptr : &entries_[at].second;
    }

    // The value kept for the key, made (default) when there was none.
    V& put(const file_identity& key) {
        if (const std::size_t at = position(key); at != none) return entries_[at].second;
        if (entries_.size() >= limit_) clear();
        // At most half the slots in use: a miss ends at an empty slot soon.
        if ((entries_.size() + 1) * 2 > slots_.size()) grow();
        std::size_t i = first_slot(key);
        while (slots_[i] != 0)
            i = (i + 1) & (slots_.size() - 1);
        entries_.emplace_back(key, V{});
        slots_[i] = static_cast<uint32_t>(entries_.size());
        return entries_.back().second;
    }

    std::size_t size() const { return entries_.size(); }

    // Starts loading the slot a look-up of the key begins at, so that a
    // listing can ask for a member's slot while the system call for the
    // next one runs: the slots of a large folder are mostly out of the cache
    // by the time a member's answer is written. Needs no lock: it reads only
    // where the slots lie as the last growth left them, and a prefetch of
    // memory given back meanwhile does no harm and changes nothing.
    void prefetch(const file_identity& key) const {
        const uint32_t* slots = published_slots_.load(std::memory_order_relaxed);
        const unsigned bits = published_bits_.load(std::memory_order_relaxed);
        if (slots && bits) __builtin_prefetch(slots + slot_of(key, bits));
    }

    void clear() {
        entries_.clear();
        std::fill(slots_.begin(), slots_.end(), 0u);
    }

  private:
    static constexpr std::size_t none = ~std::size_t(0);

    // Where the key's value lies among the entries; none when it is not kept.
    std::size_t position(const file_identity& key) const {
        if (entries_.empty()) return none;
        for (std::size_t i = first_slot(key);; i = (i + 1) & (slots_.size() - 1)) {
            const uint32_t at = slots_[i];
            if (at == 0) return none;
            if (entries_[at - 1].first == key) return at - 1;
        }
    }

    std::size_t first_slot(const file_identity& key) const { return slot_of(key, bits_); }

    static std::size_t slot_of(const file_identity& key, unsigned bits) {
        // The high bits of a product mix even neighbouring inodes apart.
        const uint64_t h = key.second * 0x9e3779b97f4a7c15ull ^ key.first * 0xc2b2ae3d27d4eb4full;
        return static_cast<std::size_t>((h * 0x9e3779b97f4a7c15ull) >> (64 - bits));
    }

    void grow() {
        bits_ = slots_.empty() ? 6 : bits_ + 1;
        slots_.assign(std::size_t(1) << bits_, 0u);
        for (std::size_t e = 0; e < entries_.size(); ++e) {
            std::size_t i = first_slot(entries_[e].first);
            while (slots_[i] != 0)
                i = (i + 1) & (slots_.size() - 1);
            slots_[i] = static_cast<uint32_t>(e + 1);
        }
        published_bits_.store(bits_, std::memory_order_relaxed);
        published_slots_.store(slots_.data(), std::memory_order_relaxed);
    }

    std::size_t limit_;
    unsigned bits_ = 0;
    std::vector<std::pair<file_identity, V>> entries_;
    std::vector<uint32_t> slots_; // an entry's position + 1; 0 is empty
    // Where the slots lie and their count's bits, for prefetch.
    std::atomic<const uint32_t*> published_slots_{nullptr};
    std::atomic<unsigned> published_bits_{0};
};

} // namespace cl
