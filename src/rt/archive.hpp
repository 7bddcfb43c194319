// Graph archives: the in-memory image of an equation, its payload encoding, and every check a file
// passes before it may become an equation again. The container framing is libzel's (corelib.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rt/builder.hpp"
#include "rt/derive.hpp"
#include "zel/corelib.hpp"
#include "rt/equation_state.hpp"
#include "zel/errc.hpp"
#include "jit/kernel_record.hpp"
#include "zel/options.hpp"

namespace zel::rt {

/// The container kind every graph archive is packed under.
inline constexpr std::string_view archive_kind = "zelgraph";
inline constexpr std::uint32_t archive_version = 3;
inline constexpr std::uint8_t archive_scalar_size = 8;  ///< bytes per scalar (double)
inline constexpr std::uint8_t archive_scalar_kind = 1;  ///< kind code of the double scalar type

/// Everything an archive holds about one equation, owned by value; shared by the writer (snapshot,
/// encode) and the reader (decode, validate, restore). Node ops are this build's opcodes.
struct GraphImage {
    std::vector<std::string> symbols;       ///< ascending byte-wise
    BigVector<Node> nodes;                  ///< the arena, in arena order
    /// Writer side only: an arena whose nodes stand for `nodes`, which stays empty. Writing an
    /// archive reads the nodes where they are instead of copying a hundred megabytes first.
    std::shared_ptr<const Builder> borrowed;
    std::vector<std::uint32_t> roots;       ///< output node indices, in output order
    JacobianBlock jacobian;
    /// One block per root, or none: an archive without Hessian blocks means "not built yet" and
    /// restores as such, never as an empty array that later code would index per output.
    std::optional<std::vector<HessianBlock>> hessians;
    HvpBlock hvp;                           ///< absent: value no_node, vectors empty
    VjpBlock vjp;                           ///< absent: both vectors empty
    JvpBlock jvp;                           ///< absent: both vectors empty
    jit::Options options;                   ///< `cache_dir` and `device` are carried, never written
    std::uint32_t model_nodes = 0;          ///< leading nodes that make up the model itself
    std::vector<jit::RetainedObject> objects;
};

/// 32-bit fingerprint of the header and payload layout; a reader refuses any other. 0x888E6453.
std::uint32_t schema_fingerprint() noexcept;

/// 64-bit FNV-1a over the symbols and the first min(nodes, model_nodes) nodes: what identifies a
/// model, ignoring derivative nodes appended after it.
std::uint64_t model_digest(std::span<const std::string> symbols, std::span<const Node> nodes,
                           std::uint64_t model_nodes) noexcept;

/// The payload: the operation vocabulary, then the image, little-endian without padding.
BigVector<std::byte> encode_payload(const GraphImage& image);
/// The same payload handed to `sink` in pieces as it is made; false where the sink refused one.
bool encode_payload(const GraphImage& image, detail::PayloadSink& sink);
/// The header a writer packs with the payload of `image` (`payload_crc` 0, filled by the container).
detail::FileHeader header_of(const GraphImage& image);

/// Reads a payload back, translating vocabulary indices to opcodes. Every count is checked against
/// the bytes left before anything is allocated; a short, over-long or unreadable payload, or a node
/// naming an operation this build lacks, is archive_corrupt. Structure is not checked here.
std::expected<GraphImage, errc> decode_payload(std::span<const std::byte> payload);
/// The same, reading the payload from its file as it goes (the stream is left where the payload's
/// fields end; a file that cannot be read is archive_io).
std::expected<GraphImage, errc> decode_payload(detail::PayloadStream& payload);

/// Version, schema and scalar checks of an unpacked header: bad_archive on any mismatch.
std::expected<void, errc> check_header(const detail::FileHeader& header);
/// The header against its decoded payload (model node count, model digest): archive_corrupt.
std::expected<void, errc> check_model(const detail::FileHeader& header, const GraphImage& image);
/// Structural validation: every rule a restored equation relies on; archive_corrupt on the first
/// broken one. An image that passes can be restored without any index leaving its array.
std::expected<void, errc> validate_image(const GraphImage& image);

/// encode_payload, header_of and the container's pack: the bytes of an archive file.
BigVector<std::byte> pack_archive(const GraphImage& image);

/// The container's unpack, then check_header, decode_payload, check_model and validate_image.
std::expected<GraphImage, errc> unpack_archive(std::span<const std::byte> file);
/// Whole-file forms of pack_archive and unpack_archive through the container's write and read.
std::expected<void, errc> save_archive(const std::filesystem::path& path, const GraphImage& image);
std::expected<GraphImage, errc> load_archive(const std::filesystem::path& path);

/// The image of an equation: builds its Jacobian and Hessian blocks first if need be (appending to
/// its arena), and takes one retained object per Want, VALUE to GRADIENT, whose installed kernel
/// holds object code; `host` is the JIT's host identity stored with each. Caller holds the lock
/// that serialises the equation (the Python interpreter lock).
/// With `borrow`, the image reads the arena's nodes instead of holding a copy (see `borrowed`):
/// for writing only, while the equation lives.
GraphImage snapshot(EquationState& equation, std::string_view host, bool borrow = false);

/// The image's nodes: its own, or the borrowed arena's.
inline std::span<const Node> image_nodes(const GraphImage& im) {
    return im.borrowed ? im.borrowed->nodes() : std::span<const Node>(im.nodes);
}

/// An equation from an image that passed check_model and validate_image: a sealed arena of exactly
/// its nodes and symbols, the Jacobian and Hessian blocks as built (unbuilt when the image has
/// none), the product blocks as built (unbuilt where the image has none), its options with empty `cache_dir` and `device`, its
/// retained objects, `loaded` set. The caller adds what lives above (the last-value store).
EquationState restore(GraphImage image);

} // namespace zel::rt
