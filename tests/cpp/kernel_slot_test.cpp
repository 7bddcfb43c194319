// Kernel slots and the backend policy, driven by a scripted JIT: when compilation starts, how
// ADAPT counts, what a refusal or an exception leaves behind, which kernel wins, and when
// retained object code is adopted.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "eval_fixture.hpp"
#include "rt/interpreter/program.hpp"
#include "zel/plan_view.hpp"
#include "jit/lane_rule.hpp"

namespace zel::test {
namespace {

using jit::Backend;
using jit::Level;
using rt::Want;

// Fixture with one equation, x*y + sin(z), in a shared arena, and a scripted compiler whose
// compilations stay pending until a test finishes them by index with `jit.finish`. Tests read and
// change slot state directly through `slot`.
class Slots : public ::testing::Test {
protected:
    // Declared before `eq` because members are initialised in declaration order and
    // `make_equation` reads `arena`. The arena is a shared_ptr so that the trimming test can swap
    // in another one.
    std::shared_ptr<rt::Builder> arena = std::make_shared<rt::Builder>();
    rt::EquationState eq = make_equation();
    FakeCompiler jit;

    // Builds from whatever `arena` holds at the time of the call; the trimming test relies on this
    // to build the same model in a separate arena.
    rt::EquationState make_equation() {
        const auto x = arena->symbol("x"), y = arena->symbol("y"), z = arena->symbol("z");
        using rt::Op;
        return rt::EquationState(arena, {arena->make(Op::add, arena->make(Op::mul, x, y), arena->make(Op::sin, z))});
    }

    // Every access hands the scripted compiler in through `run_settings`. `points` is what this
    // access adds toward ADAPT's `warm_points`; an access with 0 points never counts.
    std::shared_ptr<const rt::detail::Compiled<double>> access(Want w, std::uint64_t points = 0) {
        return jit::kernel_for(eq, w, points, jit::run_settings(eq, &jit));
    }
    // Returns a reference into `eq.slots`, indexed by the integer value of the Want, so writes
    // through it change the slot that `kernel_for` reads.
    jit::KernelSlot& slot(Want w) { return eq.slots[static_cast<std::size_t>(w)]; }
};

// Neither settings record carries a compiler, even when one is passed in. The unchanged
// `compiler_requests` counter shows that the process compiler was never asked for either.
TEST_F(Slots, InterpretAndDeviceNeverAskForACompiler) {
    for (Backend b : {Backend::INTERPRET, Backend::DEVICE}) {
        eq.options.backend = b;
        const std::uint64_t asked = jit::detail::compiler_requests();
        const jit::RunSettings own = jit::run_settings(eq);
        EXPECT_EQ(own.compiler, nullptr);
        EXPECT_EQ(jit::run_settings(eq, &jit).compiler, nullptr) << "not even a compiler handed in";
        EXPECT_FALSE(jit::kernel_for(eq, Want::JACOBIAN, 5, own)->runs_natively());
        EXPECT_FALSE(access(Want::JACOBIAN, 5)->runs_natively());
        EXPECT_EQ(jit::detail::compiler_requests(), asked);
        EXPECT_EQ(jit.compiles(), 0u);
        EXPECT_EQ(slot(Want::JACOBIAN).counted, 0u);
        // Resets the slots so the DEVICE pass starts from empty slots and does not reuse the
        // record from the INTERPRET pass.
        jit::reset_slots(eq);
    }
}

TEST_F(Slots, WithoutACompilerEveryBackendInterprets) {
    // Two calls return the same value, so the process compiler is created once, and a refusal is
    // remembered the same way.
    EXPECT_EQ(jit::process_compiler(), jit::process_compiler()) << "created once, refusal included";
    for (Backend b : {Backend::COMPILE, Backend::ADAPT}) {
        eq.options.backend = b;
        eq.options.warm_points = 1;
        jit::RunSettings r = jit::run_settings(eq, &jit);
        // The compiler is removed after the settings are built, which leaves ADAPT and COMPILE
        // with no compiler, as on a host that has none.
        r.compiler = nullptr;
        const auto record = jit::kernel_for(eq, Want::VALUE, 8, r);
        EXPECT_FALSE(record->runs_natively());
        EXPECT_FALSE(slot(Want::VALUE).pending.valid());
        // With `warm_points` at 1 and 8 points, ADAPT would have reached the threshold. The count
        // stays 0 because nothing could compile.
        EXPECT_EQ(slot(Want::VALUE).counted, 0u) << "ADAPT counts only when it could compile";
        jit::reset_slots(eq);
    }
}

TEST_F(Slots, CompileStartsAtPreparationAndInstallsWhenFinished) {
    eq.options.backend = Backend::COMPILE;
    eq.options.codegen.codegen_level = Level::O2;
    // Non-default `cache_dir` and `device` make the equality below check that the JIT receives the
    // whole options record and not only its codegen part.
    eq.options.cache_dir = "/var/cache/zel";
    eq.options.device = "gpu:1";
    const auto interpreted = access(Want::VALUE);
    ASSERT_EQ(jit.compiles(), 1u);
    // The plan being compiled is the same object as the plan of the interpreted record returned
    // meanwhile.
    EXPECT_EQ(jit.plans[0], interpreted->plan);
    EXPECT_EQ(interpreted->source, interpreted->plan);
    EXPECT_EQ(jit.options[0].codegen.lanes.width_, 1u) << "the lane rule applies to what the JIT gets";
    EXPECT_TRUE(jit.options[0] == jit::with_lane_rule(eq.options)) << "and the JIT gets the whole record";
    // `pending_level` 2 is the integer value of `Level::O2`, and the installed record later
    // carries it as its level.
    EXPECT_EQ(slot(Want::VALUE).pending_level, 2u);
    EXPECT_FALSE(interpreted->runs_natively());
    // An access with 100 points while the compilation is pending returns the same record pointer
    // and starts no second compilation.
    EXPECT_EQ(access(Want::VALUE, 100), interpreted) << "a running compilation is left alone";
    EXPECT_EQ(jit.compiles(), 1u);

    // Completes compilation 0 with a kernel whose entry is `marker_entry<1>`. The next access
    // harvests it, installs a native record and clears `pending`.
    jit.finish(0, kernel_with(&marker_entry<1>));
    const auto native = access(Want::VALUE);
    EXPECT_TRUE(native->runs_natively());
    EXPECT_EQ(native->level, 2u);
    EXPECT_EQ(native->plan, interpreted->plan);
    EXPECT_FALSE(slot(Want::VALUE).pending.valid());
    EXPECT_FALSE(interpreted->runs_natively()) << "records are immutable; the slot's pointer moved";
    // The Jacobian slot starts its own compilation, which brings the total to 2.
    EXPECT_FALSE(access(Want::JACOBIAN)->runs_natively()) << "each Want compiles its own plan";
    EXPECT_EQ(jit.compiles(), 2u);
}

// Counting trace: 4, 0, 4, 0 gives 8, below 10. The next 4 gives 12, which reaches 10 and starts a
// compilation. After `started`, further points are not added, so `counted` stays 12.
TEST_F(Slots, AdaptStartsOnceEvaluationsReachWarmPoints) {
    eq.options.backend = Backend::ADAPT;
    eq.options.warm_points = 10;
    access(Want::VALUE, 4);
    access(Want::VALUE, 0);
    access(Want::VALUE, 4);
    access(Want::VALUE, 0);
    EXPECT_EQ(slot(Want::VALUE).counted, 8u) << "0-point accesses never count";
    EXPECT_EQ(jit.compiles(), 0u);
    access(Want::VALUE, 4);
    EXPECT_EQ(jit.compiles(), 1u) << "4 + 4 + 4 >= 10 starts during the third evaluation";
    EXPECT_TRUE(slot(Want::VALUE).started);
    access(Want::VALUE, 4);
    EXPECT_EQ(slot(Want::VALUE).counted, 12u);
    EXPECT_EQ(slot(Want::JACOBIAN).counted, 0u) << "each Want counts its own points";
    EXPECT_EQ(jit.compiles(), 1u);
}

// A refusal is stored in `failure` and `pending` is cleared. Later accesses, even with 50 points,
// do not compile again until `reset_slots` clears all five slot fields.
TEST_F(Slots, RefusalIsRecordedAndNotRetriedUntilReset) {
    eq.options.backend = Backend::COMPILE;
    access(Want::VALUE);
    jit.finish(0, std::unexpected(jit::Refusal{errc::jit_module, "no module today"}));
    EXPECT_FALSE(access(Want::VALUE)->runs_natively());
    ASSERT_TRUE(slot(Want::VALUE).failure.has_value());
    EXPECT_EQ(slot(Want::VALUE).failure->code, errc::jit_module);
    EXPECT_EQ(slot(Want::VALUE).failure->text, "no module today");
    EXPECT_FALSE(slot(Want::VALUE).pending.valid());
    access(Want::VALUE, 50);
    EXPECT_EQ(jit.compiles(), 1u);

    jit::reset_slots(eq);
    const jit::KernelSlot& s = slot(Want::VALUE);
    EXPECT_FALSE(s.compiled || s.pending.valid() || s.failure || s.counted || s.started);
    access(Want::VALUE);
    EXPECT_EQ(jit.compiles(), 2u);
}

// An exception from the compiler is not harvested into the slot. `pending` stays valid and
// `failure` stays empty, so every access rethrows until the slot is reset.
TEST_F(Slots, ExceptionIsRethrownOnEveryHarvestUntilReset) {
    eq.options.backend = Backend::COMPILE;
    access(Want::VALUE);
    jit.compilations[0].set_exception(std::make_exception_ptr(std::runtime_error("backend crashed")));
    for (int i = 0; i < 3; ++i) EXPECT_THROW(access(Want::VALUE, 1), std::runtime_error);
    EXPECT_TRUE(slot(Want::VALUE).pending.valid());
    EXPECT_FALSE(slot(Want::VALUE).failure.has_value());
    jit::reset_slots(eq);
    EXPECT_NO_THROW(access(Want::VALUE));
}

/// A finished kernel replaces the installed one only if that one has no runnable entry or a
/// lower level.
TEST_F(Slots, HigherLevelReplacesLowerAndNotTheOtherWay) {
    // One case: the level of the installed kernel, whether that kernel has a runnable entry, the
    // level of the incoming kernel, and whether it should replace the installed one.
    struct Row {
        std::uint8_t installed;
        bool installed_runs;
        std::uint8_t incoming;
        bool replaced;
    };
    // Cases: 2 to 1 keeps the installed kernel, and 2 to 2 keeps it too because equal levels do
    // not replace. 2 to 3 replaces. An installed 3 with a null entry is replaced even by a level 1
    // kernel.
    const Row rows[] = {{2, true, 1, false}, {2, true, 2, false}, {2, true, 3, true}, {3, false, 1, true}};
    eq.options.backend = Backend::COMPILE;
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.installed) << " -> " << int(r.incoming));
        jit::reset_slots(eq);
        // Clearing the compilations makes index 0 in `finish` refer to the compilation just
        // started for this case.
        jit.compilations.clear();
        eq.options.codegen.codegen_level = static_cast<Level>(r.installed);
        access(Want::VALUE);
        // A null entry gives an installed kernel without a runnable entry, for the last case.
        jit.finish(0, kernel_with(r.installed_runs ? &marker_entry<1> : nullptr));
        // The record's level is the integer value of the codegen level that was set.
        ASSERT_EQ(access(Want::VALUE)->level, r.installed);

        // A second compilation of the same plan, as a later policy might start one.
        const jit::KernelEntry later_entry = &marker_entry<1, 1>;
        // Puts an already fulfilled shared future into the slot by hand, so the next access
        // harvests it without going through the scripted compiler.
        std::promise<jit::KernelResult> later;
        slot(Want::VALUE).pending = later.get_future().share();
        slot(Want::VALUE).pending_level = r.incoming;
        later.set_value(kernel_with(later_entry));
        const auto record = access(Want::VALUE);
        // Comparing entry pointers tells which of the two kernels ended up installed.
        EXPECT_EQ(record->kernel->entry == later_entry, r.replaced);
        EXPECT_EQ(record->level, r.replaced ? r.incoming : r.installed);
        EXPECT_FALSE(slot(Want::VALUE).pending.valid());
    }
}

/// Retained object code is adopted only for the same Want, plan, host and code generation
/// settings; a refusal falls back to compiling and no second object is tried.
TEST_F(Slots, AdoptionOfRetainedObjects) {
    // The plan fingerprint and shape that a retained object must match. They are taken before
    // COMPILE is set, and each case resets the slots anyway.
    const std::uint64_t digest = rt::fingerprint(*access(Want::JACOBIAN)->plan);
    const jit::KernelShape shape = rt::shape(*access(Want::JACOBIAN)->plan);
    eq.options.backend = Backend::COMPILE;
    eq.options.codegen.codegen_level = Level::O3;
    jit::RetainedObject match;
    match.want = static_cast<std::uint8_t>(Want::JACOBIAN);
    match.symbol = "zel_kernel_1";
    match.host = jit.host;
    match.digest = digest;
    // Codegen is compared after the lane rule has been applied, which is why changing only the
    // lane width is enough to prevent adoption.
    match.codegen = jit::with_lane_rule(eq.options).codegen;
    match.code = {std::byte{1}, std::byte{2}, std::byte{3}};

    // One case: a label, an edit to the candidate object, whether adoption refuses, the expected
    // number of adopt calls, and whether the record runs natively.
    struct Row {
        const char* what;
        void (*change)(jit::RetainedObject&);
        bool adopt_refuses;
        int adopts;
        bool native;
    };
    const Row rows[] = {
        {"match", [](jit::RetainedObject&) {}, false, 1, true},
        {"codegen field differs", [](jit::RetainedObject& o) { o.codegen.slp = !o.codegen.slp; }, false, 0, false},
        {"lane width differs", [](jit::RetainedObject& o) { o.codegen.lanes.width_ = 4; }, false, 0, false},
        {"host differs", [](jit::RetainedObject& o) { o.host += "x"; }, false, 0, false},
        {"digest differs", [](jit::RetainedObject& o) { ++o.digest; }, false, 0, false},
        {"want differs", [](jit::RetainedObject& o) { o.want = 0; }, false, 0, false},
        {"no code", [](jit::RetainedObject& o) { o.code.clear(); }, false, 0, false},
        {"adopt refuses", [](jit::RetainedObject&) {}, true, 1, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        jit::reset_slots(eq);
        jit.compilations.clear();
        jit.adopts = 0;
        // `adopt_result` is what the scripted compiler returns from an adopt call: either a kernel
        // with a marker entry or a refusal with code `jit_object`.
        jit.adopt_result = r.adopt_refuses ? jit::KernelResult(std::unexpected(jit::Refusal{errc::jit_object, "stale"}))
                                           : jit::KernelResult(kernel_with(&marker_entry<1, 3>));
        jit::RetainedObject o = match;
        r.change(o);
        eq.objects = {o, match};  // the second matches too, but only the first candidate is tried
        // When the edited candidate is not supposed to match, the matching second copy is dropped
        // so that no candidate matches. Where adoption is tried, the second copy stays, and
        // `adopts` remaining 1 shows it was never tried.
        if (r.adopts == 0) eq.objects.pop_back();
        const auto record = access(Want::JACOBIAN);
        EXPECT_EQ(jit.adopts, r.adopts);
        EXPECT_EQ(record->runs_natively(), r.native);
        EXPECT_EQ(jit.compiles(), r.native ? 0u : 1u) << "COMPILE compiles what it did not adopt";
        // The test expects `started` to be set only in the cases that adopt, and not for the
        // compilation that follows a failed adoption.
        EXPECT_EQ(slot(Want::JACOBIAN).started != 0, r.native);
        if (r.native) {
            // The adopted kernel takes level 3 from `Level::O3`.
            EXPECT_EQ(record->level, 3u);
            EXPECT_EQ(jit.adopted_symbol, "zel_kernel_1");
            EXPECT_EQ(jit.adopted_code, match.code);
            // The shape handed to adopt is the Jacobian plan's shape computed above.
            EXPECT_EQ(jit.adopted_shape, shape);
        }
    }
}

// ADAPT adopts at the first access, with 3 points, far below any threshold. A million later points
// start no compilation, so adoption leaves nothing to count toward.
TEST_F(Slots, AdaptAdoptsAtPreparationWithoutCounting) {
    eq.options.backend = Backend::ADAPT;
    jit::RetainedObject o;
    o.want = static_cast<std::uint8_t>(Want::VALUE);
    o.symbol = "v";
    o.host = jit.host;
    o.digest = rt::fingerprint(*access(Want::VALUE)->plan);
    o.codegen = jit::with_lane_rule(eq.options).codegen;
    o.code = {std::byte{7}};
    eq.objects = {o};
    // The access that computed the digest already prepared the slot; resetting it makes the next
    // access prepare it again and consider `eq.objects`.
    jit::reset_slots(eq);
    jit.adopt_result = kernel_with(&marker_entry<1>);
    EXPECT_TRUE(access(Want::VALUE, 3)->runs_natively());
    access(Want::VALUE, 1000000);
    EXPECT_EQ(jit.compiles(), 0u);
}

/// An interpreted slot asked to trim keeps what evaluation reads of its plan; the whole plan,
/// built again on demand, is the plan an untrimmed slot prepares (same steps, same fingerprint),
/// and is built once. With a compiler nothing is trimmed: the JIT needs the node table.
TEST_F(Slots, TrimmedPlansKeepWhatEvaluationReadsAndComeBackWhole) {
    // Swaps a fresh arena in, builds `whole`, then swaps back. `whole` has the same model in its
    // own arena, so nothing is shared with `eq`.
    auto other = std::make_shared<rt::Builder>();
    std::swap(arena, other);
    rt::EquationState whole = make_equation();  // the same model in its own arena
    std::swap(arena, other);
    // No compiler is passed, and plans are to be trimmed.
    jit::RunSettings trim = jit::run_settings(eq);
    trim.trim_plans = true;
    for (std::size_t w = 0; w < rt::want_count; ++w) {
        const auto want = static_cast<Want>(w);
        const auto t = jit::kernel_for(eq, want, 0, trim);
        const auto u = jit::kernel_for(whole, want, 0, jit::run_settings(whole));
        ASSERT_TRUE(t->trimmed && !u->trimmed) << w;
        const rt::Graph<double>&a = *t->plan, &b = *u->plan;
        // The trimmed plan drops its node table, order, live set and edge graph.
        EXPECT_TRUE(a.nodes.empty() && a.order.empty() && a.live.empty() && num_vertices(a.edges) == 0) << w;
        EXPECT_EQ(a.steps, b.steps) << w;
        // Everything evaluation reads must equal the untrimmed plan of the separate equation.
        EXPECT_TRUE(a.roots == b.roots && a.value_count == b.value_count && a.first_count == b.first_count &&
                    a.second_count == b.second_count && a.color == b.color && a.scatter == b.scatter &&
                    a.cell == b.cell && a.rowptr == b.rowptr && a.col == b.col && a.columns == b.columns &&
                    a.names == b.names && a.seeds == b.seeds && a.inputs() == b.inputs())
            << w;
        EXPECT_EQ(t->program->size(), u->program->size()) << w;

        // Rebuilds the whole plan on demand but keeps the same program pointer. A second call and
        // a later `kernel_for` both return this one record.
        const auto full = jit::full_record(eq, want, trim);
        EXPECT_FALSE(full->trimmed);
        EXPECT_EQ(full->program, t->program) << "the program is kept, not lowered again";
        EXPECT_EQ(rt::fingerprint(*full->plan), rt::fingerprint(b)) << w;
        EXPECT_EQ(full->plan->steps, b.steps);
        EXPECT_EQ(jit::full_record(eq, want, trim), full) << "built once";
        EXPECT_EQ(jit::kernel_for(eq, want, 0, trim), full);
    }

    jit::reset_slots(eq);
    eq.options.backend = Backend::COMPILE;
    jit::RunSettings compiling = jit::run_settings(eq, &jit);
    compiling.trim_plans = true;
    // With a compiler, `trim_plans` is ignored, because the plan handed to the JIT still has its
    // nodes.
    const auto c = jit::kernel_for(eq, Want::VALUE, 0, compiling);
    EXPECT_FALSE(c->trimmed);
    ASSERT_EQ(jit.compiles(), 1u);
    EXPECT_FALSE(jit.plans[0]->nodes.empty());

    // ADAPT interprets a trimmed plan until the slot is warm, and compiles the whole plan.
    jit::reset_slots(eq);
    eq.options.backend = Backend::ADAPT;
    eq.options.warm_points = 2;
    jit::RunSettings adapting = jit::run_settings(eq, &jit);
    adapting.trim_plans = true;
    // `warm_points` is 2 and this access adds 1 point, so it stays interpreted and trimmed.
    // `compiles()` stays at 1 from the COMPILE case, since the compilations were not cleared.
    const auto cold = jit::kernel_for(eq, Want::VALUE, 1, adapting);
    EXPECT_TRUE(cold->trimmed);
    EXPECT_EQ(jit.compiles(), 1u);
    // 1 + 1 reaches 2, so this access starts compilation index 1 of the whole plan and returns an
    // untrimmed record that shares the cold record's program.
    const auto warm = jit::kernel_for(eq, Want::VALUE, 1, adapting);
    ASSERT_EQ(jit.compiles(), 2u);
    EXPECT_FALSE(warm->trimmed);
    EXPECT_EQ(warm->program, cold->program);
    // The plan given to the JIT has the same fingerprint as the untrimmed plan of the separate
    // equation.
    EXPECT_EQ(rt::fingerprint(*jit.plans[1]),
              rt::fingerprint(*jit::kernel_for(whole, Want::VALUE, 0, jit::run_settings(whole))->plan));
}

// The test thread holds the lock, and the finisher can only finish the compilation after taking
// the same lock. The wait returns true only if it releases the lock while waiting; otherwise the
// two threads would block each other.
TEST_F(Slots, WaitForKernelReleasesTheLockWhileWaiting) {
    eq.options.backend = Backend::COMPILE;
    std::lock_guard held(gil());
    access(Want::VALUE);
    std::thread finisher([&] {
        // Runs only once the waiter has released the stand-in interpreter lock.
        std::lock_guard also(gil());
        jit.finish(0, kernel_with(&marker_entry<1>));
    });
    EXPECT_TRUE(jit::wait_for_kernel<Unlocked>(eq, Want::VALUE, jit::run_settings(eq, &jit), [] {}));
    finisher.join();

    jit::reset_slots(eq);
    access(Want::VALUE);
    // Index 1 because the compilations were not cleared after the reset. A refusal makes the wait
    // return false, and so does INTERPRET, which starts nothing to wait for.
    jit.finish(1, std::unexpected(jit::Refusal{errc::jit_verify, ""}));
    EXPECT_FALSE(jit::wait_for_kernel<Unlocked>(eq, Want::VALUE, jit::run_settings(eq, &jit), [] {}));
    eq.options.backend = Backend::INTERPRET;
    jit::reset_slots(eq);
    EXPECT_FALSE(jit::wait_for_kernel<Unlocked>(eq, Want::VALUE, jit::run_settings(eq, &jit), [] {}));
}

/// A wait stopped between two of its slices (Ctrl-C, in the module) returns with the lock held
/// again and leaves the compilation pending in its slot; a later wait still installs its kernel.
TEST_F(Slots, StoppedWaitLeavesTheCompilationPending) {
    // Thrown by the check callback on its second call, in place of the stop request that
    // interrupts a real wait.
    struct Stopped {};
    eq.options.backend = Backend::COMPILE;
    std::lock_guard held(gil());
    access(Want::VALUE);
    int checks = 0;
    EXPECT_THROW(jit::wait_for_kernel<Unlocked>(eq, Want::VALUE, jit::run_settings(eq, &jit),
                                                [&] {
                                                    // Each check runs while the lock is released.
                                                    EXPECT_FALSE(holding());
                                                    if (++checks == 2) throw Stopped{};
                                                }),
                 Stopped);
    // After the throw the lock is held again, and the compilation is still pending in the slot, so
    // the access returns an interpreted record.
    EXPECT_TRUE(holding());
    EXPECT_EQ(checks, 2);
    EXPECT_TRUE(slot(Want::VALUE).pending.valid());
    EXPECT_FALSE(access(Want::VALUE)->runs_natively());

    // A later wait installs the kernel from the same compilation, with no second compilation
    // started.
    jit.finish(0, kernel_with(&marker_entry<1>));
    EXPECT_TRUE(jit::wait_for_kernel<Unlocked>(eq, Want::VALUE, jit::run_settings(eq, &jit), [] {}));
    EXPECT_EQ(jit.compiles(), 1u);
}

} // namespace
} // namespace zel::test
