// The interpreter's per-thread scratch: growth of its buffers and the thread-local instance.
// Kept apart from the sweeps so that no allocation code sits in the hot loops.
#include "rt/interpreter/scratch.hpp"

#include "rt/interpreter/program.hpp"
#include "zel/big_memory.hpp"

#include <algorithm>
#include <new>

namespace zel::rt::detail {

namespace {
constexpr std::size_t scratch_align = 64;
}

template <class T>
GrowBuffer<T>::~GrowBuffer() {
    big_deallocate(data_, capacity_ * sizeof(T), scratch_align);
}

template <class T>
void GrowBuffer<T>::grow(std::size_t n) {
    // Geometric growth, so a thread that meets ever larger plans reallocates rarely.
    std::size_t next = std::max(n, capacity_ * 2);
    // A tape of tens of megabytes arrives 2 MB a fault instead of 4 KB (nothing is in it yet).
    T* fresh = static_cast<T*>(big_allocate(next * sizeof(T), scratch_align));
    big_deallocate(data_, capacity_ * sizeof(T), scratch_align);
    data_ = fresh;
    capacity_ = next;
}

template class GrowBuffer<double>;
template class GrowBuffer<std::uint64_t>;
template class GrowBuffer<std::uint32_t>;
template class GrowBuffer<const double*>;
template class GrowBuffer<Instr>;

Scratch& scratch() noexcept {
    thread_local Scratch instance;
    return instance;
}

} // namespace zel::rt::detail
