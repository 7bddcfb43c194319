// Evaluation dispatch: `run_want` checks the caller's columns against a Want's plan, answers a
// repeated single point from the last-value store (last_value.hpp), re-runs only what changed
// inputs reach, and otherwise runs the compiled kernel or the interpreter with the interpreter
// lock released. `Caching` is the equation's base, fixed at compile time by the equation type
// (which supplies the lock release `Eq::Unlocked`, see rt/unlocked.hpp) and the caching policy.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <span>
#include <type_traits>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "rt/batch_blocks.hpp"
#include "rt/columns.hpp"
#include "rt/equation_state.hpp"
#include "zel/errc.hpp"
#include "rt/interpreter/run.hpp"
#include "rt/last_value.hpp"
#include "zel/invariant.hpp"
#include "jit/kernel_access.hpp"
#include "rt/unlocked.hpp"
#include "rt/want.hpp"

namespace zel::rt {

/// Whether `run_want` takes more input columns than the plan reads. A call with a direction or
/// weights passes the point's columns followed by all of the vector's, while the plan reads only
/// the leading seeds it has (`ignore`: at least the plan's inputs, the rest unread). Every other
/// call must match the plan exactly (`refuse`), so a bound call without a direction is refused
/// by a plan with seeds.
enum class ExtraColumns : std::uint8_t { refuse, ignore };

/// A direction or weights cover as many points as the point they go with; else
/// wrong_direction. Checked before kernel access, so a refused call counts no points.
inline std::expected<void, errc> check_direction(std::uint64_t point_count, std::uint64_t vector_count) noexcept {
    if (point_count != vector_count) return std::unexpected(errc::wrong_direction);
    return {};
}

} // namespace zel::rt

namespace zel::rt::detail {

/// The caching base of an equation type `Eq`, which derives from `EquationState` and from this
/// class and supplies `Eq::Unlocked`, the interpreter lock's release for `run_unlocked`. No
/// virtual calls: everything is resolved at compile time. An `Eq` may supply
/// `jit::Compiler* compiler_override()` to run with a compiler other than the process-wide one,
/// and `void between_blocks()` to be called between the blocks of a large batch (see
/// `evaluate_plain`).
template <class Eq, class T, class Policy>
class Caching : public Policy {
public:
    explicit Caching(bool remember) : Policy(remember) {}

    /// The record `want` runs with for an evaluation at `points` points: kernel access with this
    /// equation's run settings (preparing the plan on first use, counting the points under ADAPT).
    /// One access per evaluation: callers size their results from the record's plan and hand the
    /// same record to `run_want`. Interpreter lock held. Rethrows a compilation's exception.
    std::shared_ptr<const Compiled<double>> kernel_for(Want want, std::uint64_t points) {
        EquationState& eq = self();
        if (jit::settled(eq, want)) return eq.slots[static_cast<std::size_t>(want)].compiled;
        return jit::kernel_for(eq, want, points, settings());
    }

    /// `kernel_for(want, 0)` with the whole plan, node table and operand edges included (an
    /// interpreted equation keeps only what evaluation reads). For DOT export.
    std::shared_ptr<const Compiled<double>> full_record(Want want) {
        EquationState& eq = self();
        return jit::full_record(eq, want, settings());
    }

    /// Evaluates `want` at `points` points with `record`, from `kernel_for(want, points)`:
    /// `inputs` are the input columns (symbols, then seeds; see `ExtraColumns` for how many), `out`
    /// the output columns, as many per group as the plan has roots in it. Refuses with
    /// wrong_column_count before evaluating or storing anything. Interpreter lock held on entry
    /// and exit, released around every sweep and kernel call.
    std::expected<void, errc> run_want(const Compiled<double>& record, Want want, std::span<const double* const> inputs,
                                       std::uint64_t points, const OutputColumns& out,
                                       ExtraColumns extra = ExtraColumns::refuse) {
        const Graph<double>& plan = *record.plan;
        const std::size_t nin = plan.inputs();
        if (inputs.size() < nin || (extra == ExtraColumns::refuse && inputs.size() != nin))
            return std::unexpected(errc::wrong_column_count);
        if (out.values.size() != plan.value_count || out.first.size() != plan.first_count ||
            out.second.size() != plan.second_count)
            return std::unexpected(errc::wrong_column_count);
        inputs = inputs.first(nin);  // the rest is never read, so never part of a stored point

        auto plain = [&] { evaluate_plain(record, inputs, out, points); };
        if (points != 1 || !this->remembers())
            plain();
        else
            this->template evaluate<typename Eq::Unlocked>(want, record, inputs, out, plain);
        // Answered: a compilation its preparation put off starts now, never beside the answer.
        EquationState& eq = self();
        if (eq.slots[static_cast<std::size_t>(want)].start_after_answer) jit::answered(eq, want, settings());
        return {};
    }

    /// Kernel access and evaluation in one, for callers that need nothing of the plan beforehand.
    /// Rethrows what kernel access rethrows (a compilation's exception).
    std::expected<void, errc> run_want(Want want, std::span<const double* const> inputs, std::uint64_t points,
                                       const OutputColumns& out, ExtraColumns extra = ExtraColumns::refuse) {
        const std::shared_ptr<const Compiled<double>> record = kernel_for(want, points);
        return run_want(*record, want, inputs, points, out, extra);
    }

    /// `run_want` for calls with a direction or weights: the point's columns followed by the
    /// vector's, which must cover as many points (`check_direction`). The plan reads the leading
    /// seeds of the vector it needs. Up to 64 column addresses live inline.
    std::expected<void, errc> run_want_with(const Compiled<double>& record, Want want, std::span<const double* const> point,
                                            std::uint64_t point_count, std::span<const double* const> vector,
                                            std::uint64_t vector_count, const OutputColumns& out) {
        if (auto same = check_direction(point_count, vector_count); !same) return same;
        boost::container::small_vector<const double*, 64> columns(point.begin(), point.end());
        columns.insert(columns.end(), vector.begin(), vector.end());
        return run_want(record, want, {columns.data(), columns.size()}, point_count, out, ExtraColumns::ignore);
    }

    /// Kernel access and `run_want_with` in one; a refused direction is refused before access,
    /// so it never counts towards ADAPT's points.
    std::expected<void, errc> run_want_with(Want want, std::span<const double* const> point, std::uint64_t point_count,
                                            std::span<const double* const> vector, std::uint64_t vector_count,
                                            const OutputColumns& out) {
        if (auto same = check_direction(point_count, vector_count); !same) return same;
        const std::shared_ptr<const Compiled<double>> record = kernel_for(want, point_count);
        return run_want_with(*record, want, point, point_count, vector, vector_count, out);
    }

    /// Clears every stored value, for new options. Interpreter lock held.
    void reset_entries() { this->template reset<typename Eq::Unlocked>(); }

    /// Replaces the equation's options (the `_options` setter): nothing when equal; otherwise
    /// copies them, returns every kernel slot to empty, clears every stored value, and for any
    /// backend but INTERPRET prepares the JACOBIAN plan at once (COMPILE starts compiling it).
    /// Interpreter lock held. Throws what plan preparation throws, after the replacement.
    void replace_options(const jit::Options& next) {
        EquationState& eq = self();
        if (eq.options == next) return;
        eq.options = next;
        jit::reset_slots(eq);
        reset_entries();
        if (next.backend != jit::Backend::INTERPRET) kernel_for(Want::JACOBIAN, 0);
    }

private:
    Eq& self() noexcept { return static_cast<Eq&>(*this); }

    /// The run settings of one access. Interpreted plans are trimmed unless this equation
    /// remembers values: its incremental sweep indexes the whole plan.
    jit::RunSettings settings() {
        jit::RunSettings r = jit::run_settings(self(), chosen_compiler());
        r.trim_plans = !this->remembers();
        return r;
    }

    jit::Compiler* chosen_compiler() {
        if constexpr (requires(Eq& e) { e.compiler_override(); })
            return self().compiler_override();
        else
            return nullptr;
    }

    /// The kernel or the interpreter over all points, with the interpreter lock released. A
    /// large batch runs in blocks (batch_blocks.hpp) when `Eq` supplies `between_blocks()`,
    /// called between two blocks without the interpreter lock; an exception it throws stops the
    /// batch (leaving later blocks unwritten) and propagates with the lock re-acquired.
    void evaluate_plain(const Compiled<double>& record, std::span<const double* const> inputs,
                        const OutputColumns& out, std::uint64_t points) {
        EvalCounts& counts = eval_counts();
        const bool native = record.runs_natively();
        ZEL_ASSERT(native || record.program);  // every record is lowered when it is made
        ++(native ? counts.kernel : counts.swept);
        const auto run = [&](std::span<const double* const> in, const OutputColumns& o, std::uint64_t n) {
            if (native)
                record.kernel->entry(in.data(), o.values.data(), o.first.data(), o.second.data(), n);
            else
                run_program(*record.program, in, o, n);
        };
        constexpr bool checks = requires(Eq& e) { e.between_blocks(); };
        const auto between = [&] {
            if constexpr (checks) self().between_blocks();
        };
        using Unlocked = typename Eq::Unlocked;
        // A kernel called with at least `hot_points` points runs on every core.
        if (native && points >= self().options.hot_points && hot_threads() > 1) {
            const std::uint64_t block = block_points(record.plan->steps.size(), true);
            if (full_blocks(points, block) > 0)
                return run_unlocked<Unlocked>(
                    [&] { run_hot_blocks(inputs, out, points, block, hot_threads(), run, between); });
        }
        // Single points and small batches never reach the block size's division.
        const std::uint64_t block =
            checks && points >= 2 * block_alignment ? block_points(record.plan->steps.size(), native) : points;
        if (!runs_in_blocks(points, block)) return run_unlocked<Unlocked>([&] { run(inputs, out, points); });
        BlockColumns columns(inputs, out);
        run_unlocked<Unlocked>([&] {
            std::uint64_t first = 0;
            for (; runs_in_blocks(points - first, block); first += block) {
                columns.seek(first);
                run(columns.inputs(), columns.out(), block);
                between();
            }
            columns.seek(first);
            run(columns.inputs(), columns.out(), points - first);
        });
    }
};

} // namespace zel::rt::detail
