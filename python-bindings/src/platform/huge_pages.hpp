// Allocation for large buffers that are read end to end over and over (the embedding index is scanned in
// full by every query).
//
// With 4 KB pages such a scan misses the TLB every 4 KB and runs at about 60 per cent of the rate the memory
// delivers; transparent huge pages remove nearly all of those misses. Most systems grant huge pages only
// where asked (the "madvise" setting), so buffers of at least kHugePagesFrom bytes start on a 2 MB boundary
// and their whole 2 MB stretches are marked before anything is written to them. The buffer is no larger for
// it: only the stretch that is asked for is ever touched, and a partial 2 MB stretch at the end keeps small
// pages. Where the system refuses, the hint is ignored and the buffer works as any other.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace ombrix::platform {

inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;
// Below this the second-level TLB already maps the whole buffer with small pages.
inline constexpr std::size_t kHugePagesFrom = std::size_t{4} << 20;

template <class T>
struct HugePageAllocator {
    using value_type = T;

    HugePageAllocator() noexcept = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kHugePagesFrom) return std::allocator<T>().allocate(n);
        void* p = nullptr;
        if (posix_memalign(&p, kHugePageSize, bytes) != 0) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        madvise(p, bytes & ~(kHugePageSize - 1), MADV_HUGEPAGE);
#endif
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < kHugePagesFrom)
            std::allocator<T>().deallocate(p, n);
        else
            std::free(p);
    }

    template <class U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace ombrix::platform
