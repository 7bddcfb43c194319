// The last-value store: per Want, the result of one point kept by an equation that remembers,
// answered again for the same point and brought up to date by an incremental sweep when only
// some inputs changed. Dispatch (dispatch.hpp) decides when the store is asked.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <type_traits>
#include <vector>

#include "jit/kernel_record.hpp"
#include "rt/columns.hpp"
#include "rt/interpreter/incremental.hpp"
#include "rt/unlocked.hpp"
#include "rt/want.hpp"

namespace zel::rt::detail {

/// The stored result of one Want at one point. `lock` guards every other field; a writer holds
/// it from the key check until the stored values are complete, also while the interpreter lock
/// is released, and takes the interpreter lock back before releasing it.
struct CacheEntry {
    std::shared_mutex lock;
    std::uint64_t key_columns = 0;  ///< input columns the values belong to
    std::uint64_t key_outputs = 0;  ///< the plan's total roots
    std::uint64_t key_tape = 0;     ///< plan nodes when interpreted, 0 when a kernel ran
    Plan key_plan;                  ///< the plan (held, so its identity cannot be reused)
    std::vector<double> last_point;
    std::vector<double> last_outputs;  ///< values, first-order, second-order, concatenated
    std::vector<double> last_tape;     ///< every node value of the last interpreted point
    bool valid = false;
};

/// What an entry's values must have been computed under to answer a call.
struct CacheKey {
    std::uint64_t columns, outputs, tape;
    const Graph<double>* plan;
};

/// Evaluations of the calling thread, counted where dispatch decides; tests read them to see
/// which path answered.
struct EvalCounts {
    std::uint64_t answered = 0;     ///< copied from the store, nothing run
    std::uint64_t incremental = 0;  ///< incremental sweeps on a stored tape
    std::uint64_t full = 0;         ///< single-point sweeps into a stored tape
    std::uint64_t swept = 0;        ///< column sweeps (no store involved)
    std::uint64_t kernel = 0;       ///< kernel entry calls
};
EvalCounts& eval_counts() noexcept;

// Out-of-line pieces of the store (last_value.cpp).

/// The first value of every column, in the calling thread's reusable point copy.
const double* copy_point(std::span<const double* const> inputs);
/// Positions where `point` differs bitwise from `stored` (+0.0 and -0.0 differ, equal NaN bits
/// agree), in a thread-local list valid until the next call.
std::span<const std::uint32_t> changed_inputs(const double* stored, const double* point, std::size_t n);
bool same_point(const CacheEntry& e, const double* point, std::size_t n) noexcept;
bool key_matches(const CacheEntry& e, const CacheKey& key) noexcept;
/// Takes a new key: sizes the arrays to it and invalidates the entry.
void rekey(CacheEntry& e, const CacheKey& key, const Plan& plan);
/// Clears the key and invalidates; the caller holds the write lock.
void clear(CacheEntry& e) noexcept;
/// Copies the value of every root (values, then first-order, then second-order) from `tape`.
void collect_roots(const Graph<double>& plan, const double* tape, double* outputs) noexcept;
/// Writes stored outputs to the first position of every output column, group by group.
void copy_out(const double* stored, const OutputColumns& out) noexcept;
/// Reads the first position of every output column, group by group.
void gather_out(const OutputColumns& out, double* stored) noexcept;

/// The last-value policy: per Want, an entry (only when the equation remembers) and the
/// dependency index of its incremental sweep, used under that entry's write lock.
template <class T>
struct LastValue {
    static_assert(std::is_same_v<T, double>, "the interpreter computes in double");

    std::unique_ptr<CacheEntry[]> entries;
    std::array<DependencyIndex, want_count> indexes;

    explicit LastValue(bool remember)
        : entries(remember ? std::make_unique<CacheEntry[]>(want_count) : nullptr) {}

    bool remembers() const noexcept { return entries != nullptr; }

    /// One point of a remembered equation. `plain` evaluates into the caller's columns without
    /// touching the store. The entry's locks are only tried while the interpreter lock is held:
    /// a busy entry means evaluating uncached, never waiting.
    template <class Unlocked, class Plain>
    void evaluate(Want want, const Compiled<double>& record, std::span<const double* const> inputs,
                  const OutputColumns& out, Plain&& plain) {
        CacheEntry& e = entries[static_cast<std::size_t>(want)];
        const Graph<double>& plan = *record.plan;
        const std::size_t n = inputs.size();
        const CacheKey key{n, plan.roots.size(), record.runs_natively() ? 0 : plan.nodes.size(), &plan};
        const double* point = copy_point(inputs);
        EvalCounts& counts = eval_counts();

        if (!e.lock.try_lock_shared()) return plain();
        {
            std::shared_lock<std::shared_mutex> read(e.lock, std::adopt_lock);
            if (e.valid && key_matches(e, key) && same_point(e, point, n)) {
                copy_out(e.last_outputs.data(), out);
                ++counts.answered;
                return;
            }
        }
        if (!e.lock.try_lock()) return plain();
        std::unique_lock<std::shared_mutex> write(e.lock, std::adopt_lock);
        if (!key_matches(e, key)) rekey(e, key, record.plan);

        auto finish = [&] {
            copy_out(e.last_outputs.data(), out);
            std::copy(point, point + n, e.last_point.begin());
            e.valid = true;
        };
        if (e.valid) {
            const std::span<const std::uint32_t> changed = changed_inputs(e.last_point.data(), point, n);
            if (changed.empty()) {
                copy_out(e.last_outputs.data(), out);
                ++counts.answered;
                return;
            }
            // Invalid until the tape describes the new point again (a sweep may throw).
            e.valid = false;
            if (!e.last_tape.empty()) {
                const DependencyIndex& index = dependency_index(indexes[static_cast<std::size_t>(want)], record.plan);
                run_unlocked<Unlocked>([&] { sweep_changed(index, e.last_tape.data(), point, changed); });
                collect_roots(plan, e.last_tape.data(), e.last_outputs.data());
                ++counts.incremental;
                return finish();
            }
        }
        if (!e.last_tape.empty()) {
            const DependencyIndex& index = dependency_index(indexes[static_cast<std::size_t>(want)], record.plan);
            run_unlocked<Unlocked>([&] { sweep_tape(index, point, e.last_tape.data()); });
            collect_roots(plan, e.last_tape.data(), e.last_outputs.data());
            ++counts.full;
            return finish();
        }
        // A kernel's values: no tape to keep, so store what it wrote.
        plain();
        gather_out(out, e.last_outputs.data());
        std::copy(point, point + n, e.last_point.begin());
        e.valid = true;
    }

    /// Every entry cleared under its write lock. Waiting for a busy entry releases the
    /// interpreter lock first: its writer needs that lock back before it lets go of the entry.
    template <class Unlocked>
    void reset() {
        if (!entries) return;
        for (std::size_t w = 0; w < want_count; ++w) {
            CacheEntry& e = entries[w];
            if (!e.lock.try_lock()) run_unlocked<Unlocked>([&] { e.lock.lock(); });
            std::unique_lock<std::shared_mutex> write(e.lock, std::adopt_lock);
            clear(e);
            indexes[w] = DependencyIndex{};
        }
    }
};

} // namespace zel::rt::detail
