// libFuzzer target for archive reading: the container's unpack and the whole archive road, and the
// payload decoder and validation fed the raw input (a checksum would hide most mutations from it).
// Whatever passes validation is then used the way a restored equation uses it, so an index that
// validation let through out of range shows up as a sanitizer report or a trap.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rt/archive.hpp"

namespace {

using namespace zel::rt;

void require(bool holds) {
    if (!holds) __builtin_trap();
}

// Touches every index a restored equation follows: arena restore, the dense Jacobian and Hessian
// scatters, and the product blocks; then checks that the image encodes back to what it decodes from.
void consume(const GraphImage& im) {
    const std::size_t N = im.nodes.size(), S = im.symbols.size(), R = im.roots.size();
    auto arena = Builder::restore(im.nodes, im.symbols);
    require(arena->size() == N && arena->symbol_nodes().size() == S);
    for (std::uint32_t s : arena->symbol_nodes()) require((*arena)[s].op == Op::var);
    for (std::uint32_t r : im.roots) require(static_cast<std::size_t>((*arena)[r].op) < op_count);

    std::vector<std::uint32_t> dense(R * S, no_node);
    const Pattern& p = im.jacobian.pattern;
    for (std::size_t r = 0; r < R; ++r)
        for (std::uint64_t e = p.rowptr[r]; e < p.rowptr[r + 1]; ++e) dense[r * S + p.col[e]] = im.jacobian.partial[e];
    if (im.hessians) {
        for (const HessianBlock& h : *im.hessians) {
            std::vector<std::uint32_t> H(S * S, h.zero);
            const std::size_t K = h.coloring.colors();
            for (std::size_t c = 0; c < K; ++c)
                for (std::size_t k = 0; k < S; ++k) {
                    const std::uint64_t j = h.coloring.scatter[c * S + k];
                    if (j == no_entry) continue;
                    H[k * S + j] = h.compressed[h.coloring.cell[c * S + k]];
                }
            for (std::uint32_t v : H) require(v < N);
        }
    }
    for (std::uint32_t v : dense) require(v == no_node || v < N);

    auto again = decode_payload(encode_payload(im));
    require(again.has_value() && again->nodes.size() == N && again->symbols == im.symbols);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);

    if (auto image = unpack_archive(bytes)) consume(*image);

    if (auto image = decode_payload(bytes)) {
        require(image->hessians ? !image->hessians->empty() : true);
        if (validate_image(*image)) consume(*image);
    } else {
        // A payload naming an operation this build does not know is a file it cannot read;
        // anything else wrong with it is corruption.
        require(image.error() == zel::errc::archive_corrupt || image.error() == zel::errc::bad_archive);
    }
    return 0;
}
