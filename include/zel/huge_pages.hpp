// Large buffers on transparent huge pages. Where the kernel backs memory with huge pages only
// when asked (madvise mode, the common default), every fresh 4 KB page of a buffer of tens of
// megabytes costs a fault of its own, and on virtual machines a fault costs microseconds: an
// arena of millions of nodes then spends more time faulting than building. Buffers that grow
// large (the arena's nodes and lookup, archive bytes) are allocated empty, advised, and only then
// filled, so their pages arrive 2 MB at a time. Where huge pages are off, the advice is ignored.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory_resource>
#include <new>
#include <utility>
#include <vector>

namespace zel::rt {

/// Below this, advice is not worth a system call.
inline constexpr std::size_t huge_buffer_bytes = std::size_t{4} << 20;
/// A transparent huge page.
inline constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

/// `bytes` rounded up to whole huge pages.
constexpr std::size_t round_to_huge_pages(std::size_t bytes) noexcept {
    return (bytes + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
}

/// Asks for huge pages over the whole 2 MB pages inside [data, data + bytes). Inline: the core
/// library advises its own buffers (archive files) without linking the runtime.
inline void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = round_to_huge_pages(begin);
    const std::uintptr_t last = (begin + bytes) & ~(huge_page_bytes - 1);
    // Advice only: a kernel without transparent huge pages refuses it, and nothing changes.
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

/// A mapping of `bytes` rounded up to whole huge pages, starting on a huge-page boundary and
/// advised whole, so it holds nothing but huge pages; bad_alloc where there is none to be had.
/// Given back by `unmap_huge_pages` with the same `bytes`.
inline void* map_huge_pages(std::size_t bytes) {
    const std::size_t size = round_to_huge_pages(bytes);
    // One page more than needed, then the ends trimmed so the mapping starts on a boundary.
    void* raw = ::mmap(nullptr, size + huge_page_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto begin = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t first = round_to_huge_pages(begin);
    if (first > begin) ::munmap(raw, first - begin);
    if (const std::uintptr_t end = begin + size + huge_page_bytes; end > first + size)
        ::munmap(reinterpret_cast<void*>(first + size), end - (first + size));
    void* p = reinterpret_cast<void*>(first);
    (void)::madvise(p, size, MADV_HUGEPAGE);
    return p;
}

inline void unmap_huge_pages(void* p, std::size_t bytes) noexcept { ::munmap(p, round_to_huge_pages(bytes)); }

/// Grows `v`'s capacity to at least `n` elements; a large buffer is advised before the elements
/// move in, so that moving them is the first touch of its pages.
template <class V>
void reserve_huge(V& v, std::size_t n) {
    if (n <= v.capacity()) return;
    const std::size_t bytes = n * sizeof(typename V::value_type);
    if (bytes < huge_buffer_bytes) {
        v.reserve(n);
        return;
    }
    V fresh;
    fresh.reserve(n);
    advise_huge_pages(fresh.data(), bytes);
    fresh.insert(fresh.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
    v.swap(fresh);
}

/// `v` resized to `n` value-initialised elements, on advised pages when large.
template <class V>
void resize_huge(V& v, std::size_t n) {
    reserve_huge(v, n);
    v.resize(n);
}

/// `n` copies of `value`, on advised pages when large.
template <class T>
std::vector<T> huge_vector(std::size_t n, const T& value = T{}) {
    std::vector<T> v;
    reserve_huge(v, n);
    v.assign(n, value);
    return v;
}

/// Chunks for a pool of many small buffers that come and go (per-row lists of millions of rows):
/// a chunk of `huge_buffer_bytes` or more is a mapping of its own, on 2 MB boundaries and
/// advised, so its pages arrive 2 MB at a time; a smaller one comes from the heap. Without it the
/// pool's chunks are ordinary heap memory, faulted in 4 KB at a time.
class HugeChunkResource final : public std::pmr::memory_resource {
private:
    static bool mapped(std::size_t bytes, std::size_t align) noexcept {
        return bytes >= huge_buffer_bytes && align <= huge_page_bytes;
    }

    void* do_allocate(std::size_t bytes, std::size_t align) override {
        if (!mapped(bytes, align)) return std::pmr::new_delete_resource()->allocate(bytes, align);
        return map_huge_pages(bytes);
    }
    void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
        if (!mapped(bytes, align)) return std::pmr::new_delete_resource()->deallocate(p, bytes, align);
        unmap_huge_pages(p, bytes);
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

} // namespace zel::rt
