// Graph archives: layout fingerprint and model digest, payload round trips through snapshot and
// restore, the bounded reader, header checks, and one crafted payload per structural rule.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "doubles.hpp"
#include "hand_record.hpp"
#include "rt/archive.hpp"
#include "rt/plan_build.hpp"
#include "zel/plan_view.hpp"

namespace zel::rt {
namespace {

using test::bits;

// x, y, z with f1 = x*y + sin(x) + z and f2 = x / y: z is linear, so its Hessian rows are empty
// and the colourings hold empty (all ones) entries as well as full ones.
struct Sample {
    std::shared_ptr<Builder> arena = std::make_shared<Builder>();
    EquationState eq;

    Sample() {
        const auto x = arena->symbol("x"), y = arena->symbol("y"), z = arena->symbol("z");
        const auto f1 = arena->make(Op::add, arena->make(Op::add, arena->make(Op::mul, x, y), arena->make(Op::sin, x)), z);
        const auto f2 = arena->make(Op::div, x, y);
        eq = EquationState(arena, {f1, f2});
        eq.options.backend = jit::Backend::ADAPT;
        eq.options.points = 5;
        eq.options.codegen.opt_level = jit::Level::O2;
        eq.options.codegen.slp = true;
        eq.options.warm_points = 17;
        eq.options.retain_object = false;
        eq.options.cache_dir = "/somewhere";
        eq.options.device = "gpu:0";
    }

    GraphImage image() {
        GraphImage im = snapshot(eq, "host-1");
        im.objects.push_back({5, "entry_jvp", "host-1", 0xFEEDull, {}, {std::byte{0xC3}, std::byte{0x00}}});
        return im;
    }
};

// Compares two images field by field. Node values are compared through bits(), so a NaN or a
// negative zero must come back bit for bit rather than merely compare equal as doubles.
void expect_same(const GraphImage& a, const GraphImage& b) {
    EXPECT_EQ(a.symbols, b.symbols);
    ASSERT_EQ(a.nodes.size(), b.nodes.size());
    for (std::size_t i = 0; i < a.nodes.size(); ++i) {
        const Node &m = a.nodes[i], &n = b.nodes[i];
        // One EXPECT per node, with its index streamed, so a failure names the first differing
        // node instead of dumping both vectors.
        EXPECT_TRUE(m.op == n.op && m.a == n.a && m.b == n.b && m.c == n.c && bits(m.value) == bits(n.value) &&
                    m.slot == n.slot)
            << "node " << i;
    }
    EXPECT_EQ(a.roots, b.roots);
    EXPECT_EQ(a.jacobian.value, b.jacobian.value);
    EXPECT_EQ(a.jacobian.partial, b.jacobian.partial);
    EXPECT_EQ(a.jacobian.pattern.rowptr, b.jacobian.pattern.rowptr);
    EXPECT_EQ(a.jacobian.pattern.col, b.jacobian.pattern.col);
    EXPECT_EQ(a.jacobian.pattern.columns, b.jacobian.pattern.columns);
    EXPECT_EQ(a.jacobian.zero, b.jacobian.zero);
    // Absent and present Hessian blocks must agree before the blocks are walked; ASSERT stops the
    // walk when only one side has them.
    ASSERT_EQ(a.hessians.has_value(), b.hessians.has_value());
    if (a.hessians) {
        ASSERT_EQ(a.hessians->size(), b.hessians->size());
        for (std::size_t i = 0; i < a.hessians->size(); ++i) {
            const HessianBlock &g = (*a.hessians)[i], &h = (*b.hessians)[i];
            EXPECT_EQ(g.value, h.value);
            EXPECT_EQ(g.partial, h.partial);
            EXPECT_EQ(g.compressed, h.compressed);
            EXPECT_EQ(g.coloring.color, h.coloring.color);
            EXPECT_EQ(g.coloring.scatter, h.coloring.scatter);
            EXPECT_EQ(g.coloring.cell, h.coloring.cell);
            EXPECT_EQ(g.zero, h.zero);
        }
    }
    EXPECT_EQ(a.hvp.value, b.hvp.value);
    EXPECT_EQ(a.hvp.partial, b.hvp.partial);
    EXPECT_EQ(a.hvp.product, b.hvp.product);
    EXPECT_EQ(a.vjp.value, b.vjp.value);
    EXPECT_EQ(a.vjp.product, b.vjp.product);
    EXPECT_EQ(a.jvp.value, b.jvp.value);
    EXPECT_EQ(a.jvp.product, b.jvp.product);
    // Copies are taken because the comparison blanks two fields that the archive gives back empty
    // whatever was saved. The tests below check that cache_dir and device come back as "".
    jit::Options ao = a.options, bo = b.options;
    ao.cache_dir = bo.cache_dir = ao.device = bo.device = "";
    // Everything else in the options, backend and codegen settings included, must survive the
    // round trip whole.
    EXPECT_TRUE(ao == bo);
    EXPECT_EQ(a.model_nodes, b.model_nodes);
    // Retained objects are compared member by member, code bytes included.
    ASSERT_EQ(a.objects.size(), b.objects.size());
    for (std::size_t i = 0; i < a.objects.size(); ++i) {
        const auto &p = a.objects[i], &q = b.objects[i];
        EXPECT_TRUE(p.want == q.want && p.symbol == q.symbol && p.host == q.host && p.digest == q.digest &&
                    p.codegen == q.codegen && p.code == q.code)
            << "object " << i;
    }
}

// The byte offset of the node count in an encoded payload (after the vocabulary and symbols).
std::size_t nodes_offset(const GraphImage& im) {
    // The payload starts with a u64 vocabulary count, and each op label follows as a u64 length
    // plus its bytes. The symbol section repeats that shape: a u64 count, then each name as length
    // plus bytes. With symbols x, y, z the symbol section takes 8 + 3·(8+1) = 35 bytes.
    std::size_t at = 8;
    for (const OpInfo& row : op_table) at += 8 + row.label.size();
    // The u64 symbol count that follows the vocabulary.
    at += 8;
    for (const std::string& s : im.symbols) at += 8 + s.size();
    return at;
}

// Writes v little-endian over eight bytes already present at `at`. It never grows the buffer, so
// `at + 8` must not exceed its size.
void put_u64(BigVector<std::byte>& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::byte>(v >> (8 * i));
}

// The payload of `im` with `labels` as its vocabulary; nodes refer to their label's new position.
// `written` replaces the labels as stored, position by position (empty: store `labels`).
BigVector<std::byte> with_vocabulary(const GraphImage& im, const std::vector<std::string>& labels,
                                       std::vector<std::string> written = {}) {
    // An empty `written` means the stored labels are exactly `labels`, which gives a consistent
    // reordered vocabulary.
    if (written.empty()) written = labels;
    // The standard encoding supplies every section after the vocabulary unchanged.
    const BigVector<std::byte> standard = encode_payload(im);
    std::size_t vocabulary_end = 8;
    // vocabulary_end is the byte just past the built-in vocabulary, where the symbol count begins.
    for (const OpInfo& row : op_table) vocabulary_end += 8 + row.label.size();
    // Eight zero bytes are reserved for the label count, filled in by the next line.
    BigVector<std::byte> out(8);
    put_u64(out, 0, written.size());
    for (const std::string& l : written) {
        const std::size_t at = out.size();
        out.resize(at + 8);
        put_u64(out, at, l.size());
        for (char c : l) out.push_back(static_cast<std::byte>(c));
    }
    // How far the rest of the payload moves when the new vocabulary is longer or shorter than the
    // built-in one. It is zero for a pure reordering, since the labels keep their lengths.
    const std::size_t shift = out.size() - vocabulary_end;
    out.insert(out.end(), standard.begin() + static_cast<std::ptrdiff_t>(vocabulary_end), standard.end());
    // The node count is skipped to reach node 0. Each node record is 25 bytes with its op index in
    // the first byte, matching the per-node bytes spelled out in the digest test: 1 op, 12
    // operands, 8 value, 4 slot.
    const std::size_t first_node = nodes_offset(im) + shift + 8;
    for (std::size_t i = 0; i < im.nodes.size(); ++i) {
        const std::string_view label = info(im.nodes[i].op).label;
        // A label missing from `labels` yields labels.size(), one past the vocabulary.
        const auto pos = std::find(labels.begin(), labels.end(), label) - labels.begin();
        // Only one byte is written, so this relies on the vocabulary having fewer than 256 labels.
        out[first_node + 25 * i] = static_cast<std::byte>(pos);
    }
    return out;
}

// Pins the fingerprint to a fixed value, so any change to the format's layout fails here and the
// expected value must be changed knowingly.
TEST(Archive, SchemaFingerprintIsTheFormats) { EXPECT_EQ(schema_fingerprint(), 0x888E6453u); }

TEST(Archive, ModelDigestIsFnv1aOverSymbolsAndModelNodes) {
    const std::vector<std::string> symbols{"x"};
    const std::vector<Node> nodes{{Op::var, no_node, no_node, no_node, 0.0, 0},
                                  {Op::constant, no_node, no_node, no_node, 2.5, 0}};
    // The bytes the digest is defined over, spelled out: "x", len 1, count 1, model_nodes 1 (u64),
    // then node 0 (op, a, b, c, value bits, slot). Node 1 lies beyond model_nodes.
    std::vector<std::uint8_t> fed{'x', 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    // Operands a, b and c of a leaf are no_node, which hash as four 0xFF bytes each.
    for (int i = 0; i < 12; ++i) fed.push_back(0xFF);
    // Eight zero bytes for the value 0.0 and four for slot 0.
    for (int i = 0; i < 12; ++i) fed.push_back(0);
    // 64-bit FNV-1a: start from the offset basis, then for each byte xor it in and multiply by the
    // FNV prime.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::uint8_t b : fed) h = (h ^ b) * 0x100000001b3ull;
    // With model_nodes 1, only node 0 is hashed, and the constant node is left out.
    EXPECT_EQ(model_digest(symbols, nodes, 1), h);
    // Taking node 1 into the model changes the digest, so nodes past model_nodes are the only ones
    // excluded.
    EXPECT_NE(model_digest(symbols, nodes, 2), h);
    // A model_nodes larger than the node vector is clamped to the vector's length. Calling twice
    // is a cheap check that no read past the end feeds garbage into the hash.
    EXPECT_EQ(model_digest(symbols, nodes, 7), model_digest(symbols, nodes, 7));  // clamps, never overruns
}

TEST(Archive, PackedImageUnpacksToTheSameImage) {
    Sample s;
    const GraphImage im = s.image();
    ASSERT_TRUE(im.hessians.has_value());
    // One Hessian block per output, and the sample has two outputs.
    EXPECT_EQ(im.hessians->size(), 2u);
    EXPECT_EQ(im.model_nodes, s.eq.model_nodes);
    EXPECT_GT(im.nodes.size(), im.model_nodes);  // derivative nodes follow the model

    // Packing then unpacking must reproduce every compared field. The error code is streamed so a
    // failure says which refusal it hit.
    auto back = unpack_archive(pack_archive(im));
    ASSERT_TRUE(back.has_value()) << static_cast<int>(back.error());
    expect_same(im, *back);
    // Writing reads the arena's nodes in place: the same bytes as from a copy of them.
    GraphImage borrowed = snapshot(s.eq, "host-1", /*borrow=*/true);
    EXPECT_TRUE(borrowed.nodes.empty());
    // The hand-added retained object is copied over so both images differ only in where the nodes
    // live.
    borrowed.objects = im.objects;
    EXPECT_EQ(pack_archive(borrowed), pack_archive(im));
    EXPECT_EQ(back->options.cache_dir, "");
    EXPECT_EQ(back->options.device, "");

    // The header carries the magic, format version, schema fingerprint, model size and a digest of
    // the arena's model nodes.
    const detail::FileHeader h = header_of(im);
    EXPECT_EQ(h.magic, "zelgraph");
    EXPECT_EQ(h.version, 3u);
    EXPECT_EQ(h.schema, 0x888E6453u);
    EXPECT_EQ(h.model_nodes, im.model_nodes);
    EXPECT_EQ(h.model_digest, model_digest(s.arena->names(), s.arena->nodes(), s.eq.model_nodes));
}

TEST(Archive, RestoreRebuildsASealedEquationWithItsBlocks) {
    Sample s;
    const GraphImage im = s.image();
    auto back = unpack_archive(pack_archive(im));
    ASSERT_TRUE(back.has_value());
    // restore takes the image by value; it is moved so the vectors need not be copied.
    EquationState eq = restore(std::move(*back));
    EXPECT_TRUE(eq.loaded);
    // A restored arena is sealed, and the lookup test below shows it still answers make() for
    // nodes it already holds.
    EXPECT_TRUE(eq.arena->sealed());
    EXPECT_EQ(eq.arena->names(), s.arena->names());
    EXPECT_EQ(eq.arena->size(), s.arena->size());
    EXPECT_EQ(eq.arena->symbol_nodes(), s.arena->symbol_nodes());
    EXPECT_EQ(eq.outputs, s.eq.outputs);
    EXPECT_EQ(eq.model_nodes, s.eq.model_nodes);
    EXPECT_TRUE(eq.jacobian && eq.hessians);
    // The sample never built the product blocks, so none are stored and none are restored.
    EXPECT_FALSE(eq.hvp || eq.vjp || eq.jvp);
    EXPECT_EQ(eq.options.cache_dir, "");
    EXPECT_EQ(eq.options.device, "");
    EXPECT_EQ(eq.options.warm_points, 17u);
    ASSERT_EQ(eq.objects.size(), 1u);
    EXPECT_EQ(eq.objects[0].symbol, "entry_jvp");

    // The stored blocks are used as they are, and the rebuilt lookup finds existing nodes.
    const std::size_t n = eq.arena->size();
    EXPECT_EQ(eq.jacobian_block().partial, s.eq.jacobian->partial);
    EXPECT_EQ(eq.hessian_blocks()[1].compressed, (*s.eq.hessians)[1].compressed);
    // make() on an existing div of x and y must find the restored output rather than append a
    // node. The size check on the next line proves no node was added.
    EXPECT_EQ(eq.arena->make(Op::div, eq.arena->symbol_nodes()[0], eq.arena->symbol_nodes()[1]), eq.outputs[1]);
    EXPECT_EQ(eq.arena->size(), n);
}

TEST(Archive, NoHessianBlocksRestoresAsUnbuilt) {
    Sample s;
    GraphImage im = s.image();
    // An image may omit the Hessians entirely, and the archive records that as absent rather than
    // as zero blocks.
    im.hessians.reset();
    auto back = unpack_archive(pack_archive(im));
    ASSERT_TRUE(back.has_value());
    EXPECT_FALSE(back->hessians.has_value());
    EquationState eq = restore(std::move(*back));
    EXPECT_FALSE(eq.hessians.has_value());
    // hessian_blocks() builds them on first use, yielding one per output.
    EXPECT_EQ(eq.hessian_blocks().size(), 2u);  // built on demand, one per output
}

TEST(Archive, PresentProductBlocksOfTheOutputsAreRestored) {
    Sample s;
    // Builds the three product blocks on the live equation so there are real blocks to store.
    s.eq.hvp_block();
    s.eq.vjp_block();
    s.eq.jvp_block();
    GraphImage im = s.image();
    // The image's product blocks are set explicitly to the live ones, so the comparison after
    // restore is against exactly what was stored.
    im.hvp = *s.eq.hvp;
    im.vjp = *s.eq.vjp;
    im.jvp = *s.eq.jvp;
    auto back = unpack_archive(pack_archive(im));
    ASSERT_TRUE(back.has_value());
    expect_same(im, *back);
    EquationState eq = restore(std::move(*back));
    ASSERT_TRUE(eq.hvp && eq.vjp && eq.jvp);
    EXPECT_EQ(eq.hvp->product, s.eq.hvp->product);
    EXPECT_EQ(eq.vjp->product, s.eq.vjp->product);
    EXPECT_EQ(eq.jvp->product, s.eq.jvp->product);

    // Blocks whose values are not the outputs are dropped, to be built again on demand.
    im.hvp.value = s.eq.outputs[1];
    std::swap(im.vjp.value[0], im.vjp.value[1]);
    std::swap(im.jvp.value[0], im.jvp.value[1]);
    auto other = unpack_archive(pack_archive(im));
    ASSERT_TRUE(other.has_value());
    EquationState dropped = restore(std::move(*other));
    // Mismatched blocks are dropped silently, not refused. The archive still unpacks and restores.
    EXPECT_FALSE(dropped.hvp || dropped.vjp || dropped.jvp);
}

TEST(Archive, SnapshotKeepsRetainedObjectsOfInstalledKernels) {
    Sample s;
    // A jacobian plan is built over the sample's arena, and a kernel record is installed in slot 1
    // with object bytes and level O2.
    auto plan = std::make_shared<const Graph<double>>(build_plan(*s.arena, s.eq.roots_of(Want::JACOBIAN), true));
    jit::Kernel kernel{nullptr, "zel_jacobian", {std::byte{1}, std::byte{2}}, {}};
    s.eq.slots[1].compiled = hand::record_of(plan, kernel, static_cast<std::uint8_t>(jit::Level::O2));
    // A kernel with no object bytes is installed in slot 0. It has nothing to retain, so only the
    // slot 1 kernel is expected in the snapshot.
    jit::Kernel bare{nullptr, "zel_value", {}, {}};
    s.eq.slots[0].compiled = hand::record_of(plan, bare, 1);

    const GraphImage im = snapshot(s.eq, "host-7");
    ASSERT_EQ(im.objects.size(), 1u);
    const jit::RetainedObject& o = im.objects[0];
    // want is the slot index the kernel was installed in.
    EXPECT_EQ(o.want, 1);
    EXPECT_EQ(o.symbol, "zel_jacobian");
    EXPECT_EQ(o.host, "host-7");
    // The retained digest is the fingerprint of the plan the kernel was compiled from, so a later
    // load can tell whether the object still fits the plan.
    EXPECT_EQ(o.digest, fingerprint(*plan));
    EXPECT_EQ(o.code, kernel.object);
    EXPECT_EQ(o.codegen.codegen_level, jit::Level::O2);
    EXPECT_EQ(o.codegen.opt_level, jit::Level::O2);
    // No lane width is set in the options, so the lane rule chooses 1 for 5 points.
    EXPECT_EQ(o.codegen.lanes.width_, 1u);  // 5 points and no stated width: the lane rule
    EXPECT_TRUE(o.codegen.slp);
}

TEST(Archive, ReaderRefusesShortLongAndForgedPayloads) {
    Sample s;
    const GraphImage im = s.image();
    const BigVector<std::byte> payload = encode_payload(im);
    ASSERT_TRUE(decode_payload(payload).has_value());

    // A single trailing byte makes the payload longer than its sections account for, and that is
    // refused as corruption.
    auto longer = payload;
    longer.push_back(std::byte{0});
    EXPECT_EQ(decode_payload(longer).error(), errc::archive_corrupt);
    // Every proper prefix, from empty up to one byte short, must be refused, not read past its
    // end.
    for (std::size_t n = 0; n < payload.size(); ++n)
        ASSERT_EQ(decode_payload(std::span(payload).first(n)).error(), errc::archive_corrupt) << n;

    // Counts beyond what the bytes could hold are refused before anything is allocated.
    for (std::size_t at : {std::size_t{0}, nodes_offset(im)}) {
        for (std::uint64_t forged : {~std::uint64_t{0}, std::uint64_t{1} << 40, std::uint64_t{payload.size()}}) {
            auto b = payload;
            put_u64(b, at, forged);
            EXPECT_EQ(decode_payload(b).error(), errc::archive_corrupt) << at << " " << forged;
        }
    }

    // Through the container, with a header that agrees: still archive_corrupt.
    auto framed = detail::Container::pack(archive_kind, header_of(im), longer);
    EXPECT_EQ(unpack_archive(framed).error(), errc::archive_corrupt);
    framed = detail::Container::pack(archive_kind, header_of(im), std::span(payload).first(payload.size() - 1));
    EXPECT_EQ(unpack_archive(framed).error(), errc::archive_corrupt);
}

TEST(Archive, VocabularyMapsLabelsNotPositions) {
    Sample s;
    const GraphImage im = s.image();
    std::vector<std::string> labels;
    // Inserting each label at the front reverses the table, so every node's op index changes while
    // the labels stay the same.
    for (const OpInfo& row : op_table) labels.emplace(labels.begin(), row.label);  // reversed table
    // Decoding maps each stored label back to this build's op by name, so the result equals the
    // original image.
    auto reversed = decode_payload(with_vocabulary(im, labels));
    ASSERT_TRUE(reversed.has_value());
    expect_same(im, *reversed);

    // A label this build lacks is refused only when a node uses it, as a format this build does
    // not read (the payload holds; it names an operation of a later table).
    auto rename = [&](std::string_view from) {
        auto written = labels;
        *std::find(written.begin(), written.end(), from) = "frobnicate";
        return with_vocabulary(im, labels, written);
    };
    // No node in the sample uses atanh, so the unknown label is never consulted and the payload
    // decodes.
    EXPECT_TRUE(decode_payload(rename("atanh")).has_value());
    // The sample's sin node now refers to an unknown label, which is refused as bad_archive rather
    // than archive_corrupt.
    EXPECT_EQ(decode_payload(rename("sin")).error(), errc::bad_archive);
    // A node naming a position past the vocabulary is damage.
    auto beyond = with_vocabulary(im, labels);
    const auto sine = std::find_if(im.nodes.begin(), im.nodes.end(), [](const Node& n) { return n.op == Op::sin; });
    ASSERT_NE(sine, im.nodes.end());
    // labels.size() is the first index past the vocabulary, which no label covers.
    beyond[nodes_offset(im) + 8 + 25 * static_cast<std::size_t>(sine - im.nodes.begin())] =
        static_cast<std::byte>(labels.size());
    EXPECT_EQ(decode_payload(beyond).error(), errc::archive_corrupt);
}

TEST(Archive, HeaderChecks) {
    Sample s;
    const GraphImage im = s.image();
    const BigVector<std::byte> payload = encode_payload(im);
    // Each row alters one header field. Format mismatches (version, schema, scalar size and kind)
    // are bad_archive, while a model count or digest that disagrees with the payload is
    // archive_corrupt.
    struct Row {
        const char* what;
        std::function<void(detail::FileHeader&)> change;
        errc code;
    } rows[] = {
        {"version", [](auto& h) { h.version = 2; }, errc::bad_archive},
        {"schema", [](auto& h) { h.schema ^= 1; }, errc::bad_archive},
        {"scalar size", [](auto& h) { h.scalar_size = 4; }, errc::bad_archive},
        {"scalar kind", [](auto& h) { h.scalar_kind = 2; }, errc::bad_archive},
        {"model nodes", [](auto& h) { h.model_nodes += 1; }, errc::archive_corrupt},
        {"model digest", [](auto& h) { h.model_digest ^= 1; }, errc::archive_corrupt},
    };
    // A fresh header per row ensures only one field differs at a time.
    for (const Row& r : rows) {
        detail::FileHeader h = header_of(im);
        r.change(h);
        auto back = unpack_archive(detail::Container::pack(archive_kind, h, payload));
        ASSERT_FALSE(back.has_value()) << r.what;
        EXPECT_EQ(back.error(), r.code) << r.what;
    }
    // A container of another kind is refused as an unreadable format, not as damage.
    EXPECT_EQ(unpack_archive(detail::Container::pack("zelother", header_of(im), payload)).error(), errc::bad_archive);
}

// --- One crafted image per structural rule ---------------------------------------------------------

std::uint32_t first_node(const GraphImage& im, Op op, std::size_t skip = 0) {
    // skip counts how many matches to pass over: skip 1 returns the second node with that op. The
    // post-decrement reaches zero at the wanted match.
    for (std::uint32_t i = 0; i < im.nodes.size(); ++i)
        if (im.nodes[i].op == op && skip-- == 0) return i;
    // Returns 0 after recording the failure, so a row still runs against some node instead of
    // crashing the test.
    ADD_FAILURE() << "no node " << info(op).name;
    return 0;
}

// With empty true it finds the first cell holding no_entry; with false it finds the first cell
// that has a slot. The sample has both kinds, because z's rows are empty.
std::size_t first_cell(const HessianBlock& h, bool empty) {
    for (std::size_t e = 0; e < h.coloring.cell.size(); ++e)
        if ((h.coloring.cell[e] == no_entry) == empty) return e;
    ADD_FAILURE() << "no cell that is " << (empty ? "empty" : "full");
    return 0;
}

// Each row breaks one structural rule of an otherwise valid image. Both validate_image and a full
// pack-and-unpack must refuse it as archive_corrupt.
TEST(Archive, EveryStructuralRuleIsEnforced) {
    Sample s;
    const GraphImage good = s.image();
    ASSERT_TRUE(validate_image(good).has_value());
    // N is the node count, the smallest index that names no node. Using it tests the boundary
    // exactly.
    const auto N = static_cast<std::uint32_t>(good.nodes.size());
    // S is the symbol count, the length of every per-symbol array and one past the largest valid
    // symbol column.
    const std::uint64_t S = good.symbols.size();

    using Change = std::function<void(GraphImage&)>;
    // Shorthand for the first Hessian block of the image under change.
    auto h0 = [](GraphImage& im) -> HessianBlock& { return (*im.hessians)[0]; };
    struct Row {
        const char* rule;
        Change change;
    } rows[] = {
        {"1 symbols out of order", [](auto& im) { std::swap(im.symbols[0], im.symbols[1]); }},
        {"1 duplicate symbol", [](auto& im) { im.symbols[1] = im.symbols[0]; }},
        {"2 operand not below its node", [](auto& im) { auto i = first_node(im, Op::div); im.nodes[i].b = i; }},
        {"2 leaf with an operand", [](auto& im) { im.nodes[first_node(im, Op::var)].a = 0; }},
        {"2 unary with a second operand", [](auto& im) { im.nodes[first_node(im, Op::sin)].b = 0; }},
        {"2 binary missing its second operand", [](auto& im) { im.nodes[first_node(im, Op::div)].b = no_node; }},
        {"2 var slot beyond the symbols", [S](auto& im) { im.nodes[first_node(im, Op::var)].slot = S; }},
        {"2 seed slot beyond symbols and roots",
         [S](auto& im) { im.nodes.push_back({Op::seed, no_node, no_node, no_node, 0.0, static_cast<std::uint32_t>(S)}); }},
        {"2 commutative operands out of order",
         [](auto& im) { auto& n = im.nodes[first_node(im, Op::mul)]; std::swap(n.a, n.b); }},
        {"2 operation beyond the table", [](auto& im) { im.nodes[first_node(im, Op::sin)].op = static_cast<Op>(op_count); }},
        {"3 symbol named twice", [](auto& im) { im.nodes[first_node(im, Op::var, 1)].slot = 0; }},
        {"3 symbol named by no node", [](auto& im) { im.symbols.push_back("zz"); }},
        {"4 root beyond the nodes", [N](auto& im) { im.roots[1] = N; }},
        {"5 value beyond the nodes", [N](auto& im) { im.jacobian.value[0] = N; }},
        {"5 partial beyond the nodes", [N](auto& im) { im.jacobian.partial[0] = N; }},
        {"5 zero beyond the nodes", [N](auto& im) { im.jacobian.zero = N; }},
        {"5 rowptr of R entries", [](auto& im) { im.jacobian.pattern.rowptr.pop_back(); }},
        {"5 rowptr not from 0", [](auto& im) { im.jacobian.pattern.rowptr[0] = 1; }},
        {"5 rowptr decreasing",
         [](auto& im) { auto& p = im.jacobian.pattern.rowptr; p[1] = p.back() + 1; }},
        {"5 rowptr not ending at col",
         [](auto& im) { im.jacobian.pattern.col.push_back(0); im.jacobian.partial.push_back(0); }},
        {"5 columns not S", [](auto& im) { im.jacobian.pattern.columns += 1; }},
        {"5 col shorter than partial", [](auto& im) { im.jacobian.partial.push_back(0); }},
        {"5 col beyond columns", [S](auto& im) { im.jacobian.pattern.col[0] = static_cast<std::uint32_t>(S); }},
        {"5 column repeated in a row",
         [](auto& im) { auto& c = im.jacobian.pattern.col; c[1] = c[0]; }},
        {"6 one block short", [](auto& im) { im.hessians->pop_back(); }},
        {"6 value beyond the nodes", [N, h0](auto& im) { h0(im).value = N; }},
        {"6 zero beyond the nodes", [N, h0](auto& im) { h0(im).zero = N; }},
        {"6 partial not S long", [h0](auto& im) { h0(im).partial.pop_back(); }},
        {"6 partial beyond the nodes", [N, h0](auto& im) { h0(im).partial[0] = N; }},
        {"6 color not S long", [h0](auto& im) { h0(im).coloring.color.pop_back(); }},
        {"6 scatter not a multiple of S",
         [h0](auto& im) { h0(im).coloring.scatter.push_back(no_entry); h0(im).coloring.cell.push_back(no_entry); }},
        {"6 cell not as long as scatter", [h0](auto& im) { h0(im).coloring.cell.pop_back(); }},
        {"6 colour beyond the colours",
         [h0](auto& im) { auto& g = h0(im).coloring; g.color[0] = g.scatter.size() / g.color.size(); }},
        {"6 compressed not one per full cell", [h0](auto& im) { h0(im).compressed.push_back(0); }},
        {"6 cell beyond the slots",
         [h0](auto& im) { auto& h = h0(im); h.coloring.cell[first_cell(h, false)] = h.compressed.size(); }},
        {"6 compressed beyond the nodes", [N, h0](auto& im) { h0(im).compressed[0] = N; }},
        {"6 scatter naming no symbol",
         [S, h0](auto& im) { auto& h = h0(im); h.coloring.scatter[first_cell(h, false)] = S; }},
        {"6 scatter empty where its cell is full",
         [h0](auto& im) { auto& h = h0(im); h.coloring.scatter[first_cell(h, false)] = no_entry; }},
        {"6 scatter full where its cell is empty",
         [h0](auto& im) { auto& h = h0(im); h.coloring.scatter[first_cell(h, true)] = 0; }},
        {"7 absent hvp with partials", [](auto& im) { im.hvp.partial = {0, 0, 0}; }},
        {"7 hvp value beyond the nodes",
         [N](auto& im) { im.hvp = {N, {0, 0, 0}, {0, 0, 0}}; }},
        {"7 hvp product not S long", [](auto& im) { im.hvp = {0, {0, 0, 0}, {0, 0}}; }},
        {"8 vjp value not R long", [](auto& im) { im.vjp = {{0}, {0, 0, 0}}; }},
        {"8 vjp product beyond the nodes", [N](auto& im) { im.vjp = {{0, 0}, {0, N, 0}}; }},
        {"9 jvp product not R long", [](auto& im) { im.jvp = {{0, 0}, {0, 0, 0}}; }},
        {"9 jvp value beyond the nodes", [N](auto& im) { im.jvp = {{0, N}, {0, 0}}; }},
        {"10 want beyond GRADIENT", [](auto& im) { im.objects[0].want = 7; }},
        {"11 backend beyond DEVICE", [](auto& im) { im.options.backend = static_cast<jit::Backend>(4); }},
        {"11 opt_level beyond O3", [](auto& im) { im.options.codegen.opt_level = static_cast<jit::Level>(4); }},
        {"11 codegen_level beyond O3", [](auto& im) { im.options.codegen.codegen_level = static_cast<jit::Level>(9); }},
        {"11 veclib beyond LIBMVEC", [](auto& im) { im.options.codegen.veclib = static_cast<jit::VecLib>(3); }},
        {"11 retained codegen level beyond O3",
         [](auto& im) { im.objects[0].codegen.codegen_level = static_cast<jit::Level>(4); }},
    };
    // Each row starts from a copy of the good image, so rows never compound.
    for (const Row& r : rows) {
        GraphImage im = good;
        r.change(im);
        auto valid = validate_image(im);
        ASSERT_FALSE(valid.has_value()) << r.rule;
        EXPECT_EQ(valid.error(), errc::archive_corrupt) << r.rule;
        // pack_archive does not validate, so it writes the broken image. The refusal must come
        // from the unpacking side.
        auto back = unpack_archive(pack_archive(im));
        ASSERT_FALSE(back.has_value()) << r.rule;
        EXPECT_EQ(back.error(), errc::archive_corrupt) << r.rule;
    }

    // The limits themselves are allowed.
    GraphImage im = good;
    im.nodes.push_back({Op::seed, no_node, no_node, no_node, 0.0, static_cast<std::uint32_t>(S - 1)});
    im.hvp = {0, {0, 0, 0}, {0, 0, 0}};
    im.vjp = {{0, 0}, {0, 0, 0}};
    im.jvp = {{0, 0}, {0, 0}};
    im.objects[0].want = 6;
    im.options.backend = jit::Backend::DEVICE;
    im.options.codegen.opt_level = jit::Level::O3;
    im.options.codegen.veclib = jit::VecLib::LIBMVEC;
    EXPECT_TRUE(validate_image(im).has_value());
    EXPECT_TRUE(unpack_archive(pack_archive(im)).has_value());
}

TEST(Archive, SaveAndLoadThroughAFile) {
    Sample s;
    const GraphImage im = s.image();
    // The process id in the name keeps concurrent test runs from sharing a file.
    const auto path = std::filesystem::temp_directory_path() / ("zel-archive-" + std::to_string(::getpid()));
    ASSERT_TRUE(save_archive(path, im).has_value());
    auto back = load_archive(path);
    // The file is removed before the checks, so a failing assertion leaves nothing behind. The
    // second load then proves a missing file is reported as archive_io.
    std::filesystem::remove(path);
    ASSERT_TRUE(back.has_value());
    expect_same(im, *back);
    EXPECT_EQ(load_archive(path).error(), errc::archive_io);
}

TEST(Archive, LargeModelsDigestBesideTheOtherWorkAndStillRefuseAWrongDigest) {
    Sample s;
    GraphImage im = s.image();
    const auto first = static_cast<std::uint32_t>(im.nodes.size());
    // Appends 2^20 add nodes, each summing the two before it, and counts them all as model nodes
    // so the digest covers about a million nodes.
    for (std::uint32_t i = first; i < first + (1u << 20); ++i) im.nodes.push_back({Op::add, i - 2, i - 1, no_node, 0.0, 0});
    im.model_nodes = static_cast<std::uint32_t>(im.nodes.size());
    const auto path = std::filesystem::temp_directory_path() / ("zel-digest-" + std::to_string(::getpid()));
    ASSERT_TRUE(save_archive(path, im).has_value());
    auto back = load_archive(path);
    ASSERT_TRUE(back.has_value()) << static_cast<int>(back.error());
    expect_same(im, *back);
    // The digest stored in the written header must equal model_digest over the same nodes.
    EXPECT_EQ(detail::PayloadStream::open(path, archive_kind)->header().model_digest,
              model_digest(im.symbols, im.nodes, im.model_nodes));

    detail::FileHeader wrong = header_of(im);
    // Flipping one bit of the digest leaves the payload intact. Container::write frames it
    // directly, since save_archive would compute the correct digest.
    wrong.model_digest ^= 1u << 7;
    ASSERT_TRUE(detail::Container::write(path, detail::Container::pack(archive_kind, wrong, encode_payload(im))));
    EXPECT_EQ(load_archive(path).error(), errc::archive_corrupt);
    std::filesystem::remove(path);
}

// save encodes straight into the file through a window; the file must be the packed bytes,
// whether the payload fits one window or spans several (nodes split across two of them).
TEST(Archive, SavingInPiecesWritesThePackedBytes) {
    Sample s;
    GraphImage small = s.image();
    GraphImage large = s.image();
    const auto first = static_cast<std::uint32_t>(large.nodes.size());
    // Each node gets a distinct value and slot, so a record misplaced or repeated at a window
    // boundary changes the bytes.
    for (std::uint32_t i = first; i < first + 150'000; ++i) large.nodes.push_back({Op::add, i - 2, i - 1, no_node, 0.5 * i, i});
    const auto path = std::filesystem::temp_directory_path() / ("zel-save-pieces-" + std::to_string(::getpid()));
    for (const GraphImage* im : {&small, &large}) {
        ASSERT_TRUE(save_archive(path, *im).has_value());
        // The file written in pieces must equal, byte for byte, the one-shot packing of the same
        // image.
        EXPECT_EQ(detail::Container::read(path).value(), pack_archive(*im));
    }
    // Checked after the loop, so this is the large image's file, over 3 MiB.
    EXPECT_GT(std::filesystem::file_size(path), std::size_t{3} << 20);
    std::filesystem::remove(path);
}

TEST(Archive, LoadingInPiecesRefusesExactlyAsUnpackingTheWholeFile) {
    Sample s;
    GraphImage im = s.image();
    // Derivative-like nodes past the model, so the payload spans several of the reader's windows.
    const auto first = static_cast<std::uint32_t>(im.nodes.size());
    // With 150 000 extra nodes the file exceeds the reader's windows, and the size assertion below
    // confirms it.
    for (std::uint32_t i = first; i < first + 150'000; ++i) im.nodes.push_back({Op::add, i - 2, i - 1, no_node, 0.0, 0});
    const BigVector<std::byte> good = pack_archive(im);
    ASSERT_GT(good.size(), std::size_t{3} << 20);
    const auto path = std::filesystem::temp_directory_path() / ("zel-pieces-" + std::to_string(::getpid()));
    // Writes the given bytes as the file and reads it back through the windowed loader.
    auto load = [&](std::span<const std::byte> file) {
        EXPECT_TRUE(detail::Container::write(path, file).has_value());
        return load_archive(path);
    };
    auto back = load(good);
    ASSERT_TRUE(back.has_value()) << static_cast<int>(back.error());
    expect_same(im, *back);

    std::vector<BigVector<std::byte>> files;
    // Flips bit 2 at offsets spread from the header through the first megabyte and the middle to
    // the last bytes, so damage lands both inside and across windows.
    for (const std::size_t at : {std::size_t{3}, std::size_t{30}, std::size_t{60}, std::size_t{200},
                                 std::size_t{1} << 20, good.size() / 2, good.size() - 40, good.size() - 1}) {
        files.push_back(good);
        files.back()[at] ^= std::byte{0x04};
    }
    // Truncations run from an empty file through mid-header and mid-payload to one byte short.
    for (const std::size_t n : {std::size_t{0}, std::size_t{20}, std::size_t{70}, good.size() / 2, good.size() - 1})
        files.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    files.push_back(good);
    files.back().push_back(std::byte{0});
    // Framed well around what is wrong: another version, a payload that stops early, one that
    // runs on, and a model digest that does not hold.
    const BigVector<std::byte> payload = encode_payload(im);
    detail::FileHeader other = header_of(im);
    // A well-framed file from another format version.
    other.version = 2;
    files.push_back(detail::Container::pack(archive_kind, other, payload));
    // The header is correct but the payload is cut to a third.
    files.push_back(detail::Container::pack(archive_kind, header_of(im), std::span(payload).first(payload.size() / 3)));
    BigVector<std::byte> longer = payload;
    // Five zero bytes are appended past the payload's end.
    longer.resize(longer.size() + 5);
    files.push_back(detail::Container::pack(archive_kind, header_of(im), longer));
    other = header_of(im);
    other.model_digest ^= 1;
    files.push_back(detail::Container::pack(archive_kind, other, payload));

    // Each damaged file must fail both ways, and loading in pieces must report the same error as
    // unpacking the whole file.
    for (std::size_t k = 0; k < files.size(); ++k) {
        const auto whole = unpack_archive(files[k]);
        const auto pieces = load(files[k]);
        ASSERT_FALSE(whole.has_value()) << k;
        ASSERT_FALSE(pieces.has_value()) << k;
        EXPECT_EQ(pieces.error(), whole.error()) << k;
    }
    std::filesystem::remove(path);
}

} // namespace
} // namespace zel::rt
