// Emission: a plan becomes the LLVM functions of one kernel with the five-argument entry, W
// points per pass (W is the lane width; 1 makes a scalar kernel):
//
//   zel_kernel(in, values, first, second, points)
//     full passes   pass(in, values, first, second, p, scratch)   p = 0, W, ... < points − points % W
//     last pass     the points left over, fewer than W, copied into W lanes of scratch memory (the
//                   last point repeated in the lanes beyond them, as the interpreter pads), run as
//                   one more pass on those lanes, and their results copied out
//   pass(...)       the plan's steps on W lanes at point p: one function, or for a plan split into
//                   parts (split.cpp) one call of each part in order, the values that cross from
//                   a part to a later one held in scratch slots of W lanes; or, for a plan with
//                   repeated structure (loop_plan.cpp), its loops over their instances, every
//                   value between units in a scratch slot (emit_loops.cpp), the constants' slots
//                   filled once by the entry before its first pass
//
// A root is stored to its column right after the step that computes it, so that it is not held
// to the end of a long pass. The last pass runs the full passes' code: a kernel has one copy of
// its steps, whatever its width.
//
// This file is the kernel's skeleton: its functions, the loops over points and lanes, and where
// values live (input columns, the tape of a part, scratch slots, root columns). What each step
// computes is operation lowering's (emit_ops.cpp).
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <llvm/IR/Constants.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/GlobalVariable.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>

#include "emit_loops.hpp"
#include "emit_ops.hpp"
#include "native.hpp"
#include "zel/plan_view.hpp"

namespace zel::jit::native {

namespace {

using rt::Op;

class Emitter {
public:
    Emitter(const rt::Graph<double>& plan, const Split& split, const LoopPlan* loops, std::uint32_t lanes,
            std::uint32_t vector_lanes, const VectorMath* math, llvm::Module& module, llvm::IRBuilder<>& b,
            const llvm::TargetMachine& machine)
        : plan_(plan), g_(plan), split_(split), width_(lanes), m_(module), b_(b),
          ops_(plan, lanes, math, module, b, machine), tape_(plan.nodes.size(), nullptr) {
        if (loops) loops_.emplace(plan, *loops, lanes, vector_lanes, math, module, b, machine);
    }

    void kernel();

private:
    /// The arguments of the function being emitted and what it has loaded from them.
    struct Frame {
        llvm::Value* in = nullptr;
        llvm::Value* groups[3] = {};
        llvm::Value* point = nullptr;
        llvm::Value* scratch = nullptr;
        std::vector<llvm::Value*> inputs;  ///< input column addresses, loaded on first use
    };

    const rt::Graph<double>& plan_;
    rt::PlanView g_;
    const Split& split_;
    const std::uint32_t width_;
    llvm::Module& m_;
    llvm::IRBuilder<>& b_;
    OpEmitter ops_;
    std::optional<LoopEmitter> loops_;  ///< where the plan runs as loops
    Frame frame_;
    std::vector<llvm::Value*> tape_;      ///< the value of each node in the part being emitted
    std::vector<std::uint32_t> touched_;  ///< the nodes with a tape entry

    llvm::Type* f64() { return b_.getDoubleTy(); }
    llvm::Type* i64() { return b_.getInt64Ty(); }
    llvm::Type* ptr() { return b_.getPtrTy(); }
    llvm::Constant* index(std::uint64_t v) { return llvm::ConstantInt::get(i64(), v); }

    llvm::Function* function(const std::string& name, bool internal);
    void enter(llvm::Function* f);
    void part(std::size_t p);
    void set(std::uint32_t n, llvm::Value* v);
    llvm::Value* read(std::uint32_t n);
    llvm::Value* leaf(std::uint32_t n);
    llvm::Value* input(std::size_t j);
    llvm::Value* slot_address(std::uint32_t slot) { return b_.CreateInBoundsGEP(f64(), frame_.scratch, index(std::uint64_t{slot} * width_)); }
    void counted(llvm::Value* end, std::uint64_t step, const std::function<void(llvm::Value*)>& body);
    void last_pass(llvm::Function* pass, llvm::Value* full, llvm::Value* points, llvm::Value* scratch);
    /// Scratch memory a pass keeps its values in: the slots of split parts, or of the loops.
    std::uint64_t cross_bytes() const {
        return loops_ ? loops_->slot_bytes() : std::uint64_t{split_.slots} * width_ * sizeof(double);
    }
};

llvm::Function* Emitter::function(const std::string& name, bool internal) {
    llvm::FunctionType* type =
        internal ? llvm::FunctionType::get(b_.getVoidTy(), {ptr(), ptr(), ptr(), ptr(), i64(), ptr()}, false)
                 : llvm::FunctionType::get(b_.getVoidTy(), {ptr(), ptr(), ptr(), ptr(), i64()}, false);
    llvm::Function* f = llvm::Function::Create(
        type, internal ? llvm::Function::InternalLinkage : llvm::Function::ExternalLinkage, name, m_);
    f->setDoesNotThrow();
    ops_.prepare(f);
    // The arrays of column addresses are only read, by anyone, while a kernel runs.
    for (unsigned a = 0; a < 4; ++a) {
        f->addParamAttr(a, llvm::Attribute::NoCapture);
        f->addParamAttr(a, llvm::Attribute::ReadOnly);
        f->addParamAttr(a, llvm::Attribute::NoAlias);
    }
    return f;
}

void Emitter::enter(llvm::Function* f) {
    frame_ = Frame{};
    frame_.in = f->getArg(0);
    for (unsigned k = 0; k < 3; ++k) frame_.groups[k] = f->getArg(1 + k);
    frame_.point = f->getArg(4);
    frame_.scratch = f->arg_size() > 5 ? f->getArg(5) : nullptr;
    frame_.inputs.assign(plan_.inputs(), nullptr);
    ops_.enter(f);
    b_.SetInsertPoint(llvm::BasicBlock::Create(m_.getContext(), "entry", f));
}

llvm::Value* Emitter::input(std::size_t j) {
    llvm::Value*& column = frame_.inputs[j];
    if (!column) column = b_.CreateAlignedLoad(ptr(), b_.CreateConstInBoundsGEP1_64(ptr(), frame_.in, j), llvm::Align(8));
    return column;
}

void Emitter::set(std::uint32_t n, llvm::Value* v) {
    if (!tape_[n]) touched_.push_back(n);
    tape_[n] = v;
}

/// A node's value in the part being emitted: computed in it, a leaf made again, or a value an
/// earlier part left in its slot (split() has checked that one of these holds).
llvm::Value* Emitter::read(std::uint32_t n) {
    if (tape_[n]) return tape_[n];
    llvm::Value* v = rt::kind(g_.op(n)) == rt::OpKind::leaf
                         ? leaf(n)
                         : b_.CreateAlignedLoad(ops_.type(), slot_address(split_.slot[n]), llvm::Align(8));
    set(n, v);
    return v;
}

/// A leaf's value: its number, or its input column's value at the pass's point.
llvm::Value* Emitter::leaf(std::uint32_t n) {
    if (g_.op(n) == Op::constant) return ops_.number(g_.value(n));
    return b_.CreateAlignedLoad(ops_.type(), b_.CreateInBoundsGEP(f64(), input(g_.input_of(n)), frame_.point),
                                llvm::Align(8));
}

void Emitter::part(std::size_t p) {
    for (std::uint32_t n : touched_) tape_[n] = nullptr;
    touched_.clear();
    const Split::Part& range = split_.parts[p];
    auto store = std::lower_bound(split_.root_stores.begin(), split_.root_stores.end(), range.begin,
                                  [](const Split::RootStore& r, std::size_t step) { return r.step < step; });
    ops_.pair_sines(range);
    auto read_node = [this](std::uint32_t n) { return read(n); };
    for (std::size_t i = range.begin; i < range.end; ++i) {
        const rt::Step& s = plan_.steps[i];
        llvm::Value* v = s.left == rt::no_node && rt::kind(g_.op(s.node)) == rt::OpKind::leaf ? leaf(s.node)
                                                                                              : ops_.step(s, read_node);
        set(s.node, v);
        // Kept for a later part that reads it.
        const std::uint32_t reader = split_.last_reader[s.node];
        if (reader != no_slot && p < reader)
            b_.CreateAlignedStore(v, slot_address(split_.slot[s.node]), llvm::Align(8));
        for (; store != split_.root_stores.end() && store->step == i; ++store) {
            const std::uint64_t k = store->root;
            const std::uint64_t vc = plan_.value_count, fc = plan_.first_count;
            const unsigned group = k < vc ? 0 : k < vc + fc ? 1 : 2;
            const std::uint64_t at = group == 0 ? k : group == 1 ? k - vc : k - vc - fc;
            llvm::Value* column =
                b_.CreateAlignedLoad(ptr(), b_.CreateConstInBoundsGEP1_64(ptr(), frame_.groups[group], at), llvm::Align(8));
            b_.CreateAlignedStore(v, b_.CreateInBoundsGEP(f64(), column, frame_.point), llvm::Align(8));
        }
    }
}

void Emitter::counted(llvm::Value* end, std::uint64_t step, const std::function<void(llvm::Value*)>& body) {
    llvm::LLVMContext& cx = m_.getContext();
    llvm::Function* f = b_.GetInsertBlock()->getParent();
    llvm::BasicBlock* before = b_.GetInsertBlock();
    llvm::BasicBlock* head = llvm::BasicBlock::Create(cx, "loop", f);
    llvm::BasicBlock* after = llvm::BasicBlock::Create(cx, "loop.end", f);
    b_.CreateCondBr(b_.CreateICmpULT(index(0), end), head, after);
    b_.SetInsertPoint(head);
    llvm::PHINode* i = b_.CreatePHI(i64(), 2, "i");
    i->addIncoming(index(0), before);
    body(i);
    llvm::Value* next = b_.CreateAdd(i, index(step), "i.next", true, true);
    i->addIncoming(next, b_.GetInsertBlock());
    b_.CreateCondBr(b_.CreateICmpULT(next, end), head, after);
    b_.SetInsertPoint(after);
}

/// The last, partial pass of a vector kernel. Scratch holds, after the slots of the split parts:
/// the input and output column address arrays the pass reads, then W lanes per input the plan
/// reads, then W lanes per root.
void Emitter::last_pass(llvm::Function* pass, llvm::Value* full, llvm::Value* points, llvm::Value* scratch) {
    std::vector<std::uint32_t> reads;
    {
        std::vector<bool> read(plan_.inputs(), false);
        for (const rt::Step& s : plan_.steps) {
            const Op op = g_.op(s.node);
            if (s.left == rt::no_node && (op == Op::var || op == Op::seed)) read[g_.input_of(s.node)] = true;
        }
        for (std::uint32_t j = 0; j < read.size(); ++j)
            if (read[j]) reads.push_back(j);
    }
    const std::uint64_t w = width_, inputs = plan_.inputs(), roots = plan_.roots.size();
    llvm::Value* in_columns = b_.CreateConstInBoundsGEP1_64(b_.getInt8Ty(), scratch, cross_bytes());
    llvm::Value* out_columns = b_.CreateConstInBoundsGEP1_64(ptr(), in_columns, inputs);
    llvm::Value* in_lanes = b_.CreateConstInBoundsGEP1_64(ptr(), out_columns, roots);
    llvm::Value* out_lanes = b_.CreateConstInBoundsGEP1_64(f64(), in_lanes, reads.size() * w);
    llvm::Value* left = b_.CreateSub(points, full, "left");
    llvm::Value* last = b_.CreateSub(left, index(1));

    // The inputs' last points, the last one repeated.
    bool in_order = true;
    for (std::size_t r = 0; r < reads.size(); ++r) in_order = in_order && reads[r] == r;
    llvm::Value* table = nullptr;
    if (!in_order) {
        auto* type = llvm::ArrayType::get(b_.getInt32Ty(), reads.size());
        table = new llvm::GlobalVariable(m_, type, true, llvm::GlobalValue::PrivateLinkage,
                                         llvm::ConstantDataArray::get(m_.getContext(), reads), "zel.reads");
    }
    counted(index(reads.size()), 1, [&](llvm::Value* r) {
        llvm::Value* j = table ? b_.CreateZExt(b_.CreateAlignedLoad(b_.getInt32Ty(), b_.CreateInBoundsGEP(b_.getInt32Ty(), table, r),
                                                                   llvm::Align(4)),
                                               i64())
                               : r;
        llvm::Value* column =
            b_.CreateAlignedLoad(ptr(), b_.CreateInBoundsGEP(ptr(), frame_.in, j), llvm::Align(8));
        llvm::Value* from = b_.CreateInBoundsGEP(f64(), column, full);
        llvm::Value* to = b_.CreateInBoundsGEP(f64(), in_lanes, b_.CreateMul(r, index(w)));
        counted(index(w), 1, [&](llvm::Value* l) {
            llvm::Value* at = b_.CreateBinaryIntrinsic(llvm::Intrinsic::umin, l, last);
            b_.CreateAlignedStore(b_.CreateAlignedLoad(f64(), b_.CreateInBoundsGEP(f64(), from, at), llvm::Align(8)),
                                  b_.CreateInBoundsGEP(f64(), to, l), llvm::Align(8));
        });
        b_.CreateAlignedStore(to, b_.CreateInBoundsGEP(ptr(), in_columns, j), llvm::Align(8));
    });
    counted(index(roots), 1, [&](llvm::Value* k) {
        b_.CreateAlignedStore(b_.CreateInBoundsGEP(f64(), out_lanes, b_.CreateMul(k, index(w))),
                              b_.CreateInBoundsGEP(ptr(), out_columns, k), llvm::Align(8));
    });

    const std::uint64_t counts[3] = {plan_.value_count, plan_.first_count, plan_.second_count};
    llvm::Value* group_columns[3] = {out_columns, b_.CreateConstInBoundsGEP1_64(ptr(), out_columns, counts[0]),
                                     b_.CreateConstInBoundsGEP1_64(ptr(), out_columns, counts[0] + counts[1])};
    b_.CreateCall(pass, {in_columns, group_columns[0], group_columns[1], group_columns[2], index(0), scratch});

    // The real points' results, out to the caller's columns.
    std::uint64_t first_root = 0;
    for (unsigned grp = 0; grp < 3; ++grp) {
        counted(index(counts[grp]), 1, [&](llvm::Value* k) {
            llvm::Value* column =
                b_.CreateAlignedLoad(ptr(), b_.CreateInBoundsGEP(ptr(), frame_.groups[grp], k), llvm::Align(8));
            llvm::Value* to = b_.CreateInBoundsGEP(f64(), column, full);
            llvm::Value* from =
                b_.CreateInBoundsGEP(f64(), out_lanes, b_.CreateMul(b_.CreateAdd(k, index(first_root)), index(w)));
            counted(left, 1, [&](llvm::Value* l) {
                b_.CreateAlignedStore(b_.CreateAlignedLoad(f64(), b_.CreateInBoundsGEP(f64(), from, l), llvm::Align(8)),
                                      b_.CreateInBoundsGEP(f64(), to, l), llvm::Align(8));
            });
        });
        first_root += counts[grp];
    }
}

void Emitter::kernel() {
    // A pass keeps values in scratch memory across its calls: between split parts, or in the
    // loops' slots.
    const bool parted = split_.parts.size() > 1 || loops_;
    // The pass: the steps themselves, its loops, or a call of each part.
    llvm::Function* pass = function("zel.pass", true);
    if (loops_) {
        enter(pass);
        loops_->pass(pass);
        b_.CreateRetVoid();
    } else if (parted) {
        std::vector<llvm::Function*> parts;
        for (std::size_t p = 0; p < split_.parts.size(); ++p) {
            llvm::Function* f = function("zel.part." + std::to_string(p), true);
            // Inlined back into the pass, the parts would make the one large function again.
            f->addFnAttr(llvm::Attribute::NoInline);
            enter(f);
            part(p);
            b_.CreateRetVoid();
            parts.push_back(f);
        }
        enter(pass);
        std::vector<llvm::Value*> args;
        for (llvm::Argument& a : pass->args()) args.push_back(&a);
        for (llvm::Function* f : parts) b_.CreateCall(f, args);
        b_.CreateRetVoid();
    } else {
        enter(pass);
        part(0);
        b_.CreateRetVoid();
    }

    llvm::Function* k = function(std::string(kernel_symbol), false);
    enter(k);
    llvm::Value* points = k->getArg(4);
    const std::uint64_t tail_bytes = width_ == 1 ? 0
                                                 : (plan_.inputs() + plan_.roots.size()) * sizeof(void*) +
                                                       (plan_.inputs() + plan_.roots.size()) * width_ * sizeof(double);
    llvm::FunctionCallee scratch_function = m_.getOrInsertFunction(
        std::string(scratch_symbol), llvm::FunctionType::get(ptr(), {i64()}, false));
    if (auto* f = llvm::dyn_cast<llvm::Function>(scratch_function.getCallee())) f->setDoesNotThrow();
    llvm::Value* scratch = llvm::ConstantPointerNull::get(b_.getPtrTy());
    if (parted) scratch = b_.CreateCall(scratch_function, {index(cross_bytes() + tail_bytes)});
    if (loops_) loops_->constants(scratch);

    llvm::Value* full = width_ == 1 ? points : b_.CreateSub(points, b_.CreateURem(points, index(width_)), "full");
    counted(full, width_, [&](llvm::Value* p) {
        b_.CreateCall(pass, {frame_.in, frame_.groups[0], frame_.groups[1], frame_.groups[2], p, scratch});
    });
    if (width_ > 1) {
        llvm::LLVMContext& cx = m_.getContext();
        llvm::BasicBlock* tail = llvm::BasicBlock::Create(cx, "last", k);
        llvm::BasicBlock* done = llvm::BasicBlock::Create(cx, "done", k);
        b_.CreateCondBr(b_.CreateICmpULT(full, points), tail, done);
        b_.SetInsertPoint(tail);
        if (!parted) scratch = b_.CreateCall(scratch_function, {index(tail_bytes)});
        last_pass(pass, full, points, scratch);
        b_.CreateBr(done);
        b_.SetInsertPoint(done);
    }
    b_.CreateRetVoid();
}

} // namespace

std::expected<std::unique_ptr<llvm::Module>, Refusal> emit(const rt::Graph<double>& plan, std::uint32_t lanes,
                                                          std::uint32_t vector_lanes, const VectorMath* math,
                                                          llvm::LLVMContext& context,
                                                          const llvm::TargetMachine& machine) {
    if (lanes == 0 || lanes > max_lanes)
        return std::unexpected(
            Refusal{errc::jit_module, "a stated lane width is at most " + std::to_string(max_lanes)});
    auto parts = split(plan, part_weight());
    if (!parts) return std::unexpected(std::move(parts.error()));
    const std::optional<LoopPlan> loops = plan_loops(plan, lanes, vector_lanes);
    auto module = std::make_unique<llvm::Module>("zel.kernel", context);
    module->setTargetTriple(machine.getTargetTriple().str());
    module->setDataLayout(machine.createDataLayout());
    llvm::IRBuilder<> builder(context);
    Emitter(plan, *parts, loops ? &*loops : nullptr, lanes, vector_lanes, math, *module, builder, machine).kernel();
    std::string problems;
    llvm::raw_string_ostream out(problems);
    if (llvm::verifyModule(*module, &out)) {
        out.flush();
        return std::unexpected(Refusal{errc::jit_verify, problems});
    }
    return module;
}

} // namespace zel::jit::native
