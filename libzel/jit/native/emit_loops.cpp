// Loop emission: a looped plan's pass as loops over its units.
//
//   pass(in, values, first, second, p, scratch)
//     inputs        each input the plan reads, W lanes at point p, into its slot
//     loops         in the order the loop plan gives, in functions of bounded size (as split
//                   parts are: one long function costs code generation more than its share)
//     roots         each root's slot out to its column at point p
//
// A slot is W doubles of scratch memory (W: the points of a pass); the constants' slots are
// filled once per call, by the kernel before its first pass. One loop runs its form once per
// instance, reading each input where the instance's table says:
//   fixed    every instance reads one slot: loaded once, before the loop;
//   run      instance q reads slot base + q × stride (a reverse-mode sweep meets its instances
//            backwards: stride −1);
//   table    any other: the slot from a table of 32-bit numbers, one column per input.
// Each instance writes its result to the loop's next slot. Where a pass has one point and the
// loop's instances read nothing of each other (a loop of one level), `vector_lanes` instances
// share a vector: runs of stride ±1 load contiguous lanes (reversed for −1), other runs and tables
// gather, results store contiguous lanes, and the instances left over (fewer than a vector) run
// one at a time. Only inputs that no few stretches of runs fit (loop_plan.cpp) take table space,
// so a model's object grows with its forms and its irregularity, not with its instances. Every operation is the plan's own step emitted by
// operation lowering with the instance's operands, so each instance computes its steps' bits.
#include "emit_loops.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <llvm/IR/Constants.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/GlobalVariable.h>
#include <llvm/IR/Module.h>

namespace zel::jit::native {

namespace {

/// Runs of root slots stored by loops of their own; more take a table.
constexpr std::size_t max_root_runs = 32;

/// How a loop's input is read by its instances.
struct Input {
    enum class How { fixed, run, table } how = How::fixed;
    std::uint32_t base = 0;    ///< fixed: the slot; run: the first instance's slot
    std::int64_t stride = 0;   ///< run: slots from one instance's to the next's
    std::uint64_t column = 0;  ///< table: the column's first entry in the loop's table
};

} // namespace

struct LoopEmitter::Impl {
    const rt::Graph<double>& plan;
    const LoopPlan& lp;
    const std::uint32_t width;    ///< points of a pass: the lanes of a slot
    const std::uint32_t vector;   ///< instances of one vector where width is 1 (1: none)
    llvm::Module& m;
    llvm::IRBuilder<>& b;
    OpEmitter points;                    ///< width lanes (scalar where width is 1)
    std::optional<OpEmitter> instances;  ///< vector lanes, where width is 1 and vector > 1
    llvm::Function* segment = nullptr;   ///< the function loops go into now
    std::uint64_t weight = 0, accesses = 0;
    std::vector<llvm::Function*> segments;

    Impl(const rt::Graph<double>& plan_, const LoopPlan& loops, std::uint32_t lanes, std::uint32_t vector_lanes,
         const VectorMath* math, llvm::Module& module, llvm::IRBuilder<>& builder, const llvm::TargetMachine& machine)
        : plan(plan_), lp(loops), width(lanes), vector(lanes == 1 ? std::max<std::uint32_t>(vector_lanes, 1) : 1),
          m(module), b(builder), points(plan_, lanes, math, module, builder, machine) {
        if (vector > 1) instances.emplace(plan_, vector, math, module, builder, machine);
        // No sine is paired with a cosine across instances: each operation is its own call.
        const Split::Part nothing{0, 0};
        points.pair_sines(nothing);
        if (instances) instances->pair_sines(nothing);
    }

    llvm::Type* f64() { return b.getDoubleTy(); }
    llvm::Type* i32() { return b.getInt32Ty(); }
    llvm::Type* i64() { return b.getInt64Ty(); }
    llvm::Type* ptr() { return b.getPtrTy(); }
    llvm::Constant* index(std::uint64_t v) { return llvm::ConstantInt::get(i64(), v); }

    /// A table of 32-bit numbers in the module's read-only data.
    llvm::Value* table(const std::vector<std::uint32_t>& entries, const char* name) {
        auto* type = llvm::ArrayType::get(i32(), entries.size());
        return new llvm::GlobalVariable(m, type, true, llvm::GlobalValue::PrivateLinkage,
                                        llvm::ConstantDataArray::get(m.getContext(), entries), name);
    }

    /// A loop over i = begin, begin + step, ... < end (constants), or the body once where it
    /// runs once; nothing where it never runs.
    void repeat(std::uint64_t begin, std::uint64_t end, std::uint64_t step, const std::function<void(llvm::Value*)>& body) {
        if (begin >= end) return;
        if (end - begin <= step) {
            body(index(begin));
            return;
        }
        llvm::LLVMContext& cx = m.getContext();
        llvm::Function* f = b.GetInsertBlock()->getParent();
        llvm::BasicBlock* before = b.GetInsertBlock();
        llvm::BasicBlock* head = llvm::BasicBlock::Create(cx, "loop", f);
        llvm::BasicBlock* after = llvm::BasicBlock::Create(cx, "loop.end", f);
        b.CreateBr(head);
        b.SetInsertPoint(head);
        llvm::PHINode* i = b.CreatePHI(i64(), 2, "i");
        i->addIncoming(index(begin), before);
        body(i);
        llvm::Value* next = b.CreateAdd(i, index(step), "i.next", true, true);
        i->addIncoming(next, b.GetInsertBlock());
        b.CreateCondBr(b.CreateICmpULT(next, index(end)), head, after);
        b.SetInsertPoint(after);
    }

    llvm::Value* slot_address(llvm::Value* scratch, llvm::Value* slot) {
        return b.CreateInBoundsGEP(f64(), scratch, width == 1 ? slot : b.CreateMul(slot, index(width)));
    }

    /// A function of the pass's loops: void(scratch).
    llvm::Function* new_segment() {
        llvm::Function* f = llvm::Function::Create(llvm::FunctionType::get(b.getVoidTy(), {ptr()}, false),
                                                   llvm::Function::InternalLinkage,
                                                   "zel.loops." + std::to_string(segments.size()), m);
        f->setDoesNotThrow();
        f->addFnAttr(llvm::Attribute::NoInline);
        f->addParamAttr(0, llvm::Attribute::NoAlias);
        f->addParamAttr(0, llvm::Attribute::NoCapture);
        points.prepare(f);
        points.enter(f);
        if (instances) {
            instances->prepare(f);
            instances->enter(f);
        }
        b.SetInsertPoint(llvm::BasicBlock::Create(m.getContext(), "entry", f));
        segments.push_back(f);
        weight = accesses = 0;
        return f;
    }

    void end_segment() {
        if (!segment) return;
        b.CreateRetVoid();
        segment = nullptr;
    }

    /// One instance (or `lanes` instances from q on) of `form` through `ops`.
    void body(const LoopPlan::Form& form, const LoopPlan::Loop& loop, const std::vector<Input>& in,
              const std::vector<llvm::Value*>& fixed, llvm::Value* table_base, llvm::Value* q, OpEmitter& ops,
              std::uint32_t lanes) {
        llvm::Value* scratch = segment->getArg(0);
        llvm::Type* type = ops.type();
        const bool across = lanes > 1 && width == 1;
        std::vector<llvm::Value*> value(form.inputs);
        for (std::uint32_t r = 0; r < form.inputs; ++r) {
            const Input& x = in[r];
            switch (x.how) {
            case Input::How::fixed: value[r] = fixed[r]; break;
            case Input::How::run: {
                // Slot of instance q: base + q × stride.
                llvm::Value* first = b.CreateAdd(b.CreateMul(q, index(static_cast<std::uint64_t>(x.stride))), index(x.base));
                if (!across || x.stride == 1) {
                    value[r] = b.CreateAlignedLoad(type, slot_address(scratch, first), llvm::Align(8));
                } else if (x.stride == -1) {
                    // Lanes q .. q + V − 1 are slots first − V + 1 .. first, backwards.
                    llvm::Value* low = b.CreateSub(first, index(lanes - 1));
                    llvm::SmallVector<int, 16> reverse;
                    for (std::uint32_t l = lanes; l-- > 0;) reverse.push_back(static_cast<int>(l));
                    value[r] = b.CreateShuffleVector(b.CreateAlignedLoad(type, slot_address(scratch, low), llvm::Align(8)),
                                                     reverse);
                } else {
                    llvm::SmallVector<llvm::Constant*, 16> steps;
                    for (std::uint32_t l = 0; l < lanes; ++l)
                        steps.push_back(llvm::ConstantInt::get(i64(), static_cast<std::uint64_t>(x.stride * l)));
                    llvm::Value* slots = b.CreateAdd(b.CreateVectorSplat(lanes, first), llvm::ConstantVector::get(steps));
                    value[r] = b.CreateMaskedGather(type, b.CreateInBoundsGEP(f64(), scratch, slots), llvm::Align(8));
                }
                break;
            }
            case Input::How::table: {
                llvm::Value* at = b.CreateInBoundsGEP(i32(), table_base, b.CreateAdd(q, index(x.column)));
                if (across) {
                    auto* idx_type = llvm::FixedVectorType::get(i32(), lanes);
                    llvm::Value* idx = b.CreateZExt(b.CreateAlignedLoad(idx_type, at, llvm::Align(4)),
                                                    llvm::FixedVectorType::get(i64(), lanes));
                    value[r] = b.CreateMaskedGather(type, b.CreateInBoundsGEP(f64(), scratch, idx), llvm::Align(8));
                } else {
                    llvm::Value* idx = b.CreateZExt(b.CreateAlignedLoad(i32(), at, llvm::Align(4)), i64());
                    value[r] = b.CreateAlignedLoad(type, slot_address(scratch, idx), llvm::Align(8));
                }
                break;
            }
            }
        }
        std::vector<llvm::Value*> result(form.ops.size());
        for (std::size_t k = 0; k < form.ops.size(); ++k) {
            const rt::TemplateOp& op = form.ops[k];
            llvm::Value* operand[3] = {};
            for (std::uint32_t j = 0; j < op.reads; ++j) {
                const std::uint32_t x = op.operand[j];
                operand[j] = (x & rt::template_input) ? value[x & ~rt::template_input] : result[x];
            }
            // Operation lowering reads a step's operands in their order, once each.
            unsigned next = 0;
            result[k] = ops.step(plan.steps[form.steps[k]], [&](std::uint32_t) { return operand[next++]; });
        }
        b.CreateAlignedStore(result.back(), slot_address(scratch, b.CreateAdd(q, index(loop.head))), llvm::Align(8));
    }

    void emit_loop(const LoopPlan::Loop& loop) {
        const LoopPlan::Form& form = lp.forms[loop.form];
        const std::size_t count = loop.units.size();
        std::vector<Input> in(form.inputs);
        std::vector<std::uint32_t> entries;
        for (std::uint32_t r = 0; r < form.inputs; ++r) {
            const std::uint32_t* s = loop.sources.data() + std::size_t{r} * count;
            const LoopPlan::Read& read = loop.reads[r];
            if (read.regular && read.stride == 0)
                in[r] = {Input::How::fixed, read.base, 0, 0};
            else if (read.regular)
                in[r] = {Input::How::run, read.base, read.stride, 0};
            else {
                in[r] = {Input::How::table, 0, 0, entries.size()};
                entries.insert(entries.end(), s, s + count);
            }
        }
        const bool across = instances && !loop.in_order && count >= vector;
        const std::uint64_t copies = across ? 2 : 1;
        if (!segment || weight >= part_weight() || accesses >= std::max<std::uint64_t>(1, part_weight() / 8))
            end_segment(), segment = new_segment();
        weight += copies * (form.ops.size() + form.inputs);
        accesses += copies * (form.inputs + 1);

        llvm::Value* scratch = segment->getArg(0);
        llvm::Value* table_base = entries.empty() ? nullptr : table(entries, "zel.sources");
        // Fixed inputs, loaded once: a scalar for one-at-a-time instances, and its splat for vectors.
        std::vector<llvm::Value*> fixed_points(form.inputs, nullptr), fixed_vector(form.inputs, nullptr);
        for (std::uint32_t r = 0; r < form.inputs; ++r) {
            if (in[r].how != Input::How::fixed) continue;
            fixed_points[r] = b.CreateAlignedLoad(points.type(), slot_address(scratch, index(in[r].base)), llvm::Align(8));
            if (across) fixed_vector[r] = b.CreateVectorSplat(vector, fixed_points[r]);
        }
        std::uint64_t whole = 0;
        if (across) {
            whole = count - count % vector;
            repeat(0, whole, vector, [&](llvm::Value* q) {
                body(form, loop, in, fixed_vector, table_base, q, *instances, vector);
            });
        }
        repeat(whole, count, 1, [&](llvm::Value* q) {
            body(form, loop, in, fixed_points, table_base, q, points, width);
        });
    }
};

LoopEmitter::LoopEmitter(const rt::Graph<double>& plan, const LoopPlan& loops, std::uint32_t lanes,
                         std::uint32_t vector_lanes, const VectorMath* math, llvm::Module& module, llvm::IRBuilder<>& b,
                         const llvm::TargetMachine& machine)
    : impl_(std::make_unique<Impl>(plan, loops, lanes, vector_lanes, math, module, b, machine)) {}

LoopEmitter::~LoopEmitter() = default;

std::uint64_t LoopEmitter::slot_bytes() const noexcept {
    return std::uint64_t{impl_->lp.slots} * impl_->width * sizeof(double);
}

void LoopEmitter::constants(llvm::Value* scratch) {
    Impl& e = *impl_;
    llvm::IRBuilder<>& b = e.b;
    const std::vector<double>& numbers = e.lp.constants;
    if (numbers.empty()) return;
    auto* type = llvm::ArrayType::get(b.getDoubleTy(), numbers.size());
    llvm::Value* pool = new llvm::GlobalVariable(e.m, type, true, llvm::GlobalValue::PrivateLinkage,
                                                 llvm::ConstantDataArray::get(e.m.getContext(), numbers), "zel.numbers");
    e.repeat(0, numbers.size(), 1, [&](llvm::Value* c) {
        llvm::Value* v = b.CreateAlignedLoad(b.getDoubleTy(), b.CreateInBoundsGEP(b.getDoubleTy(), pool, c), llvm::Align(8));
        if (e.width > 1) v = b.CreateVectorSplat(e.width, v);
        b.CreateAlignedStore(v, e.slot_address(scratch, c), llvm::Align(8));
    });
}

void LoopEmitter::pass(llvm::Function* pass) {
    Impl& e = *impl_;
    llvm::IRBuilder<>& b = e.b;
    llvm::BasicBlock* entry = b.GetInsertBlock();
    for (const LoopPlan::Loop& loop : e.lp.loops) e.emit_loop(loop);
    e.end_segment();
    b.SetInsertPoint(entry);

    llvm::Value* in = pass->getArg(0);
    llvm::Value* point = pass->getArg(4);
    llvm::Value* scratch = pass->getArg(5);
    llvm::Type* type = e.points.type();
    // Inputs into their slots.
    const std::vector<std::uint32_t>& reads = e.lp.reads;
    bool in_order = true;
    for (std::size_t r = 0; r < reads.size(); ++r) in_order = in_order && reads[r] == r;
    llvm::Value* read_table = in_order ? nullptr : e.table(reads, "zel.reads");
    e.repeat(0, reads.size(), 1, [&](llvm::Value* r) {
        llvm::Value* j = read_table ? b.CreateZExt(b.CreateAlignedLoad(e.i32(), b.CreateInBoundsGEP(e.i32(), read_table, r),
                                                                       llvm::Align(4)),
                                                   e.i64())
                                    : r;
        llvm::Value* column = b.CreateAlignedLoad(e.ptr(), b.CreateInBoundsGEP(e.ptr(), in, j), llvm::Align(8));
        llvm::Value* v = b.CreateAlignedLoad(type, b.CreateInBoundsGEP(e.f64(), column, point), llvm::Align(8));
        b.CreateAlignedStore(v, e.slot_address(scratch, b.CreateAdd(j, e.index(e.lp.input_base))), llvm::Align(8));
    });
    for (llvm::Function* f : e.segments) b.CreateCall(f, {scratch});
    // Roots out to their columns, group by group: runs of slots (a derivative's roots are
    // mostly one loop's results, in order or backwards) by their first slot and stride, so that
    // no table grows with the roots; a table where the runs are many.
    const std::vector<std::uint32_t>& slots = e.lp.root_slots;
    const std::uint64_t counts[3] = {e.plan.value_count, e.plan.first_count, e.plan.second_count};
    std::uint64_t first = 0;
    for (unsigned g = 0; g < 3; ++g) {
        llvm::Value* columns = pass->getArg(1 + g);
        struct Run {
            std::uint64_t at, length;
            std::int64_t stride;
        };
        std::vector<Run> runs;
        for (std::uint64_t k = first; k < first + counts[g];) {
            const std::int64_t stride =
                k + 1 < first + counts[g] ? std::int64_t{slots[k + 1]} - std::int64_t{slots[k]} : 0;
            std::uint64_t end = k + 1;
            while (end < first + counts[g] && std::int64_t{slots[end]} == std::int64_t{slots[end - 1]} + stride) ++end;
            runs.push_back({k, end - k, stride});
            k = end;
        }
        auto store = [&](llvm::Value* k, llvm::Value* s) {
            llvm::Value* column = b.CreateAlignedLoad(e.ptr(), b.CreateInBoundsGEP(e.ptr(), columns, k), llvm::Align(8));
            b.CreateAlignedStore(b.CreateAlignedLoad(type, e.slot_address(scratch, s), llvm::Align(8)),
                                 b.CreateInBoundsGEP(e.f64(), column, point), llvm::Align(8));
        };
        if (runs.size() <= max_root_runs) {
            for (const Run& run : runs)
                e.repeat(0, run.length, 1, [&](llvm::Value* i) {
                    store(b.CreateAdd(i, e.index(run.at - first)),
                          b.CreateAdd(b.CreateMul(i, e.index(static_cast<std::uint64_t>(run.stride))), e.index(slots[run.at])));
                });
        } else {
            llvm::Value* root_table =
                e.table(std::vector<std::uint32_t>(slots.begin() + static_cast<std::ptrdiff_t>(first),
                                                   slots.begin() + static_cast<std::ptrdiff_t>(first + counts[g])),
                        "zel.roots");
            e.repeat(0, counts[g], 1, [&](llvm::Value* k) {
                store(k, b.CreateZExt(b.CreateAlignedLoad(e.i32(), b.CreateInBoundsGEP(e.i32(), root_table, k), llvm::Align(4)),
                                      e.i64()));
            });
        }
        first += counts[g];
    }
}

} // namespace zel::jit::native
