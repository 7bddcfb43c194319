// Where large buffers live. Every buffer that can grow to tens of megabytes (the arena's tables,
// plans' nodes and steps, programs, colourings, archive bytes) takes its memory here, so the
// rules for such memory are kept in one place instead of at each buffer:
//
// - Huge pages. Where the kernel backs memory with huge pages only when asked (madvise mode, the
//   common default), every fresh 4 KB page of a buffer of tens of megabytes costs a fault of its
//   own, and on virtual machines a fault costs microseconds: an arena of millions of nodes then
//   spends more time faulting than building. A block of `huge_buffer_bytes` or more is a mapping
//   of its own, on 2 MB boundaries and advised before anything is written into it, so its pages
//   arrive 2 MB at a time. Where huge pages are off, the advice is ignored.
// - BigVector: a std::vector whose allocator does the above, so every growth is advised before
//   its elements move in, with nothing said where the vector is used.
// - assign_ahead: a vector sized exactly for what fills it, its pages faulted in by a second
//   thread ahead of the filler (zel/prefault.hpp), and the guard that keeps the buffer in place
//   while that thread runs.
// - MappedArray: an array that grows in place by remapping, for the arena's tables.
// - BigChunkResource: chunks for pools of many small buffers.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory_resource>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "zel/invariant.hpp"
#include "zel/prefault.hpp"

namespace zel::rt {

/// Below this, a block is not worth a mapping and advice of its own.
inline constexpr std::size_t huge_buffer_bytes = std::size_t{4} << 20;
/// A transparent huge page.
inline constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

/// `bytes` rounded up to whole huge pages.
constexpr std::size_t round_to_huge_pages(std::size_t bytes) noexcept {
    return (bytes + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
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

/// Asks for huge pages over the whole 2 MB pages inside [data, data + bytes): for memory that is
/// not a mapping of our own.
inline void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = round_to_huge_pages(begin);
    const std::uintptr_t last = (begin + bytes) & ~(huge_page_bytes - 1);
    // Advice only: a kernel without transparent huge pages refuses it, and nothing changes.
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

/// Whether a block of `bytes` aligned to `align` is a mapping of its own.
constexpr bool mapped_block(std::size_t bytes, std::size_t align) noexcept {
    return bytes >= huge_buffer_bytes && align <= huge_page_bytes;
}

/// A block of `bytes` aligned to `align`: from `huge_buffer_bytes` on, a mapping advised for huge
/// pages; below, from the heap. Given back by `big_deallocate` with the same `bytes` and `align`.
inline void* big_allocate(std::size_t bytes, std::size_t align) {
    if (mapped_block(bytes, align)) return map_huge_pages(bytes);
    if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(bytes, std::align_val_t{align});
    return ::operator new(bytes);
}

inline void big_deallocate(void* p, std::size_t bytes, std::size_t align) noexcept {
    if (mapped_block(bytes, align)) return unmap_huge_pages(p, bytes);
    if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator delete(p, bytes, std::align_val_t{align});
    ::operator delete(p, bytes);
}

/// The allocator of `BigVector`. Stateless: any two are equal, so vectors swap and move their
/// buffers as with std::allocator.
template <class T>
struct BigAllocator {
    using value_type = T;

    BigAllocator() noexcept = default;
    template <class U>
    constexpr BigAllocator(const BigAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(big_allocate(n * sizeof(T), alignof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { big_deallocate(p, n * sizeof(T), alignof(T)); }

    template <class U>
    friend constexpr bool operator==(const BigAllocator&, const BigAllocator<U>&) noexcept {
        return true;
    }
};

/// A vector for buffers that may grow large: every buffer it takes of `huge_buffer_bytes` or more
/// is advised for huge pages before its elements move in.
template <class T>
using BigVector = std::vector<T, BigAllocator<T>>;

/// Equal where the elements are: where a buffer lives is not part of its value.
template <class T>
bool operator==(const BigVector<T>& a, const std::vector<T>& b) {
    return std::ranges::equal(a, b);
}

/// A vector being filled with exactly the number of elements it was given to `assign_ahead`,
/// while a second thread faults in its pages ahead of the filler. The vector is filled through
/// the guard, which refuses (an invariant, in every build) an element past that number: one
/// more would move the buffer under the thread. The thread is stopped when the guard goes, so
/// the guard must go before the vector is moved or destroyed (a local beside the filling loop).
template <class T>
class Ahead {
public:
    Ahead(BigVector<T>& v, std::size_t n) : v_(v), n_(n), prefault_(start(v, n)) {}
    Ahead(const Ahead&) = delete;
    Ahead& operator=(const Ahead&) = delete;

    void push_back(const T& value) {
        room();
        v_.push_back(value);
    }
    void push_back(T&& value) {
        room();
        v_.push_back(std::move(value));
    }
    template <class... Args>
    T& emplace_back(Args&&... args) {
        room();
        return v_.emplace_back(std::forward<Args>(args)...);
    }

private:
    /// Empties `v`, sizes its buffer for exactly `n` elements and starts the faults.
    static Prefault start(BigVector<T>& v, std::size_t n) {
        v.clear();
        if (v.capacity() > n) BigVector<T>().swap(v);  // a larger buffer would be faulted in part
        v.reserve(n);
        return Prefault(v.data(), n * sizeof(T));
    }
    void room() const { ZEL_ASSERT(v_.size() < n_); }

    BigVector<T>& v_;
    std::size_t n_;
    Prefault prefault_;
};

/// Empties `v` and sizes it for exactly `n` elements, to be appended through the guard returned,
/// whose thread faults the buffer's pages in beside the filler (below `prefault_bytes` it takes
/// none). For a buffer filled with exactly `n` elements, and slowly (each element worked out), so
/// that the faults of its fresh pages overlap the work.
template <class T>
[[nodiscard]] Ahead<T> assign_ahead(BigVector<T>& v, std::size_t n) {
    return Ahead<T>(v, n);
}

/// A plain std::vector's capacity grown to at least `n` elements, its buffer advised before the
/// elements move in: only for vectors whose type is not ours to choose (the plan's operand rows,
/// which Boost's graph keeps); every other large buffer is a `BigVector`.
template <class T>
void reserve_advised(std::vector<T>& v, std::size_t n) {
    if (n <= v.capacity()) return;
    if (n * sizeof(T) < huge_buffer_bytes) return v.reserve(n);
    std::vector<T> fresh;
    fresh.reserve(n);
    advise_huge_pages(fresh.data(), n * sizeof(T));
    fresh.insert(fresh.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
    v.swap(fresh);
}

/// Chunks for a pool of many small buffers that come and go (per-row lists of millions of rows):
/// each chunk is a `big_allocate` block, so a chunk of `huge_buffer_bytes` or more arrives 2 MB
/// a fault. Without it the pool's chunks are ordinary heap memory, faulted in 4 KB at a time.
class BigChunkResource final : public std::pmr::memory_resource {
private:
    void* do_allocate(std::size_t bytes, std::size_t align) override { return big_allocate(bytes, align); }
    void do_deallocate(void* p, std::size_t bytes, std::size_t align) override { big_deallocate(p, bytes, align); }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

// An array that grows where it lies. A vector that doubles copies every element into a fresh
// buffer twice the size: for the arena's node table, which reaches gigabytes at millions of
// symbols, every doubling touches all of its pages again, and on virtual machines a fresh page
// costs more than the work that fills it. Past a few megabytes a MappedArray lives in a mapping
// of its own, advised for huge pages, and grows by remapping: the kernel moves page tables, no
// element is copied, and each page is touched once, by the element written into it.
/// A vector's append-and-index subset for trivially copyable elements. Small arrays live on the
/// heap; from `huge_buffer_bytes` on, in a mapping of their own. An array may also adopt a
/// vector's buffer whole (no copy), which it leaves only when it has to grow.
template <class T>
    requires std::is_trivially_copyable_v<T>
class MappedArray {
public:
    MappedArray() = default;
    /// Takes `v`'s buffer as it is; the first element appended moves the elements out of it.
    explicit MappedArray(BigVector<T>&& v) noexcept
        : adopted_(std::move(v)), data_(adopted_.data()), size_(adopted_.size()), capacity_(adopted_.size()) {}
    MappedArray(const MappedArray& other) : MappedArray() { *this = other; }
    MappedArray(MappedArray&& other) noexcept { swap(other); }
    MappedArray& operator=(const MappedArray& other) {
        if (this != &other) {
            MappedArray copy;
            copy.reserve(other.size_);
            if (other.size_) std::memcpy(static_cast<void*>(copy.data_), other.data_, other.size_ * sizeof(T));
            copy.size_ = other.size_;
            swap(copy);
        }
        return *this;
    }
    MappedArray& operator=(MappedArray&& other) noexcept {
        MappedArray gone(std::move(other));
        swap(gone);
        return *this;
    }
    ~MappedArray() { release(); }

    void swap(MappedArray& other) noexcept {
        adopted_.swap(other.adopted_);
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        std::swap(storage_, other.storage_);
    }

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }
    operator std::span<const T>() const noexcept { return {data_, size_}; }

    /// Appends `value`, doubling the capacity when full.
    void push_back(const T& value) {
        if (size_ == capacity_) reserve(std::max<std::size_t>(64, 2 * capacity_));
        data_[size_++] = value;
    }

    /// Grows the capacity to at least `n` elements, in place where the array is mapped.
    void reserve(std::size_t n) {
        if (n <= capacity_) return;
        if (n > std::size_t(-1) / 2 / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < huge_buffer_bytes) return move_to_heap(n);
        const std::size_t mapped = round_to_huge_pages(bytes);
        void* p = MAP_FAILED;
        if (storage_ == Storage::mapped) {
            p = ::mremap(data_, mapped_bytes(), mapped, MREMAP_MAYMOVE);
            // The grown part carries the mapping's advice; advising again costs one call.
            if (p != MAP_FAILED) advise(p, mapped);
        }
        if (p == MAP_FAILED) {
            // The first mapping, or one the kernel would not remap: a new one, and a copy. It is
            // advised before the elements move in, so that moving them is the first touch.
            p = map_huge_pages(mapped);
            if (size_) std::memcpy(p, static_cast<const void*>(data_), size_ * sizeof(T));
            release();
            storage_ = Storage::mapped;
        }
        data_ = static_cast<T*>(p);
        capacity_ = mapped / sizeof(T);
    }

    /// `n` elements: new ones are `value`, and a shorter array keeps its capacity.
    void resize(std::size_t n, const T& value = T{}) {
        reserve(n);
        std::fill(data_ + std::min(size_, n), data_ + n, value);
        size_ = n;
    }
    /// `n` copies of `value`.
    void assign(std::size_t n, const T& value) {
        size_ = 0;
        resize(n, value);
    }

private:
    enum class Storage : unsigned char { adopted, heap, mapped };

    std::size_t mapped_bytes() const noexcept { return round_to_huge_pages(capacity_ * sizeof(T)); }

    /// Advice over the whole mapping, never a part of it: advice on a part splits the mapping in
    /// the kernel's books, and a split mapping can no longer be remapped as one.
    static void advise(void* p, std::size_t bytes) noexcept { (void)::madvise(p, bytes, MADV_HUGEPAGE); }

    void move_to_heap(std::size_t n) {
        if (storage_ == Storage::heap) {
            void* p = std::realloc(static_cast<void*>(data_), n * sizeof(T));
            if (!p) throw std::bad_alloc();
            data_ = static_cast<T*>(p);
        } else {
            // Only adopted or empty storage is smaller than a mapping.
            void* p = std::malloc(n * sizeof(T));
            if (!p) throw std::bad_alloc();
            if (size_) std::memcpy(p, static_cast<const void*>(data_), size_ * sizeof(T));
            release();
            data_ = static_cast<T*>(p);
            storage_ = Storage::heap;
        }
        capacity_ = n;
    }

    /// Frees the storage; the array keeps its size, for the caller to reset or refill.
    void release() noexcept {
        switch (storage_) {
        case Storage::adopted: BigVector<T>().swap(adopted_); break;
        case Storage::heap: std::free(static_cast<void*>(data_)); break;
        case Storage::mapped: unmap_huge_pages(data_, mapped_bytes()); break;
        }
        storage_ = Storage::adopted;
        data_ = nullptr;
        capacity_ = 0;
    }

    BigVector<T> adopted_;
    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    Storage storage_ = Storage::adopted;  ///< with an empty vector: no storage at all
};

} // namespace zel::rt
