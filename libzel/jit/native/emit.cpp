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
//                   a part to a later one held in scratch slots of W lanes
//
// A root is stored to its column right after the step that computes it, so that it is not held
// to the end of a long pass. The last pass runs the full passes' code: a kernel has one copy of
// its steps, whatever its width.
//
// Every operation means exactly what the interpreter computes (scalar_rules.hpp): IEEE
// instructions without fast-math flags for the exact ones, one llvm.fma per fused step, and the
// rules (sign, max, min, lt, le, select) as the compare and select sequences that define them
// (LLVM's minnum/maxnum are not used: their NaN and signed-zero behaviour is not max's and
// min's). A C library operation is its C function called once per lane, marked nobuiltin so LLVM
// can neither fold nor replace it (vector passes call it from a helper function per operation;
// a sine and a cosine of one operand share one call of sincos, which gives both their bits),
// except where the kernel calls vector math (veclib LIBMVEC or AUTO, vector_math.cpp): vector
// passes then call glibc's vector variant of the operation, one variant width for the whole
// kernel, a pass's lanes split into calls of that width and the last call padded with copies of
// the last lane. Those results are within a few ulp of the C library's, not equal to them.
#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <unordered_map>

#include <llvm/Analysis/VectorUtils.h>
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

#include "native.hpp"
#include "zel/plan_view.hpp"

namespace zel::jit::native {

namespace {

using rt::Op;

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

class Emitter {
public:
    Emitter(const rt::Graph<double>& plan, const Split& split, std::uint32_t lanes, const VectorMath* math,
            llvm::Module& module, llvm::IRBuilder<>& b, const llvm::TargetMachine& machine)
        : plan_(plan), g_(plan), split_(split), width_(lanes), math_(math),
          math_width_(math ? math->width_for(lanes) : 0), m_(module), b_(b),
          cpu_(machine.getTargetCPU().str()), features_(machine.getTargetFeatureString().str()),
          tape_(plan.nodes.size(), nullptr) {
        type_ = lanes == 1 ? f64() : static_cast<llvm::Type*>(llvm::FixedVectorType::get(f64(), lanes));
    }

    void kernel();

private:
    /// The arguments of the function being emitted and what it has loaded from them.
    struct Frame {
        llvm::Function* function = nullptr;
        llvm::Value* in = nullptr;
        llvm::Value* groups[3] = {};
        llvm::Value* point = nullptr;
        llvm::Value* scratch = nullptr;
        std::vector<llvm::Value*> inputs;  ///< input column addresses, loaded on first use
        llvm::Value* lane_slots[3] = {};   ///< stack slots handed to the per-lane helpers
    };

    const rt::Graph<double>& plan_;
    rt::PlanView g_;
    const Split& split_;
    const std::uint32_t width_;
    const VectorMath* math_;
    const std::uint32_t math_width_;  ///< the vector math variant every pass calls; 0: libm per lane
    llvm::Module& m_;
    llvm::IRBuilder<>& b_;
    const std::string cpu_, features_;
    llvm::Type* type_ = nullptr;  ///< double, or the vector of W lanes
    Frame frame_;
    std::vector<llvm::Value*> tape_;      ///< the value of each node in the part being emitted
    std::vector<std::uint32_t> touched_;  ///< the nodes with a tape entry
    std::array<llvm::Function*, rt::op_count> lane_helpers_{};
    llvm::Function* sincos_helper_ = nullptr;
    /// In the part being emitted: the sine and the cosine of one operand, each the other's
    /// partner, and a partner's value computed ahead of its step by the call that made both.
    std::unordered_map<std::uint32_t, std::uint32_t> partner_;
    std::unordered_map<std::uint32_t, llvm::Value*> ahead_;

    llvm::Type* f64() { return b_.getDoubleTy(); }
    llvm::Type* i64() { return b_.getInt64Ty(); }
    llvm::Type* ptr() { return b_.getPtrTy(); }
    llvm::Constant* number(double v) { return llvm::ConstantFP::get(type_, v); }
    llvm::Constant* index(std::uint64_t v) { return llvm::ConstantInt::get(i64(), v); }

    llvm::Function* function(const std::string& name, bool internal);
    void enter(llvm::Function* f);
    void part(std::size_t p);
    void set(std::uint32_t n, llvm::Value* v);
    llvm::Value* read(std::uint32_t n);
    llvm::Value* node_value(std::uint32_t n);
    llvm::Value* input(std::size_t j);
    llvm::Value* slot_address(std::uint32_t slot) { return b_.CreateInBoundsGEP(f64(), frame_.scratch, index(std::uint64_t{slot} * width_)); }
    llvm::Value* intrinsic(llvm::Intrinsic::ID id, std::initializer_list<llvm::Value*> args) {
        return b_.CreateIntrinsic(id, {type_}, llvm::ArrayRef<llvm::Value*>(args.begin(), args.size()));
    }
    llvm::Value* libm(Op op, llvm::Value* x, llvm::Value* y);
    llvm::Value* per_lane(Op op, llvm::FunctionCallee scalar, llvm::Value* x, llvm::Value* y);
    llvm::Value* const* lane_slots(llvm::Type* lanes);
    bool calls_libm(Op op) const { return width_ == 1 || math_width_ == 0 || !math_->has(op, math_width_); }
    void pair_sines(const Split::Part& range);
    std::pair<llvm::Value*, llvm::Value*> sincos(llvm::Value* x);
    llvm::Value* vector_math(Op op, llvm::Value* x, llvm::Value* y);
    void counted(llvm::Value* end, std::uint64_t step, const std::function<void(llvm::Value*)>& body);
    void last_pass(llvm::Function* pass, llvm::Value* full, llvm::Value* points, llvm::Value* scratch);
    std::uint64_t cross_bytes() const { return std::uint64_t{split_.slots} * width_ * sizeof(double); }
};

llvm::Function* Emitter::function(const std::string& name, bool internal) {
    llvm::FunctionType* type =
        internal ? llvm::FunctionType::get(b_.getVoidTy(), {ptr(), ptr(), ptr(), ptr(), i64(), ptr()}, false)
                 : llvm::FunctionType::get(b_.getVoidTy(), {ptr(), ptr(), ptr(), ptr(), i64()}, false);
    llvm::Function* f = llvm::Function::Create(
        type, internal ? llvm::Function::InternalLinkage : llvm::Function::ExternalLinkage, name, m_);
    f->setDoesNotThrow();
    f->addFnAttr("target-cpu", cpu_);
    f->addFnAttr("target-features", features_);
    // The 8-wide variants take and return their lanes in one zmm register: 512-bit vectors must
    // stay legal in every function that calls them. LLVM takes a function without this
    // attribute to allow any width; stated, so that no narrower preference can split the lanes
    // over two registers.
    if (math_width_ == 8) f->addFnAttr("min-legal-vector-width", "512");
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
    frame_.function = f;
    frame_.in = f->getArg(0);
    for (unsigned k = 0; k < 3; ++k) frame_.groups[k] = f->getArg(1 + k);
    frame_.point = f->getArg(4);
    frame_.scratch = f->arg_size() > 5 ? f->getArg(5) : nullptr;
    frame_.inputs.assign(plan_.inputs(), nullptr);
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
                         ? node_value(n)
                         : b_.CreateAlignedLoad(type_, slot_address(split_.slot[n]), llvm::Align(8));
    set(n, v);
    return v;
}

llvm::Value* Emitter::per_lane(Op op, llvm::FunctionCallee scalar, llvm::Value* x, llvm::Value* y) {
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
llvm::Value* const* Emitter::lane_slots(llvm::Type* lanes) {
    if (!frame_.lane_slots[0]) {
        llvm::Function* f = frame_.function;
        llvm::IRBuilder<> at_entry(&f->getEntryBlock(), f->getEntryBlock().getFirstInsertionPt());
        for (auto& slot : frame_.lane_slots) slot = at_entry.CreateAlloca(lanes);
    }
    return frame_.lane_slots;
}

/// Pairs each sine with a cosine of the same operand in `range` where both call libm: one call
/// of the C library's sincos computes the two. glibc's sincos shares sin's and cos's code and
/// gives their bits exactly (the JIT's tests compare it with the interpreter over every binary
/// exponent), so the pair costs one argument reduction instead of two.
void Emitter::pair_sines(const Split::Part& range) {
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
std::pair<llvm::Value*, llvm::Value*> Emitter::sincos(llvm::Value* x) {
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

llvm::Value* Emitter::vector_math(Op op, llvm::Value* x, llvm::Value* y) {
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

llvm::Value* Emitter::libm(Op op, llvm::Value* x, llvm::Value* y) {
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

llvm::Value* Emitter::node_value(std::uint32_t n) {
    auto operand = [&](unsigned k) { return read(g_.operand(n, k)); };
    const Op op = g_.op(n);
    switch (op) {
    case Op::constant: return number(g_.value(n));
    case Op::var:
    case Op::seed:
        return b_.CreateAlignedLoad(type_, b_.CreateInBoundsGEP(f64(), input(g_.input_of(n)), frame_.point),
                                    llvm::Align(8));
    case Op::neg: return b_.CreateFNeg(operand(0));
    case Op::abs: return intrinsic(llvm::Intrinsic::fabs, {operand(0)});
    case Op::sign: return sign(b_, operand(0), number(1.0), number(-1.0));
    case Op::sqrt: return intrinsic(llvm::Intrinsic::sqrt, {operand(0)});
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
    return nullptr;  // every operation is handled above; split() has checked every node
}

void Emitter::part(std::size_t p) {
    for (std::uint32_t n : touched_) tape_[n] = nullptr;
    touched_.clear();
    const Split::Part& range = split_.parts[p];
    auto store = std::lower_bound(split_.root_stores.begin(), split_.root_stores.end(), range.begin,
                                  [](const Split::RootStore& r, std::size_t step) { return r.step < step; });
    pair_sines(range);
    for (std::size_t i = range.begin; i < range.end; ++i) {
        const rt::Step& s = plan_.steps[i];
        llvm::Value* v;
        if (s.left != rt::no_node) {
            // addend − left × right rounded once is fma(−left, right, addend).
            llvm::Value* left = read(s.left);
            if (s.negate) left = b_.CreateFNeg(left);
            llvm::Value* right = read(s.right);
            v = intrinsic(llvm::Intrinsic::fma, {left, right, read(s.addend)});
        } else if (auto pair = partner_.find(s.node); pair != partner_.end()) {
            if (auto done = ahead_.find(s.node); done != ahead_.end()) {
                v = done->second;
                ahead_.erase(done);
            } else {
                const auto [sine, cosine] = sincos(read(g_.operand(s.node, 0)));
                const bool is_sine = g_.op(s.node) == Op::sin;
                v = is_sine ? sine : cosine;
                ahead_[pair->second] = is_sine ? cosine : sine;
            }
        } else {
            v = node_value(s.node);
        }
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
    const bool parted = split_.parts.size() > 1;
    // The pass: the steps themselves, or a call of each part.
    llvm::Function* pass = function("zel.pass", true);
    if (parted) {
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
                                                          const VectorMath* math, llvm::LLVMContext& context,
                                                          const llvm::TargetMachine& machine) {
    if (lanes == 0 || lanes > max_lanes)
        return std::unexpected(
            Refusal{errc::jit_module, "a stated lane width is at most " + std::to_string(max_lanes)});
    auto parts = split(plan, part_weight());
    if (!parts) return std::unexpected(std::move(parts.error()));
    auto module = std::make_unique<llvm::Module>("zel.kernel", context);
    module->setTargetTriple(machine.getTargetTriple().str());
    module->setDataLayout(machine.createDataLayout());
    llvm::IRBuilder<> builder(context);
    Emitter(plan, *parts, lanes, math, *module, builder, machine).kernel();
    std::string problems;
    llvm::raw_string_ostream out(problems);
    if (llvm::verifyModule(*module, &out)) {
        out.flush();
        return std::unexpected(Refusal{errc::jit_verify, problems});
    }
    return module;
}

} // namespace zel::jit::native
