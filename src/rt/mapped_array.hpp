// An array that grows where it lies. A vector that doubles copies every element into a fresh
// buffer twice the size: for the arena's node table, which reaches gigabytes at millions of
// symbols, every doubling touches all of its pages again, and on virtual machines a fresh page
// costs more than the work that fills it. Past a few megabytes a MappedArray lives in a mapping
// of its own, advised for huge pages, and grows by remapping: the kernel moves page tables, no
// element is copied, and each page is touched once, by the element written into it.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "zel/huge_pages.hpp"

namespace zel::rt {

/// A vector's append-and-index subset for trivially copyable elements. Small arrays live on the
/// heap; from `huge_buffer_bytes` on, in a mapping of their own. An array may also adopt a
/// vector's buffer whole (no copy), which it leaves only when it has to grow.
template <class T>
    requires std::is_trivially_copyable_v<T>
class MappedArray {
public:
    MappedArray() = default;
    /// Takes `v`'s buffer as it is; the first element appended moves the elements out of it.
    explicit MappedArray(std::vector<T>&& v) noexcept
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
        case Storage::adopted: std::vector<T>().swap(adopted_); break;
        case Storage::heap: std::free(static_cast<void*>(data_)); break;
        case Storage::mapped: unmap_huge_pages(data_, mapped_bytes()); break;
        }
        storage_ = Storage::adopted;
        data_ = nullptr;
        capacity_ = 0;
    }

    std::vector<T> adopted_;
    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    Storage storage_ = Storage::adopted;  ///< with an empty vector: no storage at all
};

} // namespace zel::rt
