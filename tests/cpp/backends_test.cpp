// Every evaluation backend against the reference evaluator: a few representative models, their
// values, Jacobians, Hessians and Hessian-vector products, at batch sizes on both sides of the
// 8-point lane width, with and without fused multiply-adds in the plan.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "backend_fixture.hpp"
#include "reference_eval.hpp"

namespace zel::test {
namespace {

using rt::Op;
using rt::Want;

struct Model {
    const char* name;
    /// Builds the outputs in a fresh arena holding the model's symbols.
    std::function<std::vector<std::uint32_t>(rt::Builder&)> build;
    /// Value of symbol j (in name order) at point p; every model keeps away from its domain edges.
    std::function<double(std::size_t j, std::size_t p)> point;
};

const std::vector<Model> models{
    {"product and sine",
     [](rt::Builder& a) {
         const auto x = a.symbol("x"), y = a.symbol("y");
         return std::vector{a.make(Op::add, a.make(Op::mul, x, y), a.make(Op::sin, x))};
     },
     [](std::size_t j, std::size_t p) { return j == 0 ? 0.37 * p - 1.3 : 2.0 - 0.29 * p; }},
    {"three outputs, branches and two-argument functions",
     [](rt::Builder& a) {
         const auto x = a.symbol("x"), y = a.symbol("y"), z = a.symbol("z");
         const auto sq = a.make(Op::mul, x, x);
         return std::vector{
             a.make(Op::add, a.make(Op::select, a.make(Op::lt, x, y), sq, y), a.make(Op::hypot, x, z)),
             a.make(Op::mul, a.make(Op::atan2, y, x), a.make(Op::exp, a.make(Op::neg, z))),
             a.make(Op::div, a.make(Op::pow, z, a.constant(2.5)), a.make(Op::add, a.constant(1.0), sq)),
             a.make(Op::max, a.make(Op::tanh, y), a.make(Op::log, z))};
     },
     [](std::size_t j, std::size_t p) {
         switch (j) {
         case 0: return 0.45 * p - 2.0;                    // x crosses y: both branches
         case 1: return 1.1 - 0.2 * (p % 4);
         default: return 0.6 + 0.13 * p;                   // z > 0 for pow and log
         }
     }},
    {"Rosenbrock chain over five symbols",
     [](rt::Builder& a) {
         std::vector<std::uint32_t> x;
         for (const char* n : {"a", "b", "c", "d", "e"}) x.push_back(a.symbol(n));
         std::uint32_t sum = a.constant(0.0);
         for (std::size_t i = 0; i + 1 < x.size(); ++i) {
             const auto d = a.make(Op::add, x[i + 1], a.make(Op::neg, a.make(Op::mul, x[i], x[i])));
             const auto e = a.make(Op::add, a.constant(1.0), a.make(Op::neg, x[i]));
             sum = a.make(Op::add, sum,
                          a.make(Op::add, a.make(Op::mul, a.constant(100.0), a.make(Op::mul, d, d)), a.make(Op::mul, e, e)));
         }
         return std::vector{sum};
     },
     [](std::size_t j, std::size_t p) { return std::cos(0.7 * p + j) * (1.0 + 0.1 * j); }},
};

/// |got − want| within a few roundings of the larger of the two; a fused step rounds once where
/// the reference rounds twice. Infinities and NaN must agree exactly.
bool agrees(double got, double want) {
    if (std::isnan(want) || std::isinf(want)) return std::isnan(want) ? std::isnan(got) : got == want;
    return rt::reference::close(got, want, 1e-12);
}

class Backends : public BackendTest {};

TEST_P(Backends, AgreeWithTheReferenceEvaluator) {
    for (const Model& m : models) {
        for (const bool contract : {true, false}) {
            for (const Want want : {Want::VALUE, Want::JACOBIAN, Want::HESSIAN, Want::HVP}) {
                for (const std::size_t points : {1, 7, 8, 9, 13}) {
                    SCOPED_TRACE(std::string(m.name) + ", Want " + std::string(rt::want_names[std::size_t(want)]) +
                                 ", " + std::to_string(points) + " points" + (contract ? ", fused" : ""));
                    auto arena = std::make_shared<rt::Builder>();
                    auto eq = equation(arena, m.build(*arena), contract);
                    const std::size_t symbols = arena->names().size();
                    // HVP reads a direction after the symbols: one seed per symbol.
                    const std::size_t inputs = symbols + (want == Want::HVP ? symbols : 0);
                    std::vector<std::vector<double>> in(inputs, std::vector<double>(points));
                    for (std::size_t j = 0; j < inputs; ++j)
                        for (std::size_t p = 0; p < points; ++p)
                            in[j][p] = j < symbols ? m.point(j, p) : 0.5 - 0.25 * ((j + p) % 5);

                    const Evaluation e = evaluate(*eq, want, in);
                    ASSERT_LE(e.plan->inputs(), inputs);
                    ASSERT_GT(e.plan->roots.size(), 0u);
                    for (std::size_t p = 0; p < points; ++p) {
                        std::vector<double> at;
                        for (const auto& c : in) at.push_back(c[p]);
                        const std::vector<double> want_values = rt::reference::evaluate(*arena, at);
                        for (std::size_t k = 0; k < e.plan->roots.size(); ++k) {
                            const double w = want_values[e.plan->roots[k]], g = e.roots[k][p];
                            EXPECT_TRUE(agrees(g, w)) << "root " << k << " at point " << p << ": " << g << " vs " << w;
                        }
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Every, Backends, ::testing::ValuesIn(tested_backends), backend_name);

} // namespace
} // namespace zel::test
