// Dense results from derivative entries: Jacobian targets and structural zeros, Hessian recovery.
#include <gtest/gtest.h>

#include <vector>

#include "rt/scatter.hpp"

namespace zel::rt {
namespace {

constexpr double unset = -7.0;  // stands for memory evaluation has not written yet

struct Case {
    const char* name;
    Pattern pattern;
    std::size_t outputs;
};

// Writes entry e's value (100 + 10 e + p) at point p through the targets, after zeroing.
std::vector<double> dense(const Case& c, std::uint64_t count) {
    std::vector<double> J(c.outputs * c.pattern.columns * count, unset);
    std::vector<double*> targets(c.pattern.col.size());
    jacobian_targets(c.pattern, J.data(), count, targets);
    zero_structural(c.pattern, J.data(), c.outputs, count);
    for (std::size_t e = 0; e < targets.size(); ++e)
        for (std::uint64_t p = 0; p < count; ++p) targets[e][p] = 100.0 + 10.0 * e + p;
    return J;
}

// The same through an entry buffer and scatter_jacobian, the reference.
std::vector<double> scattered(const Case& c, std::uint64_t count) {
    std::vector<double> entries(c.pattern.col.size() * count);
    for (std::size_t e = 0; e < c.pattern.col.size(); ++e)
        for (std::uint64_t p = 0; p < count; ++p) entries[e * count + p] = 100.0 + 10.0 * e + p;
    std::vector<double> J(c.outputs * c.pattern.columns * count, unset);
    scatter_jacobian(entries.data(), J.data(), c.pattern, c.outputs, count);
    return J;
}

TEST(Scatter, TargetsAndStructuralZerosEqualTheScatter) {
    const Case cases[] = {
        {"dense", {{0, 3, 6}, {0, 1, 2, 0, 1, 2}, 3}, 2},
        {"gaps and an empty row", {{0, 2, 2, 3}, {0, 2, 1}, 4}, 3},
        {"no columns", {{0, 0}, {}, 0}, 1},
        {"a row read from a file out of order", {{0, 3}, {2, 0, 1}, 4}, 1},
        {"ascending, then out of order", {{0, 3, 5}, {0, 3, 1, 1, 2}, 4}, 2},
    };
    for (const Case& c : cases)
        for (std::uint64_t count : {1u, 3u}) EXPECT_EQ(dense(c, count), scattered(c, count)) << c.name;
}

TEST(Scatter, RecoverHessianWritesEveryElement) {
    // Two symbols, two colours: colour 0 holds column 0 (rows 0 and 1), colour 1 column 1 (row 0).
    const std::vector<std::uint64_t> color{0, 1}, scatter{0, 0, 1, no_entry}, cell{0, 1, 2, no_entry};
    const std::vector<double> entries{1.0, 2.0, 3.0};
    std::vector<double> H(4, unset);
    recover_hessian(entries.data(), H.data(), color, scatter, cell, 2, 1);
    EXPECT_EQ(H, (std::vector<double>{1.0, 3.0, 2.0, 0.0}));
    // Two points: every element holds its two points side by side.
    const std::vector<double> two{1.0, -1.0, 2.0, -2.0, 3.0, -3.0};
    std::vector<double> H2(8, unset);
    recover_hessian(two.data(), H2.data(), color, scatter, cell, 2, 2);
    EXPECT_EQ(H2, (std::vector<double>{1.0, -1.0, 3.0, -3.0, 2.0, -2.0, 0.0, 0.0}));
}

} // namespace
} // namespace zel::rt
