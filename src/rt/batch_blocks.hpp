// Blocks of a large batch: dispatch runs a batch of many points as consecutive blocks, each a
// few milliseconds of work, and between two blocks gives the equation type a moment to stop the
// batch (the module takes the interpreter lock back there to run Python's signal handlers, so
// Ctrl-C does not wait for the whole batch). This file sizes the blocks and re-points the
// columns at each one; the loop itself is in dispatch (dispatch.hpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/container/small_vector.hpp>

#include "rt/columns.hpp"
#include "zel/worker_pool.hpp"

namespace zel::rt {

/// Every block starts at a multiple of this many points, a multiple of the interpreter's 8
/// lanes and of any kernel's vector width up to 64. Each point then runs in the same kind of
/// pass as in one unblocked run (a full vector pass, or the one short pass at the very end),
/// so blocked results are bit for bit the unblocked ones even where a kernel's short pass
/// rounds differently from its vector body.
inline constexpr std::uint64_t block_alignment = 64;

/// Points per block for a plan of `steps` steps, a multiple of `block_alignment`; `native` for
/// a compiled kernel. A block aims at 1-5 ms of work:
///  1. The interpreter's 8-lane sweep costs about 1 ns per point and step for arithmetic and
///     5-20 ns for the transcendental functions, so 2^18 point-steps make 0.3-1 ms of
///     arithmetic and 1-5 ms for the usual mixes. Between blocks the module re-takes the
///     interpreter lock for about a microsecond: well under 1% of a block.
///  2. A compiled kernel runs the same steps several times faster; it gets 8 times the
///     interpreter's budget, to be measured again once kernels run.
///  3. A plan longer than the budget still gets one aligned block, whatever it costs.
constexpr std::uint64_t block_points(std::size_t steps, bool native) noexcept {
    const std::uint64_t budget = native ? std::uint64_t{1} << 21 : std::uint64_t{1} << 18;
    const std::uint64_t points = budget / std::max<std::uint64_t>(steps, 1);
    return std::max(block_alignment, points / block_alignment * block_alignment);
}

/// Whether `points` run in blocks of `block` points: only when at least one full block and a
/// remainder of `block_alignment` points would be left, so a batch that fits in one block (every
/// single point and small batch) runs exactly as before, and a last block is never shorter
/// than `block_alignment`.
constexpr bool runs_in_blocks(std::uint64_t points, std::uint64_t block) noexcept {
    return points >= block + block_alignment;
}

/// The caller's column addresses, copied once per batch and advanced to the block being run.
/// Holds up to 64 input and 64 output addresses inline.
class BlockColumns {
public:
    BlockColumns(std::span<const double* const> inputs, const OutputColumns& out)
        : inputs_(inputs), out_(out), in_(inputs.begin(), inputs.end()) {
        for (const std::span<double* const>& group : {out.values, out.first, out.second})
            out_cols_.insert(out_cols_.end(), group.begin(), group.end());
    }

    /// Points every column at point `first` of the caller's columns.
    void seek(std::uint64_t first) noexcept {
        for (std::size_t j = 0; j < in_.size(); ++j) in_[j] = inputs_[j] + first;
        std::size_t k = 0;
        for (const std::span<double* const>& group : {out_.values, out_.first, out_.second})
            for (double* column : group) out_cols_[k++] = column + first;
    }

    std::span<const double* const> inputs() const noexcept { return {in_.data(), in_.size()}; }

    OutputColumns out() const noexcept {
        const std::size_t nv = out_.values.size(), nf = out_.first.size(), ns = out_.second.size();
        double* const* base = out_cols_.data();
        return {{base, nv}, {base + nv, nf}, {base + nv + nf, ns}};
    }

private:
    std::span<const double* const> inputs_;
    OutputColumns out_;
    boost::container::small_vector<const double*, 64> in_;
    boost::container::small_vector<double*, 64> out_cols_;
};

/// The number of full blocks a blocked run of `points` makes before its last block (which
/// holds the rest, between `block_alignment` and `block + block_alignment` points).
constexpr std::uint64_t full_blocks(std::uint64_t points, std::uint64_t block) noexcept {
    return points < block + block_alignment ? 0 : (points - block_alignment) / block;
}

/// Threads a hot batch runs on: every core the process may use, the calling thread among them.
inline unsigned hot_threads() noexcept { return pool::parallel_width(); }

/// Runs a hot batch (a compiled kernel called with at least `hot_points` points) on `threads`
/// threads at once: the caller and helpers from the worker pool, each claiming the next block of
/// consecutive points until none is left, so a core slowed by other work simply runs fewer
/// blocks; every block is one of the blocked run's, so the results are bit for bit those of one
/// thread. The calling thread runs block 0 and calls `between()` after each of its blocks, as the
/// single-threaded run does between blocks: when it throws, or ends the calling thread, no thread
/// starts another block, the running ones finish, and the exception propagates (later blocks stay
/// unwritten).
template <class Run, class Between>
void run_hot_blocks(std::span<const double* const> inputs, const OutputColumns& out, std::uint64_t points,
                    std::uint64_t block, unsigned threads, const Run& run, Between&& between) {
    const std::uint64_t last = full_blocks(points, block);  // index of the last block
    const auto run_block = [&](std::uint64_t i) {
        BlockColumns columns(inputs, out);
        const std::uint64_t first = i * block;
        columns.seek(first);
        run(columns.inputs(), columns.out(), i == last ? points - first : block);
    };
    const auto checkpoint = [&](std::uint64_t) { between(); };
    pool::parallel_blocks(last + 1, run_block, checkpoint, threads);
}

} // namespace zel::rt
