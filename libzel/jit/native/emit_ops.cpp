// Operation lowering: what each step of a plan computes, as IR on one point or on W lanes.
//
// Every operation means exactly what the interpreter computes (scalar_rules.hpp): IEEE instructions
// without fast-math flags for the exact ones (llvm.floor, llvm.ceil, llvm.roundeven and llvm.trunc
// for the roundings), one llvm.fma per fused step, and the rules (sign, max, min, lt, le, select,
// mod) as the compare and select sequences that define them (LLVM's minnum/maxnum are not used:
// their NaN and signed-zero behaviour is not max's and min's; mod's fmod is called as the C library
// operations are). A C library operation is its C function called once per lane, marked nobuiltin
// so LLVM can neither fold nor replace it (vector passes call it from a helper function per
// operation; a sine and a cosine of one operand share one call of sincos, which gives both their
// bits), except where the kernel calls vector math (veclib LIBMVEC or AUTO, vector_math.cpp):
// vector passes then call glibc's vector variant of the operation, one variant width for the whole
// kernel, a pass's lanes split into calls of that width and the last call padded with copies of the
// last lane. Those results are within a few ulp of the C library's, not equal to them.
#include <algorithm>
#include <string>

#include <llvm/Analysis/VectorUtils.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/Target/TargetMachine.h>

#include "emit_ops.hpp"

namespace zel::jit::native {

using rt::Op;

namespace {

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

/// mod's sign rule on r = fmod(x, y): a non-zero r (NaN included) whose sign differs from y's
/// becomes r + y; a zero r becomes a zero with y's sign.
llvm::Value* divisor_sign(llvm::IRBuilder<>& b, llvm::Value* r, llvm::Value* y) {
    llvm::Constant* zero = llvm::ConstantFP::getZero(r->getType());
    llvm::Value* differ = b.CreateXor(b.CreateFCmpOLT(r, zero), b.CreateFCmpOLT(y, zero));
    llvm::Value* kept = b.CreateSelect(differ, b.CreateFAdd(r, y), r);
    llvm::Value* signed_zero = b.CreateBinaryIntrinsic(llvm::Intrinsic::copysign, zero, y);
    return b.CreateSelect(b.CreateFCmpUNE(r, zero), kept, signed_zero);
}

/// The C library function's declaration: errno is the only memory these functions write, and
/// no kernel reads it.
llvm::FunctionCallee library_function(llvm::Module& m, const std::string& name, llvm::FunctionType* type) {
    llvm::FunctionCallee callee = m.getOrInsertFunction(name, type);
    if (auto* f = llvm::dyn_cast<llvm::Function>(callee.getCallee())) {
        f->setDoesNotThrow();
        f->setWillReturn();
        f->setMemoryEffects(llvm::MemoryEffects::inaccessibleMemOnly());
    }
    return callee;
}

} // namespace

OpEmitter::OpEmitter(const rt::Graph<double>& plan, std::uint32_t lanes, const VectorMath* math, llvm::Module& module,
                     llvm::IRBuilder<>& b, const llvm::TargetMachine& machine)
    : plan_(plan), g_(plan), width_(lanes), math_(math), math_width_(math ? math->width_for(lanes) : 0), m_(module),
      b_(b), cpu_(machine.getTargetCPU().str()), features_(machine.getTargetFeatureString().str()) {
    type_ = lanes == 1 ? f64() : static_cast<llvm::Type*>(llvm::FixedVectorType::get(f64(), lanes));
}

void OpEmitter::prepare(llvm::Function* f) const {
    f->addFnAttr("target-cpu", cpu_);
    f->addFnAttr("target-features", features_);
    // The 8-wide variants take and return their lanes in one zmm register: 512-bit vectors must
    // stay legal in every function that calls them. LLVM takes a function without this
    // attribute to allow any width; stated, so that no narrower preference can split the lanes
    // over two registers.
    if (math_width_ == 8) f->addFnAttr("min-legal-vector-width", "512");
}

void OpEmitter::enter(llvm::Function* f) {
    function_ = f;
    for (auto& slot : lane_slots_) slot = nullptr;
}

llvm::Value* OpEmitter::per_lane(Op op, llvm::FunctionCallee scalar, llvm::Value* x, llvm::Value* y) {
    // Once per lane, as the interpreter's lanes call it, inside a function of its own per
    // operation that reads and writes the lanes through memory: in the pass itself every call
    // would keep all the pass's vectors live across it (and code generation's cost grows with
    // the square of such a block); in the helper nothing but three addresses is.
    llvm::Type* d = f64();
    llvm::Type* lanes = llvm::ArrayType::get(d, width_);
    llvm::Function*& helper = lane_helpers_[static_cast<std::size_t>(op)];
    if (!helper) {
        helper = llvm::Function::Create(llvm::FunctionType::get(b_.getVoidTy(), {ptr(), ptr(), ptr()}, false),
                                        llvm::Function::InternalLinkage, "zel.lanes." + std::string(rt::info(op).name), m_);
        helper->setDoesNotThrow();
        helper->addFnAttr(llvm::Attribute::NoInline);
        helper->addFnAttr("target-cpu", cpu_);
        helper->addFnAttr("target-features", features_);
        llvm::IRBuilder<> h(llvm::BasicBlock::Create(m_.getContext(), "entry", helper));
        for (std::uint32_t l = 0; l < width_; ++l) {
            auto lane = [&](unsigned arg) { return h.CreateConstInBoundsGEP2_64(lanes, helper->getArg(arg), 0, l); };
            llvm::Value* xl = h.CreateAlignedLoad(d, lane(0), llvm::Align(8));
            llvm::CallInst* r = y ? h.CreateCall(scalar, {xl, h.CreateAlignedLoad(d, lane(1), llvm::Align(8))})
                                  : h.CreateCall(scalar, {xl});
            r->addFnAttr(llvm::Attribute::NoBuiltin);
            h.CreateAlignedStore(r, lane(2), llvm::Align(8));
        }
        h.CreateRetVoid();
    }
    llvm::Value* const* slots = lane_slots(lanes);
    b_.CreateAlignedStore(x, slots[0], llvm::Align(8));
    if (y) b_.CreateAlignedStore(y, slots[1], llvm::Align(8));
    b_.CreateCall(helper, {slots[0], slots[1], slots[2]});
    return b_.CreateAlignedLoad(type_, slots[2], llvm::Align(8));
}

/// Three stack slots of W lanes in the function being emitted, made once at its entry.
llvm::Value* const* OpEmitter::lane_slots(llvm::Type* lanes) {
    if (!lane_slots_[0]) {
        llvm::Function* f = function_;
        llvm::IRBuilder<> at_entry(&f->getEntryBlock(), f->getEntryBlock().getFirstInsertionPt());
        for (auto& slot : lane_slots_) slot = at_entry.CreateAlloca(lanes);
    }
    return lane_slots_;
}

/// Pairs each sine with a cosine of the same operand in `range` where both call libm: one call
/// of the C library's sincos computes the two. glibc's sincos shares sin's and cos's code and
/// gives their bits exactly (the JIT's tests compare it with the interpreter over every binary
/// exponent), so the pair costs one argument reduction instead of two.
void OpEmitter::pair_sines(const Split::Part& range) {
    partner_.clear();
    ahead_.clear();
    if (!calls_libm(Op::sin) || !calls_libm(Op::cos)) return;
    std::unordered_map<std::uint32_t, std::uint32_t> sines, cosines;  // by operand
    for (std::size_t i = range.begin; i < range.end; ++i) {
        const rt::Step& s = plan_.steps[i];
        if (s.left != rt::no_node) continue;
        const Op op = g_.op(s.node);
        if (op != Op::sin && op != Op::cos) continue;
        auto& mine = op == Op::sin ? sines : cosines;
        auto& theirs = op == Op::sin ? cosines : sines;
        const std::uint32_t x = g_.operand(s.node, 0);
        if (partner_.count(s.node) || mine.count(x)) continue;
        if (auto other = theirs.find(x); other != theirs.end()) {
            partner_[s.node] = other->second;
            partner_[other->second] = s.node;
            theirs.erase(other);
        } else {
            mine[x] = s.node;
        }
    }
}

/// The sine and the cosine of x: one sincos call, or one per lane from a helper function.
std::pair<llvm::Value*, llvm::Value*> OpEmitter::sincos(llvm::Value* x) {
    llvm::Type* d = f64();
    llvm::FunctionCallee callee = m_.getOrInsertFunction("sincos", llvm::FunctionType::get(b_.getVoidTy(), {d, ptr(), ptr()}, false));
    if (auto* f = llvm::dyn_cast<llvm::Function>(callee.getCallee())) {
        f->setDoesNotThrow();
        f->setWillReturn();
        // Writes its two results, and errno.
        f->setMemoryEffects(llvm::MemoryEffects::argMemOnly(llvm::ModRefInfo::Mod) |
                            llvm::MemoryEffects::inaccessibleMemOnly());
        for (unsigned a : {1u, 2u}) {
            f->addParamAttr(a, llvm::Attribute::NoCapture);
            f->addParamAttr(a, llvm::Attribute::NoAlias);
        }
    }
    llvm::Type* lanes = llvm::ArrayType::get(d, width_);
    llvm::Value* const* slots = lane_slots(lanes);
    if (width_ == 1) {
        b_.CreateCall(callee, {x, slots[1], slots[2]})->addFnAttr(llvm::Attribute::NoBuiltin);
    } else {
        if (!sincos_helper_) {
            sincos_helper_ = llvm::Function::Create(llvm::FunctionType::get(b_.getVoidTy(), {ptr(), ptr(), ptr()}, false),
                                                    llvm::Function::InternalLinkage, "zel.lanes.sincos", m_);
            sincos_helper_->setDoesNotThrow();
            sincos_helper_->addFnAttr(llvm::Attribute::NoInline);
            sincos_helper_->addFnAttr("target-cpu", cpu_);
            sincos_helper_->addFnAttr("target-features", features_);
            llvm::IRBuilder<> h(llvm::BasicBlock::Create(m_.getContext(), "entry", sincos_helper_));
            for (std::uint32_t l = 0; l < width_; ++l) {
                auto lane = [&](unsigned arg) { return h.CreateConstInBoundsGEP2_64(lanes, sincos_helper_->getArg(arg), 0, l); };
                h.CreateCall(callee, {h.CreateAlignedLoad(d, lane(0), llvm::Align(8)), lane(1), lane(2)})
                    ->addFnAttr(llvm::Attribute::NoBuiltin);
            }
            h.CreateRetVoid();
        }
        b_.CreateAlignedStore(x, slots[0], llvm::Align(8));
        b_.CreateCall(sincos_helper_, {slots[0], slots[1], slots[2]});
    }
    return {b_.CreateAlignedLoad(type_, slots[1], llvm::Align(8)), b_.CreateAlignedLoad(type_, slots[2], llvm::Align(8))};
}

llvm::Value* OpEmitter::vector_math(Op op, llvm::Value* x, llvm::Value* y) {
    const std::uint32_t v = math_width_;
    llvm::Type* vt = llvm::FixedVectorType::get(f64(), v);
    llvm::FunctionType* type = y ? llvm::FunctionType::get(vt, {vt, vt}, false) : llvm::FunctionType::get(vt, {vt}, false);
    llvm::FunctionCallee callee = library_function(m_, VectorMath::name(op, v), type);
    auto call = [&](llvm::Value* a, llvm::Value* c) {
        llvm::CallInst* r = c ? b_.CreateCall(callee, {a, c}) : b_.CreateCall(callee, {a});
        r->addFnAttr(llvm::Attribute::NoBuiltin);
        return r;
    };
    if (width_ == v) return call(x, y);
    // Calls of v lanes each; the last one's lanes beyond the pass repeat the pass's last lane,
    // a real argument, so that padding never takes a function's slow path for special values.
    std::vector<llvm::Value*> results;
    for (std::uint32_t first = 0; first < width_; first += v) {
        llvm::SmallVector<int, 16> lanes;
        for (std::uint32_t l = 0; l < v; ++l) lanes.push_back(static_cast<int>(std::min(first + l, width_ - 1)));
        results.push_back(call(b_.CreateShuffleVector(x, lanes), y ? b_.CreateShuffleVector(y, lanes) : nullptr));
    }
    llvm::Value* all = results.size() == 1 ? results[0] : llvm::concatenateVectors(b_, results);
    return b_.CreateShuffleVector(all, llvm::createSequentialMask(0, width_, 0));
}

llvm::Value* OpEmitter::libm(Op op, llvm::Value* x, llvm::Value* y) {
    const std::string_view name = rt::info(op).name;
    llvm::Type* d = f64();
    llvm::FunctionType* type = y ? llvm::FunctionType::get(d, {d, d}, false) : llvm::FunctionType::get(d, {d}, false);
    llvm::FunctionCallee scalar = library_function(m_, std::string(name), type);
    if (width_ == 1) {
        llvm::CallInst* r = y ? b_.CreateCall(scalar, {x, y}) : b_.CreateCall(scalar, {x});
        r->addFnAttr(llvm::Attribute::NoBuiltin);
        return r;
    }
    if (math_width_ != 0 && math_->has(op, math_width_)) return vector_math(op, x, y);
    return per_lane(op, scalar, x, y);
}

llvm::Value* OpEmitter::mod(llvm::Value* x, llvm::Value* y) {
    llvm::Type* d = f64();
    llvm::FunctionCallee fmod = library_function(m_, "fmod", llvm::FunctionType::get(d, {d, d}, false));
    llvm::Value* r = nullptr;
    if (width_ == 1) {
        llvm::CallInst* call = b_.CreateCall(fmod, {x, y});
        call->addFnAttr(llvm::Attribute::NoBuiltin);
        r = call;
    } else {
        r = per_lane(Op::mod, fmod, x, y);
    }
    return divisor_sign(b_, r, y);
}

llvm::Value* OpEmitter::step(const rt::Step& s, Read read) {
    if (s.left != rt::no_node) {
        // addend − left × right rounded once is fma(−left, right, addend).
        llvm::Value* left = read(s.left);
        if (s.negate) left = b_.CreateFNeg(left);
        llvm::Value* right = read(s.right);
        return intrinsic(llvm::Intrinsic::fma, {left, right, read(s.addend)});
    }
    if (auto pair = partner_.find(s.node); pair != partner_.end()) {
        if (auto done = ahead_.find(s.node); done != ahead_.end()) {
            llvm::Value* v = done->second;
            ahead_.erase(done);
            return v;
        }
        const auto [sine, cosine] = sincos(read(g_.operand(s.node, 0)));
        const bool is_sine = g_.op(s.node) == Op::sin;
        ahead_[pair->second] = is_sine ? cosine : sine;
        return is_sine ? sine : cosine;
    }
    return operation(s.node, read);
}

llvm::Value* OpEmitter::operation(std::uint32_t n, Read read) {
    auto operand = [&](unsigned k) { return read(g_.operand(n, k)); };
    const Op op = g_.op(n);
    switch (op) {
    // Leaves are the kernel's: a number, or a load of an input column.
    case Op::constant:
    case Op::var:
    case Op::seed: break;
    case Op::neg: return b_.CreateFNeg(operand(0));
    case Op::abs: return intrinsic(llvm::Intrinsic::fabs, {operand(0)});
    case Op::sign: return sign(b_, operand(0), number(1.0), number(-1.0));
    case Op::sqrt: return intrinsic(llvm::Intrinsic::sqrt, {operand(0)});
    case Op::floor: return intrinsic(llvm::Intrinsic::floor, {operand(0)});
    case Op::ceil: return intrinsic(llvm::Intrinsic::ceil, {operand(0)});
    case Op::round: return intrinsic(llvm::Intrinsic::roundeven, {operand(0)});
    case Op::trunc: return intrinsic(llvm::Intrinsic::trunc, {operand(0)});
#define ZEL_LIBM_CASE(name) case Op::name:
        ZEL_LIBM_UNARY(ZEL_LIBM_CASE)
        return libm(op, operand(0), nullptr);
        ZEL_LIBM_BINARY(ZEL_LIBM_CASE)
#undef ZEL_LIBM_CASE
        {
            llvm::Value* x = operand(0);
            return libm(op, x, operand(1));
        }
    case Op::add: {
        llvm::Value* x = operand(0);
        return b_.CreateFAdd(x, operand(1));
    }
    case Op::mul: {
        llvm::Value* x = operand(0);
        return b_.CreateFMul(x, operand(1));
    }
    case Op::div: {
        llvm::Value* x = operand(0);
        return b_.CreateFDiv(x, operand(1));
    }
    case Op::max:
    case Op::min: {
        llvm::Value* x = operand(0);
        return max_or_min(b_, op == Op::max, x, operand(1));
    }
    case Op::mod: {
        llvm::Value* x = operand(0);
        return mod(x, operand(1));
    }
    // Ordered comparisons: a NaN on either side gives 0.
    case Op::lt:
    case Op::le: {
        llvm::Value* x = operand(0);
        llvm::Value* y = operand(1);
        return b_.CreateSelect(op == Op::lt ? b_.CreateFCmpOLT(x, y) : b_.CreateFCmpOLE(x, y), number(1.0), number(0.0));
    }
    // Unordered-or-unequal to zero takes the if-true value: NaN does, both zeros do not.
    case Op::select: {
        llvm::Value* c = operand(0);
        llvm::Value* t = operand(1);
        return b_.CreateSelect(b_.CreateFCmpUNE(c, number(0.0)), t, operand(2));
    }
    }
    return nullptr;  // every operation with operands is handled above; split() has checked every node
}

} // namespace zel::jit::native
