// Loop emission: the pass of a kernel whose plan runs as loops (loop_plan.cpp), one loop per run
// of a form's units instead of one copy of its operations per instance (emit_loops.cpp). The
// kernel's skeleton (entry, loop over points, last pass) stays emit.cpp's; what each operation
// computes stays operation lowering's (emit_ops.cpp).
#pragma once

#include <cstdint>
#include <memory>

#include <llvm/IR/IRBuilder.h>

#include "emit_ops.hpp"
#include "native.hpp"

namespace zel::jit::native {

/// Emits the looped pass of one plan into one module through the kernel's builder.
class LoopEmitter {
public:
    /// `lanes`: the points of one pass (the width of a slot); `vector_lanes`: how many instances
    /// of one loop share a vector where a pass has one point.
    LoopEmitter(const rt::Graph<double>& plan, const LoopPlan& loops, std::uint32_t lanes, std::uint32_t vector_lanes,
                const VectorMath* math, llvm::Module& module, llvm::IRBuilder<>& b, const llvm::TargetMachine& machine);
    ~LoopEmitter();

    /// Bytes of scratch memory the slots take, at its start.
    std::uint64_t slot_bytes() const noexcept;
    /// Fills the constants' slots at `scratch`; once per kernel call, before its first pass.
    void constants(llvm::Value* scratch);
    /// The body of `pass` (the six arguments of every pass), its builder at the end of its entry
    /// block: the inputs into their slots, the loops (in functions of bounded size), the roots
    /// out to their columns. Leaves the builder at the end of the pass, before its return.
    void pass(llvm::Function* pass);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace zel::jit::native
