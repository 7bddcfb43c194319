// The stages of libzel-jit.so.1 and what they hand each other: the host target (with glibc's
// vector math), the split of a plan into parts, emission of a plan as LLVM IR, the IR pipeline,
// object code, and linking into runnable kernels, which call back only into the C library and
// the kernels' scratch memory. Each stage lives in its own file; the compiler (native_compiler.cpp)
// only schedules them on its workers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel/corelib.hpp"
#include "zel/kernel_scratch.hpp"
#include "zel/repetition.hpp"
#include "zel/sealed_object.hpp"

namespace llvm {
class LLVMContext;
class Module;
class TargetMachine;
} // namespace llvm

namespace zel::jit::native {

/// The entry symbol of every kernel. Each kernel is linked into a library of its own, so one
/// name serves them all, and object code does not depend on when or where it was compiled.
inline constexpr std::string_view kernel_symbol = "zel_kernel";

/// Widest vector a stated lane width may ask for: wider ones only cost compile time.
inline constexpr std::uint32_t max_lanes = 64;

/// glibc's vector math functions as this process can call them (vector_math.cpp): the 4-wide
/// AVX2 variants, and the 8-wide AVX-512 ones where the host has AVX-512.
class VectorMath {
public:
    /// libmvec.so.1, loaded by its soname, and the variants this host can run; none without
    /// AVX2 or without the library.
    static VectorMath load(bool avx2, bool avx512);
    /// The mangled name of `op`'s variant of `width` (4 or 8) lanes.
    static std::string name(rt::Op op, std::uint32_t width);

    /// Whether any vector function can be called here: libmvec loaded and AVX2.
    bool available() const noexcept { return has_width(4); }
    /// The width of the variants every libm call of a pass of `lanes` lanes uses: 8 where the
    /// pass fills it and the host has them, else 4; 0 for scalar code or without the library.
    std::uint32_t width_for(std::uint32_t lanes) const noexcept;
    /// Whether `op` has a variant of `width` lanes here.
    bool has(rt::Op op, std::uint32_t width) const noexcept;
    /// Every variant loaded: its name and address.
    void for_each(const std::function<void(const std::string&, const void*)>& visit) const;

private:
    bool has_width(std::uint32_t width) const noexcept;
    std::array<std::array<const void*, rt::op_count>, 2> address_{};  ///< 4-wide, then 8-wide
};

/// The host as the JIT targets it, detected once per compiler (host.cpp).
class Host {
public:
    /// Brings up the native target: triple, CPU name and features. Refuses with jit_target
    /// where LLVM cannot generate code for this host.
    static std::expected<Host, Refusal> bring_up();

    /// zel's version, the version of loop emission (loop_emission), LLVM's version, the triple, the
    /// CPU name and its sorted feature string.
    std::string_view identity() const noexcept { return identity_; }
    /// The vector width an unstated lane width takes: 8 with AVX-512, 4 with AVX, else 2.
    std::uint32_t best_lanes() const noexcept { return best_lanes_; }
    const std::string& triple() const noexcept { return triple_; }
    /// glibc's vector math functions as this host can call them.
    const VectorMath& vector_math() const noexcept { return vector_math_; }
    /// A target machine for this host generating code at `level`, with floating-point
    /// contraction off. Not shared: each compilation makes its own.
    std::expected<std::unique_ptr<llvm::TargetMachine>, Refusal> machine(Level level) const;

private:
    std::string triple_, cpu_, features_, identity_;
    std::uint32_t best_lanes_ = 1;
    VectorMath vector_math_;
};

/// The vector math a compilation calls: the host's where `veclib` is LIBMVEC or AUTO and the
/// host has libmvec and AVX2; null where libm is called per lane (NONE, or no libmvec).
const VectorMath* vector_math_for(const Codegen& codegen, const Host& host) noexcept;

/// The lane width a compilation uses: the stated width, else the host's best (the lane rule
/// has already turned an unstated width with at most 7 points into 1).
std::uint32_t lanes_for(const Options& options, const Host& host) noexcept;

/// Marks a node that has no scratch slot.
inline constexpr std::uint32_t no_slot = 0xffffffffu;

/// A plan's steps cut into parts of bounded weight, and the scratch slots of the values that
/// one part computes and later parts read (split.cpp).
struct Split {
    struct Part {
        std::size_t begin = 0, end = 0;  ///< the steps [begin, end)
    };
    struct RootStore {
        std::size_t step = 0;   ///< after this step
        std::uint32_t root = 0; ///< the position in the plan's roots whose column is written
    };
    std::vector<Part> parts;
    std::vector<std::uint32_t> slot;         ///< per node: its scratch slot, or no_slot
    std::vector<std::uint32_t> last_reader;  ///< per node: the last part reading it from a slot, or no_slot
    std::uint32_t slots = 0;                 ///< how many slots a pass needs at once
    std::vector<RootStore> root_stores;      ///< in step order
};

/// The weight bound of one part at the time of the call: the default, or what a test set.
std::uint64_t part_weight() noexcept;

/// `plan` cut into parts of about `bound` weight each, or one part where the whole plan is
/// within it. Refuses with jit_module a plan whose steps read what no earlier step wrote, whose
/// leaves name inputs it does not have, or whose roots no step writes.
std::expected<Split, Refusal> split(const rt::Graph<double>& plan, std::uint64_t bound);

/// What the loops of a kernel are made of, and the version of their search and emission: part of
/// every kernel's identity (the host identity, host.cpp), so that object code cached or retained
/// by a zel that emitted a plan otherwise is never taken for this one's.
inline constexpr std::string_view loop_emission = "loops 1";

/// A plan with repeated structure as a sequence of loops over its units (loop_plan.cpp): each
/// loop runs one form over its instances, reading their inputs from scratch slots and writing
/// each instance's result to a slot of its own.
struct LoopPlan {
    /// A computation every unit of a loop performs: a template of the search, or one step of the
    /// remainder. `steps` names, per operation, the plan's step that the first instance performs:
    /// every instance's operation is that step's with its own operands.
    struct Form {
        std::vector<rt::TemplateOp> ops;
        std::uint32_t inputs = 0;
        std::vector<std::uint32_t> steps;
    };
    /// How the instances of a loop read one input: instance q reads slot base + q × stride
    /// (fixed where the stride is 0), or, where no stride fits, its slot from `sources`.
    struct Read {
        bool regular = true;
        std::uint32_t base = 0;
        std::int64_t stride = 0;
    };
    struct Loop {
        std::uint32_t form = 0;
        std::vector<std::uint32_t> units;    ///< the step of each instance's result, in run order
        std::vector<std::uint32_t> sources;  ///< per input r, per instance q: the slot read, at r × units + q
        std::vector<Read> reads;             ///< per input
        std::uint32_t head = 0;              ///< the slot of the first instance's result; the others follow
        bool in_order = false;               ///< instances read earlier ones: one at a time, in order
    };
    std::vector<Form> forms;
    std::vector<Loop> loops;                ///< in the order they run
    std::vector<double> constants;          ///< the numbers of slots [0, constants)
    std::uint32_t input_base = 0;           ///< input j's slot: input_base + j
    std::vector<std::uint32_t> reads;       ///< the inputs the plan reads, ascending
    std::vector<std::uint32_t> root_slots;  ///< per root of the plan
    std::uint32_t slots = 0;
};

/// The loops of `plan` for a kernel of `lanes` points a pass, or none where the plain kernel is
/// the better one (or the plan is one split() refuses, which emission then reports): plans below
/// loop_steps() steps loop only at one point a pass, with at least a few thousand steps and at
/// least half of their inputs' reads in runs. `vector_lanes`: how many instances of one level may share a vector
/// at one point a pass.
std::optional<LoopPlan> plan_loops(const rt::Graph<double>& plan, std::uint32_t lanes, std::uint32_t vector_lanes);

/// The steps from which a plan with repeated structure always runs as loops, at the time of the
/// call: the default, or what a test set.
std::uint64_t loop_steps() noexcept;

/// The plan as the LLVM functions of one kernel, `kernel_symbol` of the five-argument entry: a
/// loop over the points, `lanes` at a time, whose last pass takes the points left over; a plan
/// larger than part_weight() is split into functions of bounded size, and one with repeated
/// structure (plan_loops) runs as loops over its units, `vector_lanes` instances of a loop in one
/// vector where a pass has one point (emit_loops.cpp). Vector passes call
/// `math`'s functions where it has them, else libm per lane (emit.cpp). The module is verified:
/// jit_verify when it is not well formed; jit_module for a plan split() refuses.
std::expected<std::unique_ptr<llvm::Module>, Refusal> emit(const rt::Graph<double>& plan, std::uint32_t lanes,
                                                          std::uint32_t vector_lanes, const VectorMath* math,
                                                          llvm::LLVMContext& context,
                                                          const llvm::TargetMachine& machine);

/// LLVM's IR pipeline at `opt_level`, with the SLP and loop vectorisers as `codegen` says, and
/// LLVM's pass timings on stderr when `time_passes` (optimise.cpp).
void optimise(llvm::Module& module, llvm::TargetMachine& machine, const Codegen& codegen, bool time_passes);

/// The module's object code, generated by `machine`, with code generation's pass timings on
/// stderr when `time_passes` (object.cpp).
std::expected<std::vector<std::byte>, Refusal> object_code(llvm::Module& module, llvm::TargetMachine& machine,
                                                          bool time_passes);

// The kernels' scratch memory, kernel_scratch under scratch_symbol, lives in libzel.so.1
// (zel/kernel_scratch.hpp): kernels linked by zel's own object loader call it too.

/// Links object code into runnable kernels, one library per kernel, resolving only the C
/// library functions kernels call, their vector variants and kernel_scratch (link.cpp). Thread-safe. Lives as long as its compiler and
/// every kernel it linked.
class Linker {
public:
    static std::expected<std::shared_ptr<Linker>, Refusal> create(const Host& host);
    virtual ~Linker();
    /// A kernel running `code`'s `symbol`; its `owner` keeps the code linked. The kernel carries
    /// no retained code: that is the caller's (sealed, object_seal.cpp).
    virtual KernelResult link(std::span<const std::byte> code, std::string_view symbol) = 0;
};

/// Held around every use of the linker's ORC session, and by the preparation of a fork, so that
/// a forked child never inherits the session in the middle of a change (link.cpp).
std::mutex& linking_lock();

/// Emits, optimises, generates and links the kernel of one plan; with `retain_object` the kernel
/// carries its sealed object code (kernel.cpp).
KernelResult build_kernel(const rt::Graph<double>& plan, const Options& options, const Host& host, Linker& linker);

// Sealed object code: seal, unseal and the user's key live in libzel.so.1 (zel/sealed_object.hpp).

/// Links sealed object code that verifies; with `retain` the kernel keeps the sealed bytes and
/// the symbol, to be saved again (kernel.cpp).
KernelResult adopt_sealed(std::span<const std::byte> sealed, std::string_view symbol, const rt::Graph<double>& plan,
                          const Host& host, Linker& linker, bool retain);

// The on-disk kernel cache (kernel_cache.cpp).

/// Everything a kernel's object code depends on, as bytes: semantics version, host identity,
/// code-generation settings with the lane width resolved, and the plan's steps and roots.
std::string cache_key(const rt::Graph<double>& plan, const Options& options, const Host& host);

/// `build_kernel`, through the cache in `options.cache_dir` where it names one.
KernelResult cached_kernel(const rt::Graph<double>& plan, const Options& options, const Host& host, Linker& linker);

} // namespace zel::jit::native
