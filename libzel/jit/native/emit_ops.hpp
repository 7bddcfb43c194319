// Operation lowering, the half of emission that knows what each step computes: the IR of every
// operation on one point or on W lanes, its C library or vector math calls and their helper
// functions (emit_ops.cpp). The kernel's functions and loops, and where values live (input
// columns, scratch slots, root columns), are emit.cpp's; it reads operands and hands them here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include <llvm/ADT/STLFunctionalExtras.h>
#include <llvm/IR/IRBuilder.h>

#include "native.hpp"
#include "zel/plan_view.hpp"

namespace zel::jit::native {

/// Emits the operations of one plan into one module, W lanes at a time (W = 1: scalars), through
/// the emitter's builder at its insertion point.
class OpEmitter {
public:
    /// A node's value in the part being emitted, as the kernel holds it (emit.cpp).
    using Read = llvm::function_ref<llvm::Value*(std::uint32_t)>;

    OpEmitter(const rt::Graph<double>& plan, std::uint32_t lanes, const VectorMath* math, llvm::Module& module,
              llvm::IRBuilder<>& b, const llvm::TargetMachine& machine);

    /// double, or the vector of W lanes.
    llvm::Type* type() const noexcept { return type_; }
    llvm::Constant* number(double v) { return llvm::ConstantFP::get(type_, v); }

    /// Marks `f`, a function that runs operations, with what their code needs: the host's CPU and
    /// features, and the vector width the vector math calls take.
    void prepare(llvm::Function* f) const;
    /// Emission moves to the start of `f`: its lane slots are made anew on first need.
    void enter(llvm::Function* f);

    /// Pairs the sines and cosines of one operand among the steps `range` (see pair_sines in
    /// emit_ops.cpp); the steps of that range are then emitted in order through step().
    void pair_sines(const Split::Part& range);
    /// The value step `s` computes, its operands read through `read`; a step of a leaf is the
    /// kernel's own (a number or a load of its input column), never asked for here.
    llvm::Value* step(const rt::Step& s, Read read);

private:
    llvm::Value* operation(std::uint32_t n, Read read);
    llvm::Type* f64() { return b_.getDoubleTy(); }
    llvm::Type* ptr() { return b_.getPtrTy(); }
    llvm::Value* intrinsic(llvm::Intrinsic::ID id, std::initializer_list<llvm::Value*> args) {
        return b_.CreateIntrinsic(id, {type_}, llvm::ArrayRef<llvm::Value*>(args.begin(), args.size()));
    }
    llvm::Value* libm(rt::Op op, llvm::Value* x, llvm::Value* y);
    /// mod: the C library's fmod (per lane, as libm operations without vector math), then the
    /// divisor's sign as scalar::mod gives it.
    llvm::Value* mod(llvm::Value* x, llvm::Value* y);
    llvm::Value* per_lane(rt::Op op, llvm::FunctionCallee scalar, llvm::Value* x, llvm::Value* y);
    llvm::Value* const* lane_slots(llvm::Type* lanes);
    bool calls_libm(rt::Op op) const { return width_ == 1 || math_width_ == 0 || !math_->has(op, math_width_); }
    std::pair<llvm::Value*, llvm::Value*> sincos(llvm::Value* x);
    llvm::Value* vector_math(rt::Op op, llvm::Value* x, llvm::Value* y);

    const rt::Graph<double>& plan_;
    rt::PlanView g_;
    const std::uint32_t width_;
    const VectorMath* math_;
    const std::uint32_t math_width_;  ///< the vector math variant every pass calls; 0: libm per lane
    llvm::Module& m_;
    llvm::IRBuilder<>& b_;
    const std::string cpu_, features_;
    llvm::Type* type_ = nullptr;
    llvm::Function* function_ = nullptr;   ///< the function being emitted
    llvm::Value* lane_slots_[3] = {};      ///< its stack slots handed to the per-lane helpers
    std::array<llvm::Function*, rt::op_count> lane_helpers_{};
    llvm::Function* sincos_helper_ = nullptr;
    /// In the part being emitted: the sine and the cosine of one operand, each the other's
    /// partner, and a partner's value computed ahead of its step by the call that made both.
    std::unordered_map<std::uint32_t, std::uint32_t> partner_;
    std::unordered_map<std::uint32_t, llvm::Value*> ahead_;
};

} // namespace zel::jit::native
