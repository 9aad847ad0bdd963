// Room for objects of one size, side by side in regions of 2 MiB that the
// kernel may back with large pages. An event loop with hundreds of
// connections touches a few lines of each one per request; on pages of
// 4 KiB every connection is pages of its own, more than the processor's
// address cache holds, and each request pays a walk of the page tables.
#pragma once
#include <cstddef>
#include <mutex>
#include <vector>

namespace khttp {

class slab {
  public:
    static constexpr std::size_t region_size = 2 * 1024 * 1024;
    // Slots of size bytes (rounded up to a cache line). Each region holds
    // region_size / slot; a larger size gets ordinary heap blocks.
    explicit slab(std::size_t size);
    ~slab();
    slab(const slab&) = delete;
    slab& operator=(const slab&) = delete;

    // Room for size bytes, aligned to 64: a slot when size fits one, else a
    // block of the heap. Throws std::bad_alloc when neither can be had.
    void* take(std::size_t size);
    // Gives back what take(size) gave. A slot goes to the next take.
    void give(void* p, std::size_t size) noexcept;
    std::size_t slot_size() const { return slot_; }
    std::size_t regions() const;

  private:
    const std::size_t slot_;
    mutable std::mutex m_;
    struct free_slot {
        free_slot* next;
    };
    free_slot* free_ = nullptr;
    char* next_ = nullptr; // the first slot never taken in the newest region
    char* end_ = nullptr;
    std::vector<void*> regions_;
};

// For std::allocate_shared: the object and its counts in a slot of s.
template <class T> struct slab_allocator {
    using value_type = T;
    explicit slab_allocator(slab& s) noexcept : s(&s) {}
    template <class U> slab_allocator(const slab_allocator<U>& o) noexcept : s(o.s) {}
    T* allocate(std::size_t n) { return static_cast<T*>(s->take(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { s->give(p, n * sizeof(T)); }
    template <class U> bool operator==(const slab_allocator<U>& o) const noexcept {
        return s == o.s;
    }
    slab* s;
};

} // namespace khttp
