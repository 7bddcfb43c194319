// The core library libzel.so.1 as the module sees it: text parser, archive container, DOT
// renderer, column and star colouring and the JIT. Ordinary refusals come back as an errc beside an
// absent result, never as an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/dynamic_bitset.hpp>

#include "zel/big_memory.hpp"
#include "zel/coloring.hpp"

#include "zel/core_api.hpp"
#include "zel/errc.hpp"
#include "zel/op.hpp"
#include "zel/options.hpp"
#include "zel/plan.hpp"
#include "zel/repetition.hpp"

namespace zel::rt::text {

/// One value of a parsed text. Leaves (arity 0) read `index` by `kind`: 1 names, 2 numbers.
struct TextStep {
    Op op = Op::constant;
    std::uint32_t a = no_node, b = no_node, c = no_node;
    std::uint32_t index = 0;
    std::uint8_t kind = 0;
};

struct ParsedText {
    std::vector<TextStep> steps;       ///< step i produces value i
    std::vector<std::string> names;    ///< symbol names the text uses
    std::vector<std::string> numbers;  ///< number literals as written
    std::uint32_t result = 0;          ///< the value that is the whole expression
};

/// Parses one equation text; refuses with bad_syntax, unknown_function or wrong_argument_count.
ZEL_CORE_API std::expected<ParsedText, errc> parse(std::string_view source);

} // namespace zel::rt::text

namespace zel::rt::detail {

/// Archive header fields as packed and unpacked by the container.
struct FileHeader {
    std::string_view magic;
    std::uint32_t version = 0;
    std::uint32_t schema = 0;
    std::uint8_t scalar_size = 0;
    std::uint8_t scalar_kind = 0;
    std::uint32_t model_nodes = 0;
    std::uint64_t model_digest = 0;
    std::uint32_t payload_crc = 0;
};

/// Takes a payload as it is made, for `Container::write`: each piece goes to the file at once,
/// its length counted and its checksum kept running.
class ZEL_CORE_API PayloadSink {
public:
    /// Appends `bytes` to the payload; false where the file would not take them.
    bool write(std::span<const std::byte> bytes) noexcept;
    std::uint64_t size() const noexcept { return size_; }

private:
    friend class Container;
    explicit PayloadSink(int fd) noexcept : fd_(fd) {}
    int fd_;
    std::uint64_t size_ = 0;
    std::uint32_t crc_ = 0;
};

/// On-disk framing of archives: signature, kind, header, payload length and checksum.
class ZEL_CORE_API Container {
public:
    struct Unpacked {
        FileHeader header;                 ///< `magic` views into the unpacked bytes
        std::span<const std::byte> payload;
    };
    static BigVector<std::byte> pack(std::string_view kind, const FileHeader& header,
                                     std::span<const std::byte> payload);
    /// Replaces the regular file `path` names whole (temporary file, then rename), writing through
    /// symlinks and keeping the old file's permission bits and owner; refuses anything else, and
    /// another user's link in a sticky directory everybody may write (as the kernel would).
    static std::expected<void, errc> write(const std::filesystem::path& path, std::span<const std::byte> bytes);
    /// `write(path, pack(kind, header(), payload))`, the same file, where the payload is what
    /// `produce` hands its sink, piece by piece: a payload of gigabytes is never held whole. The
    /// frame in front of it, which holds its length and checksum, is written last, so `header` is
    /// asked for once the payload is complete. `produce` returns false where the sink refused a
    /// piece; then nothing is replaced. Both may be called again (a second attempt at the file).
    static std::expected<void, errc> write(const std::filesystem::path& path, std::string_view kind,
                                           const std::function<FileHeader()>& header,
                                           const std::function<bool(PayloadSink&)>& produce);
    static std::expected<BigVector<std::byte>, errc> read(const std::filesystem::path& path);
    static std::expected<Unpacked, errc> unpack(std::span<const std::byte> bytes, std::string_view kind);
};

/// A container file read front to back in pieces, so that a file of gigabytes is never held
/// whole: `open` checks the frame, `read` hands over the payload in order, and `finish` reads
/// whatever is left and checks the payload's length and checksum. Refusals are those of read and
/// unpack on the whole file, in the same order: `open` gives all but the checksum's, `finish`
/// that one.
class ZEL_CORE_API PayloadStream {
public:
    static std::expected<PayloadStream, errc> open(const std::filesystem::path& path, std::string_view kind);
    PayloadStream(PayloadStream&& other) noexcept;
    PayloadStream& operator=(PayloadStream&&) = delete;
    ~PayloadStream();

    /// The header as stored; `magic` views into the stream.
    const FileHeader& header() const noexcept { return header_; }
    /// The payload's length, and how much of it is still to read.
    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t left() const noexcept { return size_ - read_; }
    /// The next `out.size()` bytes of the payload: archive_corrupt beyond its end or where the file
    /// ends first, archive_io where it cannot be read.
    std::expected<void, errc> read(std::span<std::byte> out);
    std::expected<void, errc> finish();

private:
    PayloadStream() = default;
    int fd_ = -1;
    std::string kind_;
    FileHeader header_;
    std::uint64_t size_ = 0;
    std::uint64_t read_ = 0;
    std::uint32_t crc_ = 0;
};

} // namespace zel::rt::detail

namespace zel::rt {

/// How much of the graph DOT export prints: the live part, or every node.
enum class Scope : std::uint8_t { live = 0, all = 1 };

struct DotNode {
    std::string label;
    std::string_view shape;  ///< "doubleoctagon", "box" or "ellipse" (static text)
    bool live = false;
    bool ordered = false;    ///< operands are not interchangeable
};

ZEL_CORE_API std::string to_dot(const EdgeGraph& graph, std::span<const DotNode> nodes, Scope scope);

/// Distance-2 colouring of the columns of a symmetric pattern of n sets of n bits.
ZEL_CORE_API Coloring color_columns(const std::vector<boost::dynamic_bitset<std::uint64_t>>& pattern);
/// The same colouring from adjacency lists: equal `color`, `scatter` and `cell` for the same
/// pattern, in time and memory that follow the nonzeros and the colours.
ZEL_CORE_API Coloring color_columns(const PatternRows& pattern);
/// A star colouring of a symmetric pattern (greedy, over the best of a few vertex orders) and its
/// direct recovery map over the pattern's non-zeros. Time about Σ over edges of the colours
/// around their ends; a dense row is one more colour, not one per symbol.
ZEL_CORE_API StarColoring color_star(const PatternRows& pattern);

/// The repeated structure of `steps`: steps that compute the same small computation modulo their
/// inputs, grouped into templates with their instance tables. A step read by several instances,
/// by a root (`roots`, step positions) or by a long accumulation is the head of its own instance,
/// so every value read outside an instance is its head; accumulations deeper than a few terms are
/// left to the remainder in their order. Time and memory linear in the steps. With `min_covered`
/// above zero the search gives up, and finds nothing, as soon as it knows its templates would
/// cover fewer steps than that (for most plans without repetition, before it walks a single
/// instance).
ZEL_CORE_API Repetition find_repetition(std::span<const StepShape> steps, std::span<const std::uint32_t> roots,
                                        std::size_t min_covered = 0);

} // namespace zel::rt

namespace zel::jit {

/// A JIT refusal: the code, and the JIT's own diagnostic text beside it.
struct Refusal {
    errc code{};
    std::string text;
};

/// Runs a plan for `points` points: input columns (symbols, then seeds), then the three groups.
using KernelEntry = void (*)(const double* const* inputs, double* const* values, double* const* first,
                             double* const* second, std::uint64_t points);

/// A compiled, runnable block. The entry comes first; a null entry cannot be run.
struct Kernel {
    KernelEntry entry = nullptr;
    std::string symbol;                 ///< entry symbol, when the object code was retained
    std::vector<std::byte> object;      ///< retained object code (may be empty)
    std::shared_ptr<const void> owner;  ///< keeps the linked code alive
};

using KernelResult = std::expected<Kernel, Refusal>;

/// Why the kernel cache keeps out of a `cache_dir`: others could put entries in it. A directory
/// that is missing or not one is no refusal; the cache simply finds nothing there.
enum class CacheDirRefusal : std::uint8_t {
    none,                   ///< used (where it exists)
    writable_by_others,     ///< its group or everybody may write it, sticky or not
    owned_by_another_user,  ///< not the process's effective user's
};

/// The refusal of the directory open as `dir`, or of the one `path` names (links followed).
ZEL_CORE_API CacheDirRefusal cache_dir_refusal(int dir) noexcept;
ZEL_CORE_API CacheDirRefusal cache_dir_refusal(const std::string& path) noexcept;
/// "writable by others than its owner", "owned by another user"; "usable" for none.
ZEL_CORE_API std::string_view describe(CacheDirRefusal refusal) noexcept;

/// The process-wide JIT. Compilation runs on the library's own threads from immutable plans.
class ZEL_CORE_API Compiler {
public:
    static std::expected<std::unique_ptr<Compiler>, Refusal> create();
    virtual ~Compiler();
    virtual std::string_view host_identity() const = 0;
    virtual std::shared_future<KernelResult> compile_async(std::shared_ptr<const rt::Graph<double>> plan,
                                                           Options options) = 0;
    /// Links retained object code for `plan` (its shape and entry `symbol`); refuses code whose
    /// seal does not verify for this user, this host and this very plan.
    virtual KernelResult adopt(std::span<const std::byte> code, std::string_view symbol,
                               const rt::Graph<double>& plan) = 0;
};

} // namespace zel::jit
