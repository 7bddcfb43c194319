// The interpreter's per-thread scratch: tapes, gathered inputs, lane buffers and the work lists
// of the incremental sweep. Buffers only grow and are reused for the life of the thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel::rt {
struct Instr;
}

namespace zel::rt::detail {

/// A 64-byte aligned array of T that only grows. Contents are not kept across growth: every
/// user fills what it reads after reserving.
template <class T>
class GrowBuffer {
public:
    GrowBuffer() = default;
    GrowBuffer(const GrowBuffer&) = delete;
    GrowBuffer& operator=(const GrowBuffer&) = delete;
    ~GrowBuffer();

    /// At least `n` entries; allocates only when `n` exceeds every earlier request.
    T* reserve(std::size_t n) {
        if (n > capacity_) [[unlikely]] grow(n);
        return data_;
    }
    T* data() noexcept { return data_; }
    std::size_t capacity() const noexcept { return capacity_; }

private:
    [[gnu::cold, gnu::noinline]] void grow(std::size_t n);

    T* data_ = nullptr;
    std::size_t capacity_ = 0;
};

extern template class GrowBuffer<double>;
extern template class GrowBuffer<std::uint64_t>;
extern template class GrowBuffer<std::uint32_t>;
extern template class GrowBuffer<const double*>;
extern template class GrowBuffer<Instr>;

/// Everything the sweeps of one thread reuse. Only the owning thread touches it.
struct Scratch {
    GrowBuffer<double> point;        ///< gathered inputs of one point
    GrowBuffer<double> tape;         ///< scalar tape, one double per plan node (or program slot)
    GrowBuffer<double> lane_inputs;  ///< 8 doubles per input
    GrowBuffer<double> lane_tape;    ///< 8 doubles per plan node (or program slot)
    GrowBuffer<const double*> lane_columns;  ///< input columns of a padded last pass
    GrowBuffer<std::uint64_t> dirty; ///< incremental sweep: bit per step
    GrowBuffer<std::uint32_t> stack; ///< incremental sweep: steps still to visit
    GrowBuffer<std::uint32_t> changed;  ///< positions of inputs that differ from the stored point
    GrowBuffer<double> arena_tape;   ///< whole-arena tape of the Hessian sweep
    GrowBuffer<double> compare;      ///< dispatch's copy of the current point
    GrowBuffer<const double*> point_columns;  ///< one point's inputs as columns of one value
    GrowBuffer<Instr> instructions;  ///< incremental sweep: the instructions to re-run
};

/// The calling thread's scratch.
Scratch& scratch() noexcept;

} // namespace zel::rt::detail
