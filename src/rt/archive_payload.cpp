// Archive payload: the encoding and the bounded decoding of a GraphImage, field by field, through
// the windowed writer and reader (archive_window.hpp).
//
// Encodings (little-endian, no padding): u8/u32/u64 as 1/4/8 bytes; f64 as the double's 8 bytes;
// bool-like fields as one byte (written 0 or 1, read as "non-zero is true"); str and blob as a u64
// byte length and the bytes; every vector as a u64 count and its elements; records field by field.
// The payload is the operation vocabulary (the labels of the operation table, as a vector of str)
// followed by the image's fields in declaration order. Nodes name their operation by its index in
// the vocabulary, so a reader maps labels, not opcodes, and a stored table in another order reads.
// Labels a node never uses may be unknown to the reader (a newer writer's operations): a file
// that uses none of them loads in an older build, and one that does is refused as bad_archive,
// a format this build does not read.
#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "rt/archive_window.hpp"
#include "rt/archive.hpp"
#include "zel/big_memory.hpp"

namespace zel::rt {

namespace {

using detail::load_le;
using detail::PayloadReader;
using detail::PayloadWriter;

// The fewest bytes one record can take. Counts of records are bounded by these rather than by a
// flat 8 bytes each: a count beyond them could never be read in full anyway, and the bound keeps
// a forged count from reserving many times the payload's size in records.
constexpr std::size_t node_bytes = 1 + 4 + 4 + 4 + 8 + 4;
constexpr std::size_t hessian_min_bytes = 4 + 8 + 8 + 8 + 8 + 8 + 4;
constexpr std::size_t codegen_bytes = 4 + 6;
constexpr std::size_t object_min_bytes = 1 + 8 + 8 + 8 + codegen_bytes + 8;

void put_codegen(PayloadWriter& w, const jit::Codegen& c) {
    w.u32(c.lanes.width_);
    w.u8(static_cast<std::uint8_t>(c.opt_level));
    w.u8(static_cast<std::uint8_t>(c.codegen_level));
    w.flag(c.slp);
    w.flag(c.loop_vectorize);
    w.u8(static_cast<std::uint8_t>(c.veclib));
    w.flag(c.contract);
}

jit::Codegen get_codegen(PayloadReader& r) {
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
std::vector<std::optional<Op>> read_vocabulary(PayloadReader& r) {
    std::vector<std::optional<Op>> ops(r.count(8));
    for (auto& op : ops) {
        const std::string label = r.str();
        for (std::size_t k = 0; k < op_count; ++k)
            if (op_table[k].label == label) op = static_cast<Op>(k);
    }
    return ops;
}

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

void encode(PayloadWriter& w, const GraphImage& im) {
    const std::span<const Node> nodes = image_nodes(im);
    w.u64(op_count);
    for (const OpInfo& row : op_table) w.str(row.label);

    w.u64(im.symbols.size());
    for (const std::string& s : im.symbols) w.str(s);
    w.u64(nodes.size());
    // 25 bytes a node, written in place: the vocabulary is the table, so index = opcode. A
    // window's worth of nodes at a time, which is what a sink takes at once.
    constexpr std::size_t run = PayloadWriter::window_bytes / node_bytes;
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

BigVector<std::byte> encode_payload(const GraphImage& im) {
    PayloadWriter w;
    // Sized up front, so the buffer is neither copied nor touched before it is written.
    w.bytes.reserve(payload_estimate(im));
    encode(w, im);
    return std::move(w.bytes);
}

bool encode_payload(const GraphImage& im, detail::PayloadSink& sink) {
    PayloadWriter w(sink);
    encode(w, im);
    return w.flush();
}

namespace {

std::expected<GraphImage, errc> decode(PayloadReader& r) {
    GraphImage im;
    const std::vector<std::optional<Op>> vocabulary = read_vocabulary(r);

    im.symbols = r.strs();
    // The count has found every node's bytes in the payload: read them in one piece.
    const std::size_t node_count = r.count(node_bytes);
    // Gigabytes of fresh pages at millions of nodes: faulted in beside the decoding.
    auto nodes = assign_ahead(im.nodes, node_count);
    // In runs that fit a stream's window.
    constexpr std::size_t run = PayloadReader::window_bytes / node_bytes;
    for (std::size_t done = 0; done < node_count && r.ok();) {
        const std::size_t k = std::min(run, node_count - done);
        const std::byte* at = r.take(k * node_bytes);
        for (std::size_t i = 0; at && i < k; ++i, at += node_bytes) {
            const auto op = std::to_integer<std::uint8_t>(at[0]);
            if (op >= vocabulary.size()) {
                r.fail();
                break;
            }
            // A label this build lacks, in a payload whose checksum holds: an operation added
            // after this build, which it cannot compute.
            if (!vocabulary[op]) {
                r.refuse(errc::bad_archive);
                break;
            }
            nodes.push_back(Node{*vocabulary[op], load_le<std::uint32_t>(at + 1), load_le<std::uint32_t>(at + 5),
                                 load_le<std::uint32_t>(at + 9),
                                 std::bit_cast<double>(load_le<std::uint64_t>(at + 13)),
                                 load_le<std::uint32_t>(at + 21)});
        }
        done += k;
    }
    im.roots = r.vec<std::vector<std::uint32_t>>();

    im.jacobian.value = r.vec<std::vector<std::uint32_t>>();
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
    im.vjp.value = r.vec<std::vector<std::uint32_t>>();
    im.vjp.product = r.vec32();
    im.jvp.value = r.vec<std::vector<std::uint32_t>>();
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
    PayloadReader r(payload);
    return decode(r);
}

std::expected<GraphImage, errc> decode_payload(detail::PayloadStream& payload) {
    PayloadReader r(payload);
    return decode(r);
}

} // namespace zel::rt
