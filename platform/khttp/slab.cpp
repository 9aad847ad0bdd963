#include "platform/khttp/slab.h"

#include <cstdint>
#include <new>
#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#define TQ_SLAB_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TQ_SLAB_ASAN 1
#endif
#endif

// Under the address sanitizer a slot given back is poisoned until taken
// again, and the regions are searched for pointers like the heap: what a
// connection holds is not taken for a leak.
#if defined(TQ_SLAB_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define TQ_SLAB_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TQ_SLAB_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#define TQ_SLAB_ROOT(p, n) __lsan_register_root_region(p, n)
#define TQ_SLAB_UNROOT(p, n) __lsan_unregister_root_region(p, n)
#else
#define TQ_SLAB_POISON(p, n) ((void)(p), (void)(n))
#define TQ_SLAB_UNPOISON(p, n) ((void)(p), (void)(n))
#define TQ_SLAB_ROOT(p, n) ((void)(p), (void)(n))
#define TQ_SLAB_UNROOT(p, n) ((void)(p), (void)(n))
#endif

namespace khttp {

namespace {

constexpr std::size_t line = 64;

// A region on a boundary of its size, so that the kernel can give it one
// large page: twice the room is mapped and the ends beyond it unmapped.
void* map_region() {
    const std::size_t size = slab::region_size;
    void* p = ::mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (start + size - 1) & ~(size - 1);
    if (aligned > start) ::munmap(p, aligned - start);
    if (const std::uintptr_t tail = start + 2 * size - (aligned + size); tail > 0)
        ::munmap(reinterpret_cast<void*>(aligned + size), tail);
    // Only a hint: without large pages the region works the same.
    ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

} // namespace

slab::slab(std::size_t size) : slot_((size + line - 1) / line * line) {}

slab::~slab() {
    for (void* r : regions_) {
        TQ_SLAB_UNROOT(r, region_size);
        ::munmap(r, region_size);
    }
}

std::size_t slab::regions() const {
    std::lock_guard<std::mutex> g(m_);
    return regions_.size();
}

void* slab::take(std::size_t size) {
    if (size > slot_ || slot_ > region_size) return ::operator new (size, std::align_val_t{line});
    std::lock_guard<std::mutex> g(m_);
    void* p = nullptr;
    if (free_ != nullptr) {
        p = free_;
        TQ_SLAB_UNPOISON(p, sizeof(free_slot));
        free_ = free_->next;
    } else {
        if (next_ == nullptr || static_cast<std::size_t>(end_ - next_) < slot_) {
            void* r = map_region();
            if (r == nullptr) throw std::bad_alloc();
            regions_.push_back(r);
            TQ_SLAB_ROOT(r, region_size);
            next_ = static_cast<char*>(r);
            end_ = next_ + region_size;
            TQ_SLAB_POISON(next_, region_size);
        }
        p = next_;
        next_ += slot_;
    }
    TQ_SLAB_UNPOISON(p, slot_);
    return p;
}

void slab::give(void* p, std::size_t size) noexcept {
    if (p == nullptr) return;
    if (size > slot_ || slot_ > region_size) {
        ::operator delete (p, std::align_val_t{line});
        return;
    }
    std::lock_guard<std::mutex> g(m_);
    TQ_SLAB_POISON(p, slot_);
    TQ_SLAB_UNPOISON(p, sizeof(free_slot));
    auto* s = static_cast<free_slot*>(p);
    s->next = free_;
    free_ = s;
    TQ_SLAB_POISON(p, sizeof(free_slot));
}

} // namespace khttp
