// Tests run once per evaluation backend: the interpreter and the JIT's compiled kernels. Every run
// goes through dispatch exactly as the module's does; under a compiling backend it first waits for
// the kernel and requires that it runs natively, so no test passes on the interpreter's fallback.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "eval_fixture.hpp"

namespace zel::test {

inline const std::vector<jit::Backend> tested_backends{jit::Backend::INTERPRET, jit::Backend::COMPILE};

inline std::string backend_name(const ::testing::TestParamInfo<jit::Backend>& info) {
    switch (info.param) {
    case jit::Backend::INTERPRET: return "Interpret";
    case jit::Backend::COMPILE: return "Compile";
    case jit::Backend::ADAPT: return "Adapt";
    case jit::Backend::DEVICE: return "Device";
    }
    return "Unknown";
}

/// Every root of one Want's plan at every point: `roots[k][p]`, and the plan they came from.
struct Evaluation {
    rt::Plan plan;
    std::vector<std::vector<double>> roots;
};

class BackendTest : public ::testing::TestWithParam<jit::Backend> {
protected:
    /// An equation over `arena` evaluated by the backend under test; `contract` fuses products
    /// into additions when its plans are built.
    std::unique_ptr<TestEquation> equation(std::shared_ptr<rt::Builder> arena, std::vector<std::uint32_t> outputs,
                                           bool contract) const {
        auto eq = std::make_unique<TestEquation>(std::move(arena), std::move(outputs), false);
        eq->options.backend = GetParam();
        eq->options.codegen.contract = contract;
        return eq;
    }

    /// Evaluates `want` at every point of `inputs` (column j holds input j: symbols, then the
    /// direction or weights where the Want takes one),
    /// with the stand-in interpreter lock held as the module holds the real one. Output columns
    /// start as a sentinel no model here computes, so a root left unwritten shows.
    Evaluation evaluate(TestEquation& eq, rt::Want want, const std::vector<std::vector<double>>& inputs) const {
        std::lock_guard held(gil());
        const std::uint64_t points = inputs.empty() ? 0 : inputs.front().size();
        if (GetParam() != jit::Backend::INTERPRET) {
            const bool native = jit::wait_for_kernel<Unlocked>(eq, want, jit::run_settings(eq, eq.compiler), [] {});
            EXPECT_TRUE(native) << "the backend under test fell back to the interpreter";
        }
        Evaluation e;
        e.plan = jit::kernel_for(eq, want, 0, jit::run_settings(eq, eq.compiler))->plan;
        e.roots.assign(e.plan->roots.size(), std::vector<double>(points, sentinel()));
        std::vector<double*> columns;
        for (auto& r : e.roots) columns.push_back(r.data());
        const std::span<double* const> all(columns);
        const std::size_t v = e.plan->value_count, f = e.plan->first_count;
        std::vector<const double*> in;
        for (const auto& c : inputs) in.push_back(c.data());
        // A direction or weights are given whole, as the module gives them; the plan reads the seeds
        // it has.
        const bool vector = want == rt::Want::HVP || want == rt::Want::VJP || want == rt::Want::JVP;
        const auto status = eq.run_want(want, in, points, rt::OutputColumns{all.first(v), all.subspan(v, f), all.subspan(v + f)},
                                        vector ? rt::ExtraColumns::ignore : rt::ExtraColumns::refuse);
        EXPECT_TRUE(status.has_value()) << "dispatch refused the call";
        return e;
    }

    static constexpr double sentinel() { return -1234.5; }
};

} // namespace zel::test
