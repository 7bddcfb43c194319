// Evaluation dispatch and the last-value store: column checks, answers from the store, bitwise
// point comparison, incremental re-evaluation, bypasses, resets, busy entries and two threads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "eval_fixture.hpp"
#include "node_sweep.hpp"

namespace zel::test {
namespace {

using rt::ExtraColumns;
using rt::Want;
using rt::detail::EvalCounts;
using rt::detail::eval_counts;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

/// f0 = sin(a b) + 1 / c and f1 = atan2(f, g + h i) j over the ten symbols a..j.
std::unique_ptr<TestEquation> ten_symbols(bool remember) {
    auto arena = std::make_shared<rt::Builder>();
    std::vector<std::uint32_t> s;
    for (char c = 'a'; c <= 'j'; ++c) s.push_back(arena->symbol(std::string(1, c)));
    using rt::Op;
    const auto f0 = arena->make(Op::add, arena->make(Op::sin, arena->make(Op::mul, s[0], s[1])),
                                arena->make(Op::div, arena->constant(1.0), s[2]));
    const auto f1 = arena->make(
        Op::mul, arena->make(Op::atan2, s[5], arena->make(Op::add, s[6], arena->make(Op::mul, s[7], s[8]))), s[9]);
    return std::make_unique<TestEquation>(arena, std::vector<std::uint32_t>{f0, f1}, remember);
}

struct Outcome {
    std::expected<void, errc> status;
    std::vector<double> values;  ///< every column of every group, point after point within a column
};

/// run_want with the stand-in interpreter lock held; `columns[j]` holds input j at every point.
/// Output groups are sized from the plan unless `groups` overrides them.
Outcome run(TestEquation& eq, Want want, const std::vector<std::vector<double>>& columns, std::size_t points,
            ExtraColumns extra = ExtraColumns::refuse, std::array<int, 3> groups = {-1, -1, -1}) {
    std::lock_guard held(gil());
    const auto record = jit::kernel_for(eq, want, 0, jit::run_settings(eq, eq.compiler));
    const std::uint64_t counts[3] = {record->plan->value_count, record->plan->first_count,
                                     record->plan->second_count};
    std::vector<std::vector<double>> store[3];
    std::vector<double*> addresses[3];
    for (int g = 0; g < 3; ++g) {
        const std::size_t n = groups[g] < 0 ? counts[g] : static_cast<std::size_t>(groups[g]);
        store[g].assign(n, std::vector<double>(points, -999.0));
        for (auto& c : store[g]) addresses[g].push_back(c.data());
    }
    std::vector<const double*> in;
    for (auto& c : columns) in.push_back(c.data());
    Outcome o;
    o.status = eq.run_want(want, in, points, rt::OutputColumns{addresses[0], addresses[1], addresses[2]}, extra);
    for (auto& g : store)
        for (auto& c : g) o.values.insert(o.values.end(), c.begin(), c.end());
    return o;
}

std::vector<std::vector<double>> one_point(const std::vector<double>& p) {
    std::vector<std::vector<double>> cols;
    for (double v : p) cols.push_back({v});
    return cols;
}

void expect_same(const std::vector<double>& a, const std::vector<double>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(same_bits(a[i], b[i])) << i << ": " << a[i] << " vs " << b[i];
}

EvalCounts since(const EvalCounts& before) {
    const EvalCounts& now = eval_counts();
    return {now.answered - before.answered, now.incremental - before.incremental, now.full - before.full,
            now.swept - before.swept, now.kernel - before.kernel};
}

const std::vector<double> P{0.5, 2, 4, 1, 1, 3, 1, 2, 0.25, -1.5};

class Remembered : public ::testing::Test {
protected:
    std::unique_ptr<TestEquation> eq = ten_symbols(true);
    std::unique_ptr<TestEquation> fresh = ten_symbols(false);

    /// The result of a plain evaluation of an equation that remembers nothing.
    std::vector<double> oracle(Want want, const std::vector<double>& p) {
        return run(*fresh, want, one_point(p), 1).values;
    }
};

TEST_F(Remembered, RepeatedPointIsAnsweredFromTheStore) {
    const auto first = run(*eq, Want::JACOBIAN, one_point(P), 1);
    ASSERT_TRUE(first.status);
    expect_same(first.values, oracle(Want::JACOBIAN, P));

    const EvalCounts before = eval_counts();
    const int released = releases();
    const auto again = run(*eq, Want::JACOBIAN, one_point(P), 1);
    const EvalCounts d = since(before);
    EXPECT_EQ(d.answered, 1u);
    EXPECT_EQ(d.full + d.incremental + d.swept + d.kernel, 0u);
    EXPECT_EQ(releases(), released) << "an answer from the store never releases the interpreter lock";
    expect_same(again.values, first.values);
}

/// Each row changes some inputs of the stored point; the store re-runs only what they reach and
/// answers exactly what a fresh evaluation gives.
TEST_F(Remembered, ChangedInputsEqualAFreshEvaluation) {
    struct Row {
        const char* what;
        std::vector<double> point;
    };
    std::vector<Row> rows{{"one symbol", P}, {"+0.0 then -0.0", P}, {"two symbols", P}, {"NaN", P}};
    rows[0].point[5] = -7;
    rows[1].point[2] = 0.0;
    rows[2].point[0] = 3;
    rows[2].point[9] = 0.125;
    rows[3].point[7] = nan;
    ASSERT_TRUE(run(*eq, Want::VALUE, one_point(P), 1).status);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const EvalCounts before = eval_counts();
        const auto got = run(*eq, Want::VALUE, one_point(r.point), 1);
        EXPECT_EQ(since(before).incremental, 1u);
        expect_same(got.values, oracle(Want::VALUE, r.point));
    }
    // The sign of zero is part of the point: right after +0.0 is stored, -0.0 is a new point
    // (1 / -0.0 is -inf, not the stored +inf).
    ASSERT_TRUE(run(*eq, Want::VALUE, one_point(rows[1].point), 1).status);
    auto neg = rows[1].point;
    neg[2] = -0.0;
    const EvalCounts before = eval_counts();
    const auto got = run(*eq, Want::VALUE, one_point(neg), 1);
    EXPECT_EQ(since(before).answered, 0u);
    EXPECT_EQ(since(before).incremental, 1u);
    EXPECT_EQ(got.values[0], -inf);
    expect_same(got.values, oracle(Want::VALUE, neg));
}

TEST_F(Remembered, NaNWithTheSameBitsIsTheSamePoint) {
    auto p = P;
    p[3] = nan;
    ASSERT_TRUE(run(*eq, Want::VALUE, one_point(p), 1).status);
    const EvalCounts before = eval_counts();
    run(*eq, Want::VALUE, one_point(p), 1);
    EXPECT_EQ(since(before).answered, 1u);
}

TEST_F(Remembered, BatchesBypassTheStore) {
    ASSERT_TRUE(run(*eq, Want::VALUE, one_point(P), 1).status);
    auto q = P;
    q[0] = 9;
    std::vector<std::vector<double>> two;
    for (std::size_t j = 0; j < P.size(); ++j) two.push_back({q[j], P[j]});
    EvalCounts before = eval_counts();
    const auto batch = run(*eq, Want::VALUE, two, 2);
    EXPECT_EQ(since(before).swept, 1u);
    EXPECT_EQ(since(before).answered, 0u);
    const auto a = oracle(Want::VALUE, q), b = oracle(Want::VALUE, P);
    expect_same(batch.values, {a[0], b[0], a[1], b[1]});
    // The stored point is still P.
    before = eval_counts();
    run(*eq, Want::VALUE, one_point(P), 1);
    EXPECT_EQ(since(before).answered, 1u);
}

TEST_F(Remembered, EachWantHasItsOwnEntry) {
    run(*eq, Want::VALUE, one_point(P), 1);
    EvalCounts before = eval_counts();
    run(*eq, Want::JACOBIAN, one_point(P), 1);
    EXPECT_EQ(since(before).full, 1u);
    before = eval_counts();
    run(*eq, Want::VALUE, one_point(P), 1);
    EXPECT_EQ(since(before).answered, 1u);
}

TEST_F(Remembered, ResetRecomputesAtTheStoredPoint) {
    run(*eq, Want::VALUE, one_point(P), 1);
    {
        std::lock_guard held(gil());
        eq->reset_entries();
    }
    for (std::size_t w = 0; w < rt::want_count; ++w) EXPECT_FALSE(eq->entries[w].valid);
    const EvalCounts before = eval_counts();
    const auto got = run(*eq, Want::VALUE, one_point(P), 1);
    EXPECT_EQ(since(before).full, 1u);
    expect_same(got.values, oracle(Want::VALUE, P));
}

/// An entry held by another thread (writer or reader) is never waited for: the call evaluates
/// without the store and leaves the entry as it was.
TEST_F(Remembered, BusyEntryEvaluatesUncached) {
    run(*eq, Want::VALUE, one_point(P), 1);
    auto q = P;
    q[1] = -4;
    auto& entry = eq->entries[static_cast<std::size_t>(Want::VALUE)];
    for (bool writer : {true, false}) {
        SCOPED_TRACE(writer ? "writer" : "reader");
        std::thread holder;
        std::promise<void> held, done;
        holder = std::thread([&] {
            if (writer)
                entry.lock.lock();
            else
                entry.lock.lock_shared();
            held.set_value();
            done.get_future().wait();
            if (writer)
                entry.lock.unlock();
            else
                entry.lock.unlock_shared();
        });
        held.get_future().wait();
        const EvalCounts before = eval_counts();
        const auto got = run(*eq, Want::VALUE, one_point(q), 1);
        done.set_value();
        holder.join();
        EXPECT_EQ(since(before).swept, 1u);
        expect_same(got.values, oracle(Want::VALUE, q));
        expect_same(entry.last_point, P);
    }
}

TEST(Caching, WithoutRememberThereIsNoStore) {
    auto eq = ten_symbols(false);
    EXPECT_EQ(eq->entries, nullptr);
    run(*eq, Want::VALUE, one_point(P), 1);
    const EvalCounts before = eval_counts();
    run(*eq, Want::VALUE, one_point(P), 1);
    EXPECT_EQ(since(before).swept, 1u);
    EXPECT_EQ(since(before).answered, 0u);
}

/// Two threads on one remembered equation, each at its own points, take turns at the stand-in
/// interpreter lock exactly as Python threads would; both always get their own results.
TEST(Caching, TwoThreadsAtDifferentPoints) {
    auto eq = ten_symbols(true);
    auto fresh = ten_symbols(false);
    constexpr int rounds = 200;
    std::vector<std::vector<double>> points[2], expected[2];
    for (int t = 0; t < 2; ++t)
        for (int i = 0; i < rounds; ++i) {
            auto p = P;
            p[0] = t + 0.001 * i;
            p[5] = (i % 3) - t;  // some rounds repeat a point: answered from the store
            points[t].push_back(p);
            expected[t].push_back(run(*fresh, Want::JACOBIAN, one_point(p), 1).values);
        }
    int wrong[2] = {0, 0};
    auto work = [&](int t) {
        for (int i = 0; i < rounds; ++i) {
            const auto got = run(*eq, Want::JACOBIAN, one_point(points[t][i]), 1);
            for (std::size_t k = 0; k < got.values.size(); ++k)
                if (!same_bits(got.values[k], expected[t][i][k])) ++wrong[t];
        }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    EXPECT_EQ(wrong[0], 0);
    EXPECT_EQ(wrong[1], 0);
}

TEST(Caching, ColumnCountsAreCheckedBeforeAnythingRuns) {
    auto eq = ten_symbols(true);
    auto short_point = P;
    short_point.pop_back();
    auto long_point = P;
    long_point.push_back(1);
    struct Row {
        const char* what;
        std::vector<double> point;
        ExtraColumns extra;
        std::array<int, 3> groups;
    };
    const Row rows[] = {
        {"fewer inputs", short_point, ExtraColumns::refuse, {-1, -1, -1}},
        {"fewer inputs, extra allowed", short_point, ExtraColumns::ignore, {-1, -1, -1}},
        {"more inputs", long_point, ExtraColumns::refuse, {-1, -1, -1}},
        {"value group short", P, ExtraColumns::refuse, {1, -1, -1}},
        {"first group long", P, ExtraColumns::refuse, {-1, 21, -1}},
        {"second group given", P, ExtraColumns::refuse, {-1, -1, 1}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const EvalCounts before = eval_counts();
        const auto got = run(*eq, Want::JACOBIAN, one_point(r.point), 1, r.extra, r.groups);
        ASSERT_FALSE(got.status);
        EXPECT_EQ(got.status.error(), errc::wrong_column_count);
        const EvalCounts d = since(before);
        EXPECT_EQ(d.answered + d.full + d.incremental + d.swept + d.kernel, 0u);
        EXPECT_FALSE(eq->entries[static_cast<std::size_t>(Want::JACOBIAN)].valid);
    }
    // Extra input columns are fine when allowed, and are no part of the stored point.
    ASSERT_TRUE(run(*eq, Want::JACOBIAN, one_point(long_point), 1, ExtraColumns::ignore).status);
    const EvalCounts before = eval_counts();
    long_point.back() = 2;
    ASSERT_TRUE(run(*eq, Want::JACOBIAN, one_point(long_point), 1, ExtraColumns::ignore).status);
    EXPECT_EQ(since(before).answered, 1u);
}

/// f = 3 x over symbols x, y: the directional derivative folds seed 1 × 0 away, so the plan
/// reads only seed 0. A direction supplies both components; the plan takes the leading one.
TEST(Caching, DirectionColumnsBeyondThePlansSeedsAreNotRead) {
    auto arena = std::make_shared<rt::Builder>();
    const auto x = arena->symbol("x");
    arena->symbol("y");
    const auto f = arena->make(rt::Op::mul, arena->constant(3.0), x);
    TestEquation eq(arena, {f}, true);
    std::shared_ptr<const rt::detail::Compiled<double>> record;
    {
        std::lock_guard held(gil());
        record = jit::kernel_for(eq, Want::JVP, 0, jit::run_settings(eq));
    }
    ASSERT_EQ(record->plan->inputs(), 3u) << "two symbols and one seed";
    ASSERT_EQ(record->plan->first_count, 1u);

    const double px[] = {2.0, 5.0}, py[] = {7.0, 7.0}, vx[] = {0.5, -1.0}, vy[] = {100.0, 100.0};
    const double* point[] = {px, py};
    const double* direction[] = {vx, vy};
    for (std::uint64_t points : {1u, 2u}) {
        double value[2] = {0, 0}, t[2] = {0, 0};
        double* vcols[] = {value};
        double* tcols[] = {t};
        const rt::OutputColumns out{vcols, tcols, {}};
        std::lock_guard held(gil());
        ASSERT_TRUE(eq.run_want_with(Want::JVP, point, points, direction, points, out));
        for (std::uint64_t p = 0; p < points; ++p) {
            EXPECT_EQ(value[p], 3 * px[p]);
            EXPECT_EQ(t[p], 3 * vx[p]);
        }
        EXPECT_EQ(eq.run_want_with(Want::JVP, point, points, direction, points + 1, out).error(),
                  errc::wrong_direction);
        // Without a direction (a bound call passes the point's columns only) the plan refuses,
        // and so does an exact call handed every direction column.
        const double* both[] = {px, py, vx, vy};
        EXPECT_EQ(eq.run_want(Want::JVP, point, points, out).error(), errc::wrong_column_count);
        EXPECT_EQ(eq.run_want(Want::JVP, both, points, out).error(), errc::wrong_column_count);
    }
}

/// Under ADAPT an evaluation counts its points once, and a call refused for its direction
/// counts none.
TEST(Caching, AdaptCountsEachEvaluationOnce) {
    auto arena = std::make_shared<rt::Builder>();
    const auto x = arena->symbol("x");
    TestEquation eq(arena, {arena->make(rt::Op::sin, x)}, false);
    FakeCompiler jit;
    eq.compiler = &jit;
    eq.options.backend = jit::Backend::ADAPT;
    eq.options.warm_points = 1000;
    const double px[] = {0.5, 1.5, 2.5}, vx[] = {1.0, 1.0, 1.0};
    const double* point[] = {px};
    const double* direction[] = {vx};
    double value[3], t[3];
    double* vcols[] = {value};
    double* tcols[] = {t};
    const rt::OutputColumns out{vcols, tcols, {}};
    std::lock_guard held(gil());
    ASSERT_TRUE(eq.run_want(Want::VALUE, point, 3, {vcols, {}, {}}));
    ASSERT_TRUE(eq.run_want_with(Want::JVP, point, 3, direction, 3, out));
    EXPECT_EQ(eq.run_want_with(Want::JVP, point, 3, direction, 2, out).error(), errc::wrong_direction);
    EXPECT_EQ(eq.slots[static_cast<std::size_t>(Want::VALUE)].counted, 3u);
    EXPECT_EQ(eq.slots[static_cast<std::size_t>(Want::JVP)].counted, 3u);
}

/// A kernel's results are stored without a tape; the key changes when a kernel becomes usable,
/// so the first call after installation evaluates again.
TEST(Caching, KernelResultsAreStoredUnderTheirOwnKey) {
    auto eq = ten_symbols(true);
    FakeCompiler jit;
    eq->compiler = &jit;
    eq->options.backend = jit::Backend::COMPILE;
    const auto interpreted = run(*eq, Want::VALUE, one_point(P), 1);
    ASSERT_EQ(jit.compiles(), 1u);
    EXPECT_FALSE(eq->entries[0].last_tape.empty());

    jit.finish(0, kernel_with(&marker_entry<2>));
    EvalCounts before = eval_counts();
    const auto native = run(*eq, Want::VALUE, one_point(P), 1);
    EXPECT_EQ(since(before).kernel, 1u);
    EXPECT_EQ(since(before).answered, 0u);
    expect_same(native.values, {1000 + P[0], 2000 + P[0]});
    EXPECT_TRUE(eq->entries[0].last_tape.empty());

    before = eval_counts();
    expect_same(run(*eq, Want::VALUE, one_point(P), 1).values, native.values);
    EXPECT_EQ(since(before).answered, 1u);
    EXPECT_EQ(since(before).kernel, 0u);

    auto q = P;
    q[0] = 4;
    before = eval_counts();
    expect_same(run(*eq, Want::VALUE, one_point(q), 1).values, {1004, 2004});
    EXPECT_EQ(since(before).kernel, 1u);
}

// ---- batches in blocks ---------------------------------------------------------------------------

/// Input j of point p, distinct for every column and point and inside every function's domain.
double input_at(std::size_t j, std::uint64_t p) { return 0.25 + 0.37 * static_cast<double>(j) + 1e-4 * static_cast<double>(p); }

std::vector<std::vector<double>> batch_columns(std::size_t inputs, std::uint64_t points) {
    std::vector<std::vector<double>> cols(inputs, std::vector<double>(points));
    for (std::size_t j = 0; j < inputs; ++j)
        for (std::uint64_t p = 0; p < points; ++p) cols[j][p] = input_at(j, p);
    return cols;
}

/// Every point swept alone by the node sweep, laid out as `Outcome::values`.
std::vector<double> each_point(const rt::Graph<double>& plan, const std::vector<std::vector<double>>& columns,
                               std::uint64_t points) {
    const std::size_t groups[3] = {plan.value_count, plan.first_count, plan.second_count};
    std::vector<double> values(plan.roots.size() * points);
    std::vector<const double*> in(columns.size());
    std::vector<double*> out(plan.roots.size());
    for (std::uint64_t p = 0; p < points; ++p) {
        for (std::size_t j = 0; j < columns.size(); ++j) in[j] = columns[j].data() + p;
        for (std::size_t k = 0; k < out.size(); ++k) out[k] = values.data() + k * points + p;
        double* const* o = out.data();
        rt::node_sweep::sweep_columns(plan, in, {{o, groups[0]}, {o + groups[0], groups[1]}, {o + groups[0] + groups[1], groups[2]}}, 1);
    }
    return values;
}

/// The record `want` runs with, its whole plan included: the node sweep that checks batches reads
/// the node table an interpreted slot otherwise lets go.
std::shared_ptr<const rt::detail::Compiled<double>> record_of(TestEquation& eq, Want want) {
    std::lock_guard held(gil());
    return eq.full_record(want);
}

static_assert(rt::block_points(1, false) % rt::block_alignment == 0 && rt::block_points(1, true) % rt::block_alignment == 0);
static_assert(rt::block_points(std::size_t{1} << 40, false) == rt::block_alignment, "a long plan still gets a block");

/// Two and a half blocks and an odd tail: every Want, remembered or not, gives bit for bit what
/// each point swept alone gives, and dispatch checks in twice between the three blocks. A batch
/// that fits in one block, and a single point, run without a check.
TEST(Batches, BlockedBatchEqualsEachPointBitForBit) {
    for (bool remember : {false, true}) {
        auto eq = ten_symbols(remember);
        for (std::size_t w = 0; w < rt::want_count; ++w) {
            const Want want = static_cast<Want>(w);
            SCOPED_TRACE(testing::Message() << rt::want_names[w] << (remember ? ", remembered" : ""));
            const auto record = record_of(*eq, want);
            const rt::Graph<double>& plan = *record->plan;
            const std::uint64_t block = rt::block_points(plan.steps.size(), false);
            const std::uint64_t points = 2 * block + block / 2 + 13;
            const auto columns = batch_columns(plan.inputs(), points);

            eq->between = 0;
            const auto got = run(*eq, want, columns, points);
            ASSERT_TRUE(got.status);
            EXPECT_EQ(eq->between, 2);
            expect_same(got.values, each_point(plan, columns, points));

            const std::uint64_t one_block = block + rt::block_alignment - 1;
            ASSERT_TRUE(run(*eq, want, batch_columns(plan.inputs(), one_block), one_block).status);
            ASSERT_TRUE(run(*eq, want, batch_columns(plan.inputs(), 1), 1).status);
            EXPECT_EQ(eq->between, 2);
        }
    }
}

/// An exception from the check between blocks stops the batch at once: the blocks after it are
/// never written, and it propagates with the interpreter lock held again.
TEST(Batches, StoppedBatchLeavesLaterBlocksUnwritten) {
    for (bool remember : {false, true}) {
        SCOPED_TRACE(remember ? "remembered" : "not remembered");
        auto eq = ten_symbols(remember);
        const auto record = record_of(*eq, Want::JACOBIAN);
        const rt::Graph<double>& plan = *record->plan;
        const std::uint64_t block = rt::block_points(plan.steps.size(), false);
        const std::uint64_t points = 3 * block;
        const auto columns = batch_columns(plan.inputs(), points);
        std::vector<const double*> in;
        for (const auto& c : columns) in.push_back(c.data());
        std::vector<std::vector<double>> store(plan.roots.size(), std::vector<double>(points, -999.0));
        std::vector<double*> out;
        for (auto& c : store) out.push_back(c.data());
        const rt::OutputColumns groups{{out.data(), plan.value_count}, {out.data() + plan.value_count, plan.first_count}, {}};

        eq->stop_at = 1;
        {
            std::lock_guard held(gil());
            EXPECT_THROW((void)eq->run_want(*record, Want::JACOBIAN, in, points, groups), TestEquation::Stopped);
            EXPECT_TRUE(holding());
        }
        EXPECT_EQ(eq->between, 1);
        const auto expected = each_point(plan, columns, block);
        for (std::size_t k = 0; k < store.size(); ++k) {
            for (std::uint64_t p = 0; p < block; ++p) ASSERT_TRUE(same_bits(store[k][p], expected[k * block + p])) << k << ", " << p;
            for (std::uint64_t p = block; p < points; ++p) ASSERT_EQ(store[k][p], -999.0) << k << ", " << p;
        }
    }
}

/// A kernel runs in blocks too, each call handed the columns at its block's first point; a hot
/// batch (at least `hot_points` points) runs its blocks on every core, and the caller still
/// checks in between its own blocks; a check that throws stops every thread's next block, and so
/// does one that ends the calling thread.
TEST(Batches, KernelBlocksSeeTheirOwnPoints) {
    for (const std::uint64_t hot : {std::uint64_t{1} << 62, std::uint64_t{0}}) {
        SCOPED_TRACE(hot == 0 ? "hot, on every core" : "one thread");
        auto eq = ten_symbols(false);
        FakeCompiler jit;
        eq->compiler = &jit;
        eq->options.backend = jit::Backend::COMPILE;
        eq->options.hot_points = hot;
        record_of(*eq, Want::VALUE);
        jit.finish(0, kernel_with(&marker_entry<2>));
        const auto record = record_of(*eq, Want::VALUE);
        ASSERT_TRUE(record->runs_natively());
        const std::uint64_t block = rt::block_points(record->plan->steps.size(), true);
        const std::uint64_t points = 20 * block + block / 2 + 13;

        std::vector<double> x(points);
        for (std::uint64_t p = 0; p < points; ++p) x[p] = input_at(0, p);
        const std::vector<const double*> in(record->plan->inputs(), x.data());  // the entry reads input 0 only
        std::vector<double> v0(points, -999.0), v1(points, -999.0);
        double* values[] = {v0.data(), v1.data()};
        const EvalCounts before = eval_counts();
        eq->between = 0;
        {
            std::lock_guard held(gil());
            ASSERT_TRUE(eq->run_want(*record, Want::VALUE, in, points, {values, {}, {}}));
        }
        EXPECT_EQ(since(before).kernel, 1u);
        if (hot != 0 || rt::hot_threads() == 1)
            EXPECT_EQ(eq->between, 20);
        else
            EXPECT_GE(eq->between, 1) << "the caller runs blocks and checks in after each";
        for (std::uint64_t p = 0; p < points; ++p) {
            ASSERT_EQ(v0[p], 1000 + x[p]) << p;
            ASSERT_EQ(v1[p], 2000 + x[p]) << p;
        }

        // Stopped at the caller's first check: every block is whole or untouched.
        std::fill(v0.begin(), v0.end(), -999.0);
        eq->between = 0;
        eq->stop_at = 1;
        {
            std::lock_guard held(gil());
            EXPECT_THROW((void)eq->run_want(*record, Want::VALUE, in, points, {values, {}, {}}), TestEquation::Stopped);
            EXPECT_TRUE(holding());
        }
        eq->stop_at = 0;
        std::uint64_t written = 0;
        for (std::uint64_t first = 0; first < points; first += block) {
            const std::uint64_t n = std::min(block, points - first);
            const bool whole = v0[first] != -999.0;
            written += whole;
            for (std::uint64_t p = first; p < first + n; ++p)
                ASSERT_EQ(v0[p], whole ? 1000 + x[p] : -999.0) << p;
        }
        EXPECT_GE(written, 1u);
        EXPECT_EQ(eq->between, 1);

        // Ended at the caller's first check, as CPython ends a daemon thread that takes the
        // interpreter lock back at exit: the thread unwinds through dispatch, joining the helpers
        // on its way, and never takes back the lock it released.
        eq->between = 0;
        eq->stop_at = 1;
        eq->end_thread = true;
        std::thread ending([&] {
            gil().lock();
            (void)eq->run_want(*record, Want::VALUE, in, points, {values, {}, {}});
            gil().unlock();  // never reached
        });
        ending.join();
        EXPECT_EQ(eq->between, 1);
        ASSERT_TRUE(gil().try_lock()) << "the ended thread took the interpreter lock back";
        gil().unlock();
    }
}

/// New options reset slots and stored values unless they equal the current ones; any backend but
/// INTERPRET prepares the Jacobian plan at once.
TEST(Caching, ReplacingOptions) {
    auto eq = ten_symbols(true);
    FakeCompiler jit;
    eq->compiler = &jit;
    run(*eq, Want::VALUE, one_point(P), 1);
    const auto prepared = eq->slots[0].compiled;
    ASSERT_TRUE(prepared);
    {
        std::lock_guard held(gil());
        eq->replace_options(jit::Options{});
    }
    EXPECT_EQ(eq->slots[0].compiled, prepared);
    EXPECT_TRUE(eq->entries[0].valid);

    jit::Options other;
    other.cache_dir = "/tmp/elsewhere";
    {
        std::lock_guard held(gil());
        eq->replace_options(other);
    }
    EXPECT_EQ(eq->options.cache_dir, "/tmp/elsewhere");
    for (const auto& s : eq->slots) EXPECT_FALSE(s.compiled);
    EXPECT_FALSE(eq->entries[0].valid);

    other.backend = jit::Backend::COMPILE;
    {
        std::lock_guard held(gil());
        eq->replace_options(other);
    }
    EXPECT_TRUE(eq->slots[static_cast<std::size_t>(Want::JACOBIAN)].compiled);
    EXPECT_FALSE(eq->slots[0].compiled);
    ASSERT_EQ(jit.compiles(), 1u);
    EXPECT_EQ(jit.plans[0], eq->slots[static_cast<std::size_t>(Want::JACOBIAN)].compiled->plan);
}

} // namespace
} // namespace zel::test
