// The archive's header: the one a writer packs in front of a payload, and the checks a reader
// makes of it, alone (format, layout and scalar) and against the payload it decoded (the model).
#include "rt/archive.hpp"

namespace zel::rt {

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

} // namespace zel::rt
