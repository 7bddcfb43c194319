// Archive payload: the layout fingerprint, the model digest, and the encoding and bounded decoding
// of a GraphImage; also the whole pack/unpack road through the container.
//
// Encodings (little-endian, no padding): u8/u32/u64 as 1/4/8 bytes; f64 as the double's 8 bytes;
// bool-like fields as one byte (written 0 or 1, read as "non-zero is true"); str and blob as a u64
// byte length and the bytes; every vector as a u64 count and its elements; records field by field.
// The payload is the operation vocabulary (the labels of the operation table, as a vector of str)
// followed by the image's fields in declaration order. Nodes name their operation by its index in
// the vocabulary, so a reader maps labels, not opcodes, and a stored table in another order reads.
#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <limits>
#include <system_error>

#include "zel/archive.hpp"
#include "zel/fnv.hpp"
#include "zel/huge_pages.hpp"
#include "zel/prefault.hpp"

namespace zel::rt {

namespace {

// --- Schema fingerprint ---------------------------------------------------------------------------

// The layout as a token stream hashed into 32 bits. Name and punctuation tokens mix each character
// with the FNV prime and then their length with a second odd constant; type widths mix as numbers.
class SchemaHash {
public:
    constexpr explicit SchemaHash(std::uint32_t h) : h_(h) {}
    constexpr std::uint32_t value() const { return h_; }

    constexpr SchemaHash& token(std::string_view t) {
        for (char c : t) h_ = (h_ ^ static_cast<std::uint8_t>(c)) * 0x01000193u;
        return number(static_cast<std::uint32_t>(t.size()));
    }
    constexpr SchemaHash& number(std::uint32_t n) {
        h_ = (h_ ^ n) * 0x502C3F11u;
        return *this;
    }
    constexpr SchemaHash& u(std::uint32_t bytes) { return token("u").number(bytes); }
    constexpr SchemaHash& f(std::uint32_t bytes) { return token("f").number(bytes); }
    constexpr SchemaHash& open() { return token("{"); }
    constexpr SchemaHash& close() { return token("}"); }
    constexpr SchemaHash& vec_begin() { return token("vec<"); }
    constexpr SchemaHash& vec_end() { return token(">"); }
    /// `name ":"`, then the caller writes the type, then end() writes the ";".
    constexpr SchemaHash& field(std::string_view name) { return token(name).token(":"); }
    constexpr SchemaHash& end() { return token(";"); }

    constexpr SchemaHash& field_u(std::string_view name, std::uint32_t bytes) { return field(name).u(bytes).end(); }
    constexpr SchemaHash& field_vec_u(std::string_view name, std::uint32_t bytes) {
        return field(name).vec_begin().u(bytes).vec_end().end();
    }
    constexpr SchemaHash& codegen() {
        open();
        field("lanes").open().field_u("width_", 4).close().end();
        field_u("opt_level", 1).field_u("codegen_level", 1).field_u("slp", 1).field_u("loop_vectorize", 1);
        field_u("veclib", 1).field_u("contract", 1);
        return close();
    }

private:
    std::uint32_t h_;
};

// The header record opens with `magic` (str) and `version` (u4); the format fixes the state those
// leading fields fold to, and the rest of the description continues from it.
constexpr std::uint32_t header_lead = 0x41E3FA09u;

constexpr std::uint32_t compute_schema_fingerprint() {
    SchemaHash h(header_lead);
    // Header, from the type of `version` on.
    h.u(4).end();
    h.field_u("schema", 4).field_u("scalar_size", 1).field_u("scalar_kind", 1);
    h.field_u("model_nodes", 4).field_u("model_digest", 8).field_u("payload_crc", 4);
    h.close();
    // Payload image.
    h.open();
    h.field("symbols").vec_begin().token("str").vec_end().end();
    h.field("nodes").vec_begin().open();
    h.field_u("op", 1).field_u("a", 4).field_u("b", 4).field_u("c", 4);
    h.field("value").f(8).end();
    h.field_u("slot", 4);
    h.close().vec_end().end();
    h.field_vec_u("roots", 4);
    h.field("jacobian").open();
    h.field_vec_u("value", 4).field_vec_u("partial", 4);
    h.field("pattern").open().field_vec_u("rowptr", 8).field_vec_u("col", 4).field_u("columns", 8).close().end();
    h.field_u("zero", 4);
    h.close().end();
    h.field("hessians").vec_begin().open();
    h.field_u("value", 4).field_vec_u("partial", 4).field_vec_u("compressed", 4);
    h.field("coloring").open().field_vec_u("color", 8).field_vec_u("scatter", 8).field_vec_u("cell", 8).close().end();
    h.field_u("zero", 4);
    h.close().vec_end().end();
    h.field("hvp").open().field_u("value", 4).field_vec_u("partial", 4).field_vec_u("product", 4).close().end();
    h.field("vjp").open().field_vec_u("value", 4).field_vec_u("product", 4).close().end();
    h.field("jvp").open().field_vec_u("value", 4).field_vec_u("product", 4).close().end();
    h.field("options").open();
    h.field_u("backend", 1).field_u("points", 8);
    h.field("codegen").codegen().end();
    h.field_u("warm_points", 8).field_u("hot_points", 8).field_u("time_passes", 1).field_u("retain_object", 1);
    h.close().end();
    h.field_u("model_nodes", 4);
    h.field("objects").vec_begin().open();
    h.field_u("want", 1).field("symbol").token("str").end().field("host").token("str").end();
    h.field_u("digest", 8).field("codegen").codegen().end().field("code").token("blob").end();
    h.close().vec_end().end();
    h.close();
    return h.value();
}

constexpr std::uint32_t fingerprint_value = compute_schema_fingerprint();
static_assert(fingerprint_value == 0x888E6453u, "the archive layout changed: its description no longer hashes to the format's fingerprint");

// --- Writing --------------------------------------------------------------------------------------

/// Writes a payload whole into `bytes`, or, given a sink, through a window that is handed to the
/// sink whenever it fills (large arrays go to the sink directly), so a payload of gigabytes takes
/// a megabyte of memory and reaches the file while it is being made.
class Writer {
public:
    static constexpr std::size_t window_bytes = std::size_t{1} << 20;

    Writer() = default;
    explicit Writer(detail::PayloadSink& sink) : sink_(&sink) { reserve_huge(bytes, window_bytes); }

    std::vector<std::byte> bytes;  ///< the whole payload, or what the sink has not taken yet

    void u8(std::uint8_t v) { *grow(1) = std::byte{v}; }
    void u32(std::uint32_t v) { le(v); }
    void u64(std::uint64_t v) { le(v); }
    void f64(double v) { le(std::bit_cast<std::uint64_t>(v)); }
    void flag(bool v) { u8(v ? 1 : 0); }
    void str(std::string_view s) {
        u64(s.size());
        raw(s.data(), s.size());
    }
    void blob(std::span<const std::byte> b) {
        u64(b.size());
        raw(b.data(), b.size());
    }
    void vec32(const std::vector<std::uint32_t>& v) {
        u64(v.size());
        raw(v.data(), v.size() * sizeof(std::uint32_t));
    }
    void vec64(const std::vector<std::uint64_t>& v) {
        u64(v.size());
        raw(v.data(), v.size() * sizeof(std::uint64_t));
    }

private:
    // The format is little-endian, as this host is: numbers are their own bytes, copied whole
    // (an archive of millions of nodes is written at memory speed, not a byte at a time).
    static_assert(std::endian::native == std::endian::little, "the archive writer copies host numbers as they are");
public:
    /// Hands what the window holds to the sink; false once the sink has refused a piece.
    bool flush() {
        if (sink_ && ok_ && !bytes.empty()) ok_ = sink_->write(bytes);
        bytes.clear();
        return ok_;
    }

    /// `n` more bytes at the end, to be written through the pointer returned (with a sink, at
    /// most a window's worth at a time). Growth doubles on advised pages: a payload of a hundred
    /// megabytes must not arrive 4 KB per fault.
    std::byte* grow(std::size_t n) {
        if (sink_ && bytes.size() + n > window_bytes) flush();
        const std::size_t at = bytes.size();
        if (at + n > bytes.capacity()) reserve_huge(bytes, std::max(at + n, 2 * bytes.capacity()));
        bytes.resize(at + n);
        return bytes.data() + at;
    }

private:
    void raw(const void* data, std::size_t n) {
        if (sink_ && n >= window_bytes) {
            flush();
            if (ok_) ok_ = sink_->write(std::span(static_cast<const std::byte*>(data), n));
            return;
        }
        if (n != 0) std::memcpy(grow(n), data, n);
    }
    template <class T>
    void le(T v) {
        raw(&v, sizeof v);
    }

    detail::PayloadSink* sink_ = nullptr;
    bool ok_ = true;
};

void put_codegen(Writer& w, const jit::Codegen& c) {
    w.u32(c.lanes.width_);
    w.u8(static_cast<std::uint8_t>(c.opt_level));
    w.u8(static_cast<std::uint8_t>(c.codegen_level));
    w.flag(c.slp);
    w.flag(c.loop_vectorize);
    w.u8(static_cast<std::uint8_t>(c.veclib));
    w.flag(c.contract);
}

// --- Reading --------------------------------------------------------------------------------------

// A cursor over the payload that never reads past its end. The first failed read marks it failed;
// from then on every read fails too and yields zeros or empties, so callers check once at the end
// (and inside loops, to stop early). Counts are checked against the bytes left before any
// allocation, so a forged count cannot make the reader allocate more than a few times the input.
/// A little-endian number at `p` (one load where the machine is little-endian).
template <class T>
T load_le(const std::byte* p) noexcept {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(std::to_integer<std::uint8_t>(p[i])) << (8 * i));
    return v;
}

class Reader {
public:
    /// A stream's window; it grows only for a single field longer than this.
    static constexpr std::size_t window_bytes = std::size_t{1} << 20;

    /// Over a payload held whole.
    explicit Reader(std::span<const std::byte> bytes) noexcept : window_(bytes), total_(bytes.size()) {}
    /// Over a payload read from its file in pieces, through the window; large arrays go from the
    /// file straight to their place.
    explicit Reader(detail::PayloadStream& stream) : stream_(&stream), total_(stream.size()) {}

    bool ok() const noexcept { return ok_; }
    bool done() const noexcept { return ok_ && at_ == total_; }
    void fail() noexcept { ok_ = false; }
    /// Why a stream failed (archive_io or archive_corrupt); archive_corrupt otherwise.
    errc failure() const noexcept { return stream_failure_; }

    std::uint8_t u8() { return le<std::uint8_t>(); }
    std::uint32_t u32() { return le<std::uint32_t>(); }
    std::uint64_t u64() { return le<std::uint64_t>(); }
    double f64() { return std::bit_cast<double>(le<std::uint64_t>()); }
    bool flag() { return u8() != 0; }

    /// An element count, refused unless `count * min_bytes` bytes are left.
    std::size_t count(std::size_t min_bytes) {
        const std::uint64_t n = u64();
        if (!ok_ || n > left() / min_bytes) {
            fail();
            return 0;
        }
        return static_cast<std::size_t>(n);
    }

    std::string str() {
        const std::size_t n = count(1);
        const std::byte* p = take(n);
        if (!ok_) return {};
        return std::string(reinterpret_cast<const char*>(p), n);
    }
    std::vector<std::byte> blob() {
        const std::size_t n = count(1);
        std::vector<std::byte> b(n);
        copy_to(b);
        return ok_ ? b : std::vector<std::byte>{};
    }
    std::vector<std::string> strs() {
        std::vector<std::string> v(count(8));
        for (auto& s : v) s = str();
        return ok_ ? v : std::vector<std::string>{};
    }
    std::vector<std::uint32_t> vec32() { return vec<std::uint32_t>(); }
    std::vector<std::uint64_t> vec64() { return vec<std::uint64_t>(); }

    /// The next `bytes` bytes in one piece, which a `count` has already found in the payload; null
    /// once failed.
    const std::byte* take(std::size_t bytes) {
        if (window_.size() - in_window_ < bytes && !refill(bytes)) return nullptr;
        const std::byte* p = window_.data() + in_window_;
        in_window_ += bytes;
        at_ += bytes;
        return p;
    }

    /// The next `out.size()` bytes copied into `out` (found by a `count` too): from a stream, all
    /// but what the window already holds come straight from the file.
    void copy_to(std::span<std::byte> out) {
        if (!ok_ || out.empty()) return;
        const std::size_t held = std::min(out.size(), window_.size() - in_window_);
        if (held) std::memcpy(out.data(), window_.data() + in_window_, held);
        in_window_ += held;
        at_ += held;
        if (held == out.size()) return;
        if (!stream_) return fail();
        if (!check(stream_->read(out.subspan(held)))) return;
        at_ += out.size() - held;
    }

private:
    std::size_t left() const noexcept { return ok_ ? total_ - at_ : 0; }

    bool check(std::expected<void, errc> done) noexcept {
        if (!done) {
            stream_failure_ = done.error();
            fail();
        }
        return ok_;
    }

    /// Makes the next `bytes` bytes one piece of the window.
    bool refill(std::size_t bytes) {
        if (!ok_ || !stream_ || bytes > left()) {
            fail();
            return false;
        }
        const std::size_t kept = window_.size() - in_window_;
        if (buffer_.size() < bytes) {
            std::vector<std::byte> larger(std::max<std::size_t>({bytes, 2 * buffer_.size(), window_bytes}));
            if (kept) std::memcpy(larger.data(), window_.data() + in_window_, kept);
            buffer_.swap(larger);
        } else if (kept) {
            std::memmove(buffer_.data(), window_.data() + in_window_, kept);
        }
        const std::size_t more = static_cast<std::size_t>(
            std::min<std::uint64_t>(buffer_.size() - kept, stream_->left()));
        if (!check(stream_->read(std::span(buffer_).subspan(kept, more)))) return false;
        window_ = std::span<const std::byte>(buffer_).first(kept + more);
        in_window_ = 0;
        return true;
    }

    /// A counted array of little-endian numbers, copied in one piece (the count has checked its
    /// length), on advised pages when large.
    template <class T>
    std::vector<T> vec() {
        const std::size_t n = count(sizeof(T));
        std::vector<T> v;
        reserve_huge(v, n);
        v.resize(n);
        if constexpr (std::endian::native == std::endian::little) {
            copy_to(std::as_writable_bytes(std::span(v)));
        } else {
            const std::byte* p = take(n * sizeof(T));
            for (std::size_t i = 0; p && i < n; ++i) v[i] = load_le<T>(p + i * sizeof(T));
        }
        return ok_ ? v : std::vector<T>{};
    }

    template <class T>
    T le() {
        if (left() < sizeof(T)) {
            fail();
            return 0;
        }
        const std::byte* p = take(sizeof(T));
        return p ? load_le<T>(p) : 0;
    }

    detail::PayloadStream* stream_ = nullptr;
    std::vector<std::byte> buffer_;       ///< a stream's window
    std::span<const std::byte> window_;   ///< the payload's bytes at hand
    std::size_t in_window_ = 0;           ///< the cursor within them
    std::uint64_t total_ = 0;             ///< the payload's length
    std::uint64_t at_ = 0;                ///< the cursor within the payload
    bool ok_ = true;
    errc stream_failure_ = errc::archive_corrupt;
};

// The fewest bytes one record can take. Counts of records are bounded by these rather than by a
// flat 8 bytes each: a count beyond them could never be read in full anyway, and the bound keeps
// a forged count from reserving many times the payload's size in records.
constexpr std::size_t node_bytes = 1 + 4 + 4 + 4 + 8 + 4;
constexpr std::size_t hessian_min_bytes = 4 + 8 + 8 + 8 + 8 + 8 + 4;
constexpr std::size_t codegen_bytes = 4 + 6;
constexpr std::size_t object_min_bytes = 1 + 8 + 8 + 8 + codegen_bytes + 8;

jit::Codegen get_codegen(Reader& r) {
    jit::Codegen c;
    c.lanes.width_ = r.u32();
    c.opt_level = static_cast<jit::Level>(r.u8());
    c.codegen_level = static_cast<jit::Level>(r.u8());
    c.slp = r.flag();
    c.loop_vectorize = r.flag();
    c.veclib = static_cast<jit::VecLib>(r.u8());
    c.contract = r.flag();
    return c;
}

/// Vocabulary index to this build's opcode; empty where the stored label names no operation.
std::vector<std::optional<Op>> read_vocabulary(Reader& r) {
    std::vector<std::optional<Op>> ops(r.count(8));
    for (auto& op : ops) {
        const std::string label = r.str();
        for (std::size_t k = 0; k < op_count; ++k)
            if (op_table[k].label == label) op = static_cast<Op>(k);
    }
    return ops;
}

} // namespace

std::uint32_t schema_fingerprint() noexcept { return fingerprint_value; }

std::uint64_t model_digest(std::span<const std::string> symbols, std::span<const Node> nodes,
                           std::uint64_t model_nodes) noexcept {
    Fnv f;
    for (const std::string& s : symbols) {
        for (char c : s) f.byte(static_cast<std::uint8_t>(c));
        f.put(static_cast<std::uint32_t>(s.size()));
    }
    f.put(static_cast<std::uint32_t>(symbols.size()));
    f.put(model_nodes);
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(nodes.size(), model_nodes));
    for (const Node& n : nodes.first(count)) {
        f.byte(static_cast<std::uint8_t>(n.op));
        f.put(n.a);
        f.put(n.b);
        f.put(n.c);
        f.put(std::bit_cast<std::uint64_t>(n.value));
        f.put(n.slot);
    }
    return f.value();
}

namespace {

/// What a whole payload takes: everything but the few fixed fields.
std::size_t payload_estimate(const GraphImage& im) {
    std::size_t estimate = 4096 + image_nodes(im).size() * node_bytes;
    for (const std::string& s : im.symbols) estimate += 8 + s.size();
    const JacobianBlock& j = im.jacobian;
    estimate += 4 * (j.value.size() + j.partial.size() + j.pattern.col.size()) + 8 * j.pattern.rowptr.size();
    if (im.hessians)
        for (const HessianBlock& h : *im.hessians)
            estimate += 64 + 4 * (h.partial.size() + h.compressed.size()) +
                        8 * (h.coloring.color.size() + h.coloring.scatter.size() + h.coloring.cell.size());
    for (const jit::RetainedObject& o : im.objects) estimate += 256 + o.symbol.size() + o.host.size() + o.code.size();
    return estimate;
}

void encode(Writer& w, const GraphImage& im) {
    const std::span<const Node> nodes = image_nodes(im);
    w.u64(op_count);
    for (const OpInfo& row : op_table) w.str(row.label);

    w.u64(im.symbols.size());
    for (const std::string& s : im.symbols) w.str(s);
    w.u64(nodes.size());
    // 25 bytes a node, written in place: the vocabulary is the table, so index = opcode. A
    // window's worth of nodes at a time, which is what a sink takes at once.
    constexpr std::size_t run = Writer::window_bytes / node_bytes;
    for (std::size_t first = 0; first < nodes.size(); first += run) {
        const std::span<const Node> part = nodes.subspan(first, std::min(run, nodes.size() - first));
        std::byte* out = w.grow(part.size() * node_bytes);
        for (const Node& n : part) {
            *out = static_cast<std::byte>(n.op);
            std::memcpy(out + 1, &n.a, 4);
            std::memcpy(out + 5, &n.b, 4);
            std::memcpy(out + 9, &n.c, 4);
            std::memcpy(out + 13, &n.value, 8);
            std::memcpy(out + 21, &n.slot, 4);
            out += node_bytes;
        }
    }
    w.vec32(im.roots);

    w.vec32(im.jacobian.value);
    w.vec32(im.jacobian.partial);
    w.vec64(im.jacobian.pattern.rowptr);
    w.vec32(im.jacobian.pattern.col);
    w.u64(im.jacobian.pattern.columns);
    w.u32(im.jacobian.zero);

    const std::size_t hessians = im.hessians ? im.hessians->size() : 0;
    w.u64(hessians);
    for (std::size_t i = 0; i < hessians; ++i) {
        const HessianBlock& h = (*im.hessians)[i];
        w.u32(h.value);
        w.vec32(h.partial);
        w.vec32(h.compressed);
        w.vec64(h.coloring.color);
        w.vec64(h.coloring.scatter);
        w.vec64(h.coloring.cell);
        w.u32(h.zero);
    }

    w.u32(im.hvp.value);
    w.vec32(im.hvp.partial);
    w.vec32(im.hvp.product);
    w.vec32(im.vjp.value);
    w.vec32(im.vjp.product);
    w.vec32(im.jvp.value);
    w.vec32(im.jvp.product);

    const jit::Options& o = im.options;
    w.u8(static_cast<std::uint8_t>(o.backend));
    w.u64(o.points);
    put_codegen(w, o.codegen);
    w.u64(o.warm_points);
    w.u64(o.hot_points);
    w.flag(o.time_passes);
    w.flag(o.retain_object);

    w.u32(im.model_nodes);

    w.u64(im.objects.size());
    for (const jit::RetainedObject& obj : im.objects) {
        w.u8(obj.want);
        w.str(obj.symbol);
        w.str(obj.host);
        w.u64(obj.digest);
        put_codegen(w, obj.codegen);
        w.blob(obj.code);
    }
}

} // namespace

std::vector<std::byte> encode_payload(const GraphImage& im) {
    Writer w;
    // Sized up front, so the buffer is neither copied nor touched before it is written.
    reserve_huge(w.bytes, payload_estimate(im));
    encode(w, im);
    return std::move(w.bytes);
}

bool encode_payload(const GraphImage& im, detail::PayloadSink& sink) {
    Writer w(sink);
    encode(w, im);
    return w.flush();
}

detail::FileHeader header_of(const GraphImage& im) {
    detail::FileHeader h;
    h.magic = archive_kind;
    h.version = archive_version;
    h.schema = schema_fingerprint();
    h.scalar_size = archive_scalar_size;
    h.scalar_kind = archive_scalar_kind;
    h.model_nodes = im.model_nodes;
    h.model_digest = model_digest(im.symbols, image_nodes(im), im.model_nodes);
    h.payload_crc = 0;
    return h;
}

namespace {

std::expected<GraphImage, errc> decode(Reader& r) {
    GraphImage im;
    const std::vector<std::optional<Op>> vocabulary = read_vocabulary(r);

    im.symbols = r.strs();
    // The count has found every node's bytes in the payload: read them in one piece.
    const std::size_t node_count = r.count(node_bytes);
    // Gigabytes of fresh pages at millions of nodes: faulted in beside the decoding.
    const Prefault ahead = reserve_ahead(im.nodes, node_count);
    // In runs that fit a stream's window.
    constexpr std::size_t run = Reader::window_bytes / node_bytes;
    for (std::size_t done = 0; done < node_count && r.ok();) {
        const std::size_t k = std::min(run, node_count - done);
        const std::byte* at = r.take(k * node_bytes);
        for (std::size_t i = 0; at && i < k; ++i, at += node_bytes) {
            const auto op = std::to_integer<std::uint8_t>(at[0]);
            if (op >= vocabulary.size() || !vocabulary[op]) {
                r.fail();
                break;
            }
            im.nodes.push_back(Node{*vocabulary[op], load_le<std::uint32_t>(at + 1), load_le<std::uint32_t>(at + 5),
                                    load_le<std::uint32_t>(at + 9),
                                    std::bit_cast<double>(load_le<std::uint64_t>(at + 13)),
                                    load_le<std::uint32_t>(at + 21)});
        }
        done += k;
    }
    im.roots = r.vec32();

    im.jacobian.value = r.vec32();
    im.jacobian.partial = r.vec32();
    im.jacobian.pattern.rowptr = r.vec64();
    im.jacobian.pattern.col = r.vec32();
    im.jacobian.pattern.columns = r.u64();
    im.jacobian.zero = r.u32();

    std::vector<HessianBlock> hessians(r.count(hessian_min_bytes));
    for (HessianBlock& h : hessians) {
        h.value = r.u32();
        h.partial = r.vec32();
        h.compressed = r.vec32();
        h.coloring.color = r.vec64();
        h.coloring.scatter = r.vec64();
        h.coloring.cell = r.vec64();
        h.zero = r.u32();
        if (!r.ok()) break;
    }
    if (!hessians.empty()) im.hessians = std::move(hessians);

    im.hvp.value = r.u32();
    im.hvp.partial = r.vec32();
    im.hvp.product = r.vec32();
    im.vjp.value = r.vec32();
    im.vjp.product = r.vec32();
    im.jvp.value = r.vec32();
    im.jvp.product = r.vec32();

    jit::Options& o = im.options;
    o.backend = static_cast<jit::Backend>(r.u8());
    o.points = r.u64();
    o.codegen = get_codegen(r);
    o.warm_points = r.u64();
    o.hot_points = r.u64();
    o.time_passes = r.flag();
    o.retain_object = r.flag();

    im.model_nodes = r.u32();

    im.objects.resize(r.count(object_min_bytes));
    for (jit::RetainedObject& obj : im.objects) {
        obj.want = r.u8();
        obj.symbol = r.str();
        obj.host = r.str();
        obj.digest = r.u64();
        obj.codegen = get_codegen(r);
        obj.code = r.blob();
        if (!r.ok()) break;
    }

    if (!r.done()) return std::unexpected(r.failure());
    return im;
}

} // namespace

std::expected<GraphImage, errc> decode_payload(std::span<const std::byte> payload) {
    Reader r(payload);
    return decode(r);
}

std::expected<GraphImage, errc> decode_payload(detail::PayloadStream& payload) {
    Reader r(payload);
    return decode(r);
}

std::expected<void, errc> check_header(const detail::FileHeader& h) {
    if (h.version != archive_version || h.schema != schema_fingerprint() || h.scalar_size != archive_scalar_size ||
        h.scalar_kind != archive_scalar_kind)
        return std::unexpected(errc::bad_archive);
    return {};
}

std::expected<void, errc> check_model(const detail::FileHeader& h, const GraphImage& im) {
    if (h.model_nodes != im.model_nodes || im.nodes.size() < im.model_nodes ||
        h.model_digest != model_digest(im.symbols, im.nodes, im.model_nodes))
        return std::unexpected(errc::archive_corrupt);
    return {};
}

namespace {

/// From this many model nodes on, the model digest runs on a thread of its own beside the other
/// work on the image: FNV-1a is one serial chain of a multiply per byte (about a tenth of a second
/// per million nodes) that no other part of writing or reading waits on.
constexpr std::size_t digest_beside_nodes = std::size_t{1} << 20;

/// The result of `f()`, worked out on another thread from the moment it is made, where the model
/// is large enough and a thread can be had, or else when first asked for.
template <class T>
class Beside {
public:
    template <class F>
    Beside(const GraphImage& im, F f) : f_(std::move(f)) {
        if (im.model_nodes < digest_beside_nodes) return;
        try {
            future_ = std::async(std::launch::async, f_);
        } catch (const std::system_error&) {
            // No thread to be had: worked out when asked for.
        }
    }
    const T& get() {
        if (!value_) value_ = future_.valid() ? future_.get() : f_();
        return *value_;
    }

private:
    std::function<T()> f_;
    std::future<T> future_;
    std::optional<T> value_;
};

/// The model's checks on a decoded image, in their order of precedence.
std::expected<void, errc> check_decoded(const detail::FileHeader& header, const GraphImage& im) {
    Beside<std::expected<void, errc>> model(im, [&] { return check_model(header, im); });
    const auto structure = validate_image(im);
    if (!model.get()) return model.get();
    return structure;
}

} // namespace

std::vector<std::byte> pack_archive(const GraphImage& image) {
    return detail::Container::pack(archive_kind, header_of(image), encode_payload(image));
}

std::expected<GraphImage, errc> unpack_archive(std::span<const std::byte> file) {
    auto unpacked = detail::Container::unpack(file, archive_kind);
    if (!unpacked) return std::unexpected(unpacked.error());
    if (auto ok = check_header(unpacked->header); !ok) return std::unexpected(ok.error());
    auto image = decode_payload(unpacked->payload);
    if (!image) return image;
    if (auto ok = check_decoded(unpacked->header, *image); !ok) return std::unexpected(ok.error());
    return image;
}

std::expected<void, errc> save_archive(const std::filesystem::path& path, const GraphImage& image) {
    (void)image_nodes(image);  // a borrowed arena settles its names here, before two threads read it
    // The payload goes to the file as it is encoded, the digest beside it; the frame in front of
    // the payload is written last, with the header.
    Beside<detail::FileHeader> header(image, [&] { return header_of(image); });
    return detail::Container::write(
        path, archive_kind, [&] { return header.get(); },
        [&](detail::PayloadSink& sink) { return encode_payload(image, sink); });
}

std::expected<GraphImage, errc> load_archive(const std::filesystem::path& path) {
    // Read in pieces: the file's bytes are never held whole beside the image made of them. The
    // refusals and their order are unpack_archive's on the whole file: the frame, the payload's
    // checksum (known once it has all been read, decoded or not), the header, then the payload.
    auto stream = detail::PayloadStream::open(path, archive_kind);
    if (!stream) return std::unexpected(stream.error());
    const auto header_holds = check_header(stream->header());
    auto image = header_holds ? decode_payload(*stream) : std::unexpected(header_holds.error());
    if (auto whole = stream->finish(); !whole) return std::unexpected(whole.error());
    if (!image) return image;
    if (auto ok = check_decoded(stream->header(), *image); !ok) return std::unexpected(ok.error());
    return image;
}

} // namespace zel::rt
