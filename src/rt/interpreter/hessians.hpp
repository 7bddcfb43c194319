// The several-output Hessian sweep: value, Jacobian and dense Hessians of every output of an
// equation at one point, by one program over the whole arena.
#pragma once

#include <cstddef>
#include <span>

#include "rt/equation_state.hpp"

namespace zel::rt {

/// Where the several-output Hessian sweep writes, as strides in doubles:
/// value[o * value_stride], J[o * jacobian_row + j * jacobian_col],
/// H[o * hessian_out + k * hessian_row + j * hessian_col].
struct HessianColumns {
    double* value = nullptr;
    std::ptrdiff_t value_stride = 1;
    double* jacobian = nullptr;
    std::ptrdiff_t jacobian_row = 0, jacobian_col = 1;
    double* hessian = nullptr;
    std::ptrdiff_t hessian_out = 0, hessian_row = 0, hessian_col = 1;
};

/// Value, Jacobian and dense Hessians of every output at one point (the first value of each
/// of `inputs`, one column per symbol). Builds the per-output Hessian blocks and, once for the
/// life of the equation, the program that evaluates them all (`eq.hessian_program`). Runs with the interpreter
/// lock held, which serialises both.
void sweep_hessians(EquationState& eq, std::span<const double* const> inputs, const HessianColumns& out);

} // namespace zel::rt
