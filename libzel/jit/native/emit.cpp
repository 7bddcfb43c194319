// Emission: a plan becomes one LLVM function of the five-argument kernel entry. The function is
// a loop over the points around the plan's straight-line steps, `lanes` points per pass, and a
// scalar loop for the points a full pass does not cover:
//
//   entry:  load the column addresses the steps read and write; full = points - points % lanes
//   vector: p = 0, lanes, ... < full    every step on <lanes x double>, roots stored at p
//   scalar: p = full, ... < points      every step on double, roots stored at p
//
// Every operation means exactly what the interpreter computes (scalar_rules.hpp): IEEE
// instructions without fast-math flags for the exact ones, one llvm.fma per fused step, the C
// library function of the operation's name called once per lane (marked nobuiltin, so LLVM can
// neither fold nor replace it; vector passes call it from a helper function per operation), and
// the rules (sign, max, min, lt, le, select) as the compare and select sequences that define
// them. LLVM's minnum/maxnum are not used: their NaN and signed-zero behaviour is not max's and
// min's.
#include <algorithm>
#include <array>
#include <string>

#include <llvm/IR/Constants.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>

#include "native.hpp"
#include "zel/plan_view.hpp"

namespace zel::jit::native {

namespace {

using rt::Op;

/// Column addresses of one call, loaded once on entry: the arrays are the caller's and do not
/// change while the kernel runs.
struct Columns {
    std::vector<llvm::Value*> inputs;     ///< per input; null when no step reads it
    std::vector<llvm::Value*> outputs;    ///< per root, in root order
};

class Emitter {
public:
    Emitter(const rt::Graph<double>& plan, llvm::Module& module, llvm::IRBuilder<>& b)
        : plan_(plan), g_(plan), m_(module), b_(b), tape_(plan.nodes.size(), nullptr) {}

    /// The kernel function, or a refusal naming what the plan lacks.
    std::expected<void, Refusal> function(std::uint32_t lanes, const llvm::TargetMachine& machine);

private:
    const rt::Graph<double>& plan_;
    rt::PlanView g_;
    llvm::Module& m_;
    llvm::IRBuilder<>& b_;
    std::vector<llvm::Value*> tape_;  ///< the value of each node in the body being emitted
    llvm::Type* type_ = nullptr;      ///< double, or the vector of the pass
    std::uint32_t width_ = 1;
    llvm::Value* point_ = nullptr;    ///< index of the pass's first point
    llvm::Function* kernel_ = nullptr;
    std::array<llvm::Function*, rt::op_count> lane_helpers_{};  ///< per libm operation, vector passes
    llvm::Value* lane_slots_[3] = {};  ///< stack slots handed to the helpers: x, y, result

    llvm::Type* f64() { return b_.getDoubleTy(); }
    llvm::Constant* number(double v) { return llvm::ConstantFP::get(type_, v); }

    std::expected<void, Refusal> body(const Columns& c, llvm::Value* point, std::uint32_t width);
    std::expected<llvm::Value*, Refusal> node_value(std::uint32_t n, const Columns& c);
    llvm::Value* operand(std::uint32_t n, unsigned k) { return tape_[g_.operand(n, k)]; }
    llvm::Value* intrinsic(llvm::Intrinsic::ID id, std::initializer_list<llvm::Value*> args) {
        return b_.CreateIntrinsic(id, {type_}, llvm::ArrayRef<llvm::Value*>(args.begin(), args.size()));
    }
    llvm::Value* libm(Op op, llvm::Value* x, llvm::Value* y);
    llvm::Value* column_at(llvm::Value* column) { return b_.CreateInBoundsGEP(f64(), column, point_); }
};

// The rules of scalar_rules.hpp, on scalars or vectors alike.

llvm::Value* sign(llvm::IRBuilder<>& b, llvm::Value* x, llvm::Constant* one, llvm::Constant* minus_one) {
    // x > 0 ? 1 : x < 0 ? -1 : x - x
    return b.CreateSelect(b.CreateFCmpOGT(x, llvm::ConstantFP::getZero(x->getType())), one,
                          b.CreateSelect(b.CreateFCmpOLT(x, llvm::ConstantFP::getZero(x->getType())), minus_one,
                                         b.CreateFSub(x, x)));
}

llvm::Value* max_or_min(llvm::IRBuilder<>& b, bool is_max, llvm::Value* x, llvm::Value* y) {
    llvm::Constant* zero = llvm::ConstantFP::getZero(x->getType());
    // A NaN operand: (x − y) × 0.
    llvm::Value* unordered = b.CreateFCmpUNO(x, y);
    llvm::Value* nan = b.CreateFMul(b.CreateFSub(x, y), zero);
    // Equal operands: zeros combine as x + y (max) or −((−x) − y) (min); others are x.
    llvm::Value* equal = b.CreateFCmpOEQ(x, y);
    llvm::Value* zeros = is_max ? b.CreateFAdd(x, y) : b.CreateFNeg(b.CreateFSub(b.CreateFNeg(x), y));
    llvm::Value* same = b.CreateSelect(b.CreateFCmpOEQ(x, zero), zeros, x);
    // Otherwise the larger or the smaller.
    llvm::Value* pick = b.CreateSelect(is_max ? b.CreateFCmpOGT(x, y) : b.CreateFCmpOLT(x, y), x, y);
    return b.CreateSelect(unordered, nan, b.CreateSelect(equal, same, pick));
}

llvm::Value* Emitter::libm(Op op, llvm::Value* x, llvm::Value* y) {
    const std::string_view name = rt::info(op).name;
    llvm::Type* d = f64();
    llvm::FunctionType* type = y ? llvm::FunctionType::get(d, {d, d}, false) : llvm::FunctionType::get(d, {d}, false);
    llvm::FunctionCallee callee = m_.getOrInsertFunction(llvm::StringRef(name.data(), name.size()), type);
    if (auto* f = llvm::dyn_cast<llvm::Function>(callee.getCallee())) {
        // errno is the only memory these functions write, and no kernel reads it.
        f->setDoesNotThrow();
        f->setWillReturn();
        f->setMemoryEffects(llvm::MemoryEffects::inaccessibleMemOnly());
    }
    auto call = [&](llvm::Value* a, llvm::Value* c) {
        llvm::CallInst* r = c ? b_.CreateCall(callee, {a, c}) : b_.CreateCall(callee, {a});
        r->addFnAttr(llvm::Attribute::NoBuiltin);
        return r;
    };
    if (width_ == 1) return call(x, y);
    // Once per lane, as the interpreter's lanes call it, inside a function of its own per
    // operation that reads and writes the lanes through memory: in the pass itself every call
    // would keep all the pass's vectors live across it (and code generation's cost grows with
    // the square of such a block); in the helper nothing but three addresses is.
    llvm::Type* ptr = b_.getPtrTy();
    llvm::Type* lanes = llvm::ArrayType::get(d, width_);
    llvm::Function*& helper = lane_helpers_[static_cast<std::size_t>(op)];
    if (!helper) {
        helper = llvm::Function::Create(llvm::FunctionType::get(b_.getVoidTy(), {ptr, ptr, ptr}, false),
                                        llvm::Function::InternalLinkage, "zel.lanes." + std::string(name), m_);
        helper->setDoesNotThrow();
        helper->addFnAttr(llvm::Attribute::NoInline);
        helper->addFnAttr("target-cpu", kernel_->getFnAttribute("target-cpu").getValueAsString());
        helper->addFnAttr("target-features", kernel_->getFnAttribute("target-features").getValueAsString());
        llvm::IRBuilder<> h(llvm::BasicBlock::Create(m_.getContext(), "entry", helper));
        for (std::uint32_t l = 0; l < width_; ++l) {
            auto lane = [&](unsigned arg) { return h.CreateConstInBoundsGEP2_64(lanes, helper->getArg(arg), 0, l); };
            llvm::Value* xl = h.CreateAlignedLoad(d, lane(0), llvm::Align(8));
            llvm::CallInst* r = y ? h.CreateCall(callee, {xl, h.CreateAlignedLoad(d, lane(1), llvm::Align(8))})
                                  : h.CreateCall(callee, {xl});
            r->addFnAttr(llvm::Attribute::NoBuiltin);
            h.CreateAlignedStore(r, lane(2), llvm::Align(8));
        }
        h.CreateRetVoid();
    }
    if (!lane_slots_[0]) {
        llvm::IRBuilder<> at_entry(&kernel_->getEntryBlock(), kernel_->getEntryBlock().getFirstInsertionPt());
        for (auto& slot : lane_slots_) slot = at_entry.CreateAlloca(lanes);
    }
    b_.CreateAlignedStore(x, lane_slots_[0], llvm::Align(8));
    if (y) b_.CreateAlignedStore(y, lane_slots_[1], llvm::Align(8));
    b_.CreateCall(helper, {lane_slots_[0], lane_slots_[1], lane_slots_[2]});
    return b_.CreateAlignedLoad(type_, lane_slots_[2], llvm::Align(8));
}

std::expected<llvm::Value*, Refusal> Emitter::node_value(std::uint32_t n, const Columns& c) {
    const Op op = g_.op(n);
    switch (op) {
    case Op::constant: return number(g_.value(n));
    case Op::var:
    case Op::seed: {
        const std::size_t j = g_.input_of(n);
        if (j >= c.inputs.size() || !c.inputs[j])
            return std::unexpected(Refusal{errc::jit_module, "a leaf reads an input the plan does not have"});
        return b_.CreateAlignedLoad(type_, column_at(c.inputs[j]), llvm::Align(8));
    }
    case Op::neg: return b_.CreateFNeg(operand(n, 0));
    case Op::abs: return intrinsic(llvm::Intrinsic::fabs, {operand(n, 0)});
    case Op::sign: return sign(b_, operand(n, 0), number(1.0), number(-1.0));
    case Op::sqrt: return intrinsic(llvm::Intrinsic::sqrt, {operand(n, 0)});
#define ZEL_LIBM_CASE(name) case Op::name:
        ZEL_LIBM_UNARY(ZEL_LIBM_CASE)
        return libm(op, operand(n, 0), nullptr);
        ZEL_LIBM_BINARY(ZEL_LIBM_CASE)
#undef ZEL_LIBM_CASE
        return libm(op, operand(n, 0), operand(n, 1));
    case Op::add: return b_.CreateFAdd(operand(n, 0), operand(n, 1));
    case Op::mul: return b_.CreateFMul(operand(n, 0), operand(n, 1));
    case Op::div: return b_.CreateFDiv(operand(n, 0), operand(n, 1));
    case Op::max: return max_or_min(b_, true, operand(n, 0), operand(n, 1));
    case Op::min: return max_or_min(b_, false, operand(n, 0), operand(n, 1));
    // Ordered comparisons: a NaN on either side gives 0.
    case Op::lt: return b_.CreateSelect(b_.CreateFCmpOLT(operand(n, 0), operand(n, 1)), number(1.0), number(0.0));
    case Op::le: return b_.CreateSelect(b_.CreateFCmpOLE(operand(n, 0), operand(n, 1)), number(1.0), number(0.0));
    // Unordered-or-unequal to zero takes the if-true value: NaN does, both zeros do not.
    case Op::select:
        return b_.CreateSelect(b_.CreateFCmpUNE(operand(n, 0), number(0.0)), operand(n, 1), operand(n, 2));
    }
    return std::unexpected(Refusal{errc::jit_module, "a step of an operation this JIT does not know"});
}

std::expected<void, Refusal> Emitter::body(const Columns& c, llvm::Value* point, std::uint32_t width) {
    width_ = width;
    type_ = width == 1 ? f64() : static_cast<llvm::Type*>(llvm::FixedVectorType::get(f64(), width));
    point_ = point;
    std::fill(tape_.begin(), tape_.end(), nullptr);
    auto known = [&](std::uint32_t i) { return i < tape_.size() && tape_[i] != nullptr; };
    for (const rt::Step& s : plan_.steps) {
        if (s.node >= tape_.size())
            return std::unexpected(Refusal{errc::jit_module, "a step names a node the plan does not have"});
        if (s.left != rt::no_node) {
            if (!known(s.left) || !known(s.right) || !known(s.addend))
                return std::unexpected(Refusal{errc::jit_module, "a fused step reads a node no earlier step wrote"});
            // addend − left × right rounded once is fma(−left, right, addend).
            llvm::Value* left = s.negate ? b_.CreateFNeg(tape_[s.left]) : tape_[s.left];
            tape_[s.node] = intrinsic(llvm::Intrinsic::fma, {left, tape_[s.right], tape_[s.addend]});
            continue;
        }
        const std::uint64_t arity = rt::arity(g_.op(s.node));
        for (unsigned k = 0; k < arity; ++k)
            if (!known(g_.operand(s.node, k)))
                return std::unexpected(Refusal{errc::jit_module, "a step reads a node no earlier step wrote"});
        auto v = node_value(s.node, c);
        if (!v) return std::unexpected(std::move(v.error()));
        tape_[s.node] = *v;
    }
    for (std::size_t k = 0; k < plan_.roots.size(); ++k) {
        if (!known(plan_.roots[k]))
            return std::unexpected(Refusal{errc::jit_module, "a root is not computed by any step"});
        b_.CreateAlignedStore(tape_[plan_.roots[k]], column_at(c.outputs[k]), llvm::Align(8));
    }
    return {};
}

std::expected<void, Refusal> Emitter::function(std::uint32_t lanes, const llvm::TargetMachine& machine) {
    llvm::LLVMContext& cx = m_.getContext();
    llvm::Type* ptr = b_.getPtrTy();
    llvm::Type* i64 = b_.getInt64Ty();
    llvm::FunctionType* type = llvm::FunctionType::get(b_.getVoidTy(), {ptr, ptr, ptr, ptr, i64}, false);
    llvm::Function* f = llvm::Function::Create(type, llvm::Function::ExternalLinkage,
                                               llvm::StringRef(kernel_symbol.data(), kernel_symbol.size()), m_);
    kernel_ = f;
    f->setDoesNotThrow();
    f->addFnAttr("target-cpu", machine.getTargetCPU());
    f->addFnAttr("target-features", machine.getTargetFeatureString());
    llvm::Value* in = f->getArg(0);
    llvm::Value* groups[3] = {f->getArg(1), f->getArg(2), f->getArg(3)};
    llvm::Value* points = f->getArg(4);
    for (unsigned a = 0; a < 4; ++a) {
        f->addParamAttr(a, llvm::Attribute::NoCapture);
        f->addParamAttr(a, llvm::Attribute::ReadOnly);
    }

    llvm::BasicBlock* entry = llvm::BasicBlock::Create(cx, "entry", f);
    b_.SetInsertPoint(entry);
    Columns c;
    c.inputs.assign(plan_.inputs(), nullptr);
    for (const rt::Step& s : plan_.steps) {
        if (s.left != rt::no_node || s.node >= plan_.nodes.size()) continue;
        const Op op = g_.op(s.node);
        if (op != Op::var && op != Op::seed) continue;
        const std::size_t j = g_.input_of(s.node);
        if (j < c.inputs.size() && !c.inputs[j])
            c.inputs[j] = b_.CreateAlignedLoad(ptr, b_.CreateConstInBoundsGEP1_64(ptr, in, j), llvm::Align(8));
    }
    const std::uint64_t counts[3] = {plan_.value_count, plan_.first_count, plan_.second_count};
    for (unsigned grp = 0; grp < 3; ++grp)
        for (std::uint64_t k = 0; k < counts[grp]; ++k)
            c.outputs.push_back(
                b_.CreateAlignedLoad(ptr, b_.CreateConstInBoundsGEP1_64(ptr, groups[grp], k), llvm::Align(8)));
    if (c.outputs.size() != plan_.roots.size())
        return std::unexpected(Refusal{errc::jit_module, "the plan's group sizes do not add up to its roots"});

    llvm::BasicBlock* done = llvm::BasicBlock::Create(cx, "done", f);
    llvm::BasicBlock* scalar_check = llvm::BasicBlock::Create(cx, "scalar.check", f);
    llvm::Value* full = llvm::ConstantInt::get(i64, 0);

    if (lanes > 1) {
        // Full passes of `lanes` points.
        full = b_.CreateSub(points, b_.CreateURem(points, llvm::ConstantInt::get(i64, lanes)), "full");
        llvm::BasicBlock* vector = llvm::BasicBlock::Create(cx, "vector", f, scalar_check);
        b_.CreateCondBr(b_.CreateICmpULT(llvm::ConstantInt::get(i64, 0), full), vector, scalar_check);
        b_.SetInsertPoint(vector);
        llvm::PHINode* p = b_.CreatePHI(i64, 2, "p");
        p->addIncoming(llvm::ConstantInt::get(i64, 0), entry);
        if (auto r = body(c, p, lanes); !r) return r;
        llvm::Value* next = b_.CreateAdd(p, llvm::ConstantInt::get(i64, lanes), "p.next", true, true);
        p->addIncoming(next, b_.GetInsertBlock());
        b_.CreateCondBr(b_.CreateICmpULT(next, full), vector, scalar_check);
    } else {
        b_.CreateBr(scalar_check);
    }

    // The points a full pass does not cover, one at a time (all of them with lanes 1).
    b_.SetInsertPoint(scalar_check);
    llvm::BasicBlock* scalar = llvm::BasicBlock::Create(cx, "scalar", f, done);
    b_.CreateCondBr(b_.CreateICmpULT(full, points), scalar, done);
    b_.SetInsertPoint(scalar);
    llvm::PHINode* q = b_.CreatePHI(i64, 2, "q");
    q->addIncoming(full, scalar_check);
    if (auto r = body(c, q, 1); !r) return r;
    llvm::Value* next = b_.CreateAdd(q, llvm::ConstantInt::get(i64, 1), "q.next", true, true);
    q->addIncoming(next, b_.GetInsertBlock());
    b_.CreateCondBr(b_.CreateICmpULT(next, points), scalar, done);

    b_.SetInsertPoint(done);
    b_.CreateRetVoid();
    return {};
}

} // namespace

std::expected<std::unique_ptr<llvm::Module>, Refusal> emit(const rt::Graph<double>& plan, std::uint32_t lanes,
                                                          llvm::LLVMContext& context,
                                                          const llvm::TargetMachine& machine) {
    if (lanes == 0 || lanes > max_lanes)
        return std::unexpected(
            Refusal{errc::jit_module, "a stated lane width is at most " + std::to_string(max_lanes)});
    auto module = std::make_unique<llvm::Module>("zel.kernel", context);
    module->setTargetTriple(machine.getTargetTriple().str());
    module->setDataLayout(machine.createDataLayout());
    llvm::IRBuilder<> builder(context);
    Emitter emitter(plan, *module, builder);
    if (auto r = emitter.function(lanes, machine); !r) return std::unexpected(std::move(r.error()));
    std::string problems;
    llvm::raw_string_ostream out(problems);
    if (llvm::verifyModule(*module, &out)) {
        out.flush();
        return std::unexpected(Refusal{errc::jit_verify, problems});
    }
    return module;
}

} // namespace zel::jit::native
