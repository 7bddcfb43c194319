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
#include <utility>

namespace zel::rt {

/// Below this, advice is not worth a system call.
inline constexpr std::size_t huge_buffer_bytes = std::size_t{4} << 20;

/// Asks for huge pages over the whole 2 MB pages inside [data, data + bytes). Inline: the core
/// library advises its own buffers (archive files) without linking the runtime.
inline void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
    constexpr std::uintptr_t page = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + bytes) & ~(page - 1);
    // Advice only: a kernel without transparent huge pages refuses it, and nothing changes.
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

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

/// `v` holding `n` copies of `value`, on advised pages when large.
template <class V>
void assign_huge(V& v, std::size_t n, const typename V::value_type& value) {
    V fresh;
    reserve_huge(fresh, n);
    fresh.assign(n, value);
    v.swap(fresh);
}

} // namespace zel::rt
