// Archives through the container: the bytes of an archive file and the file itself, written
// (payload, then header) and read back (frame, header, payload, then the model's and the
// structure's checks), each refusal in its order of precedence. The model digest, a serial chain
// over every model node, runs on the worker pool beside the rest where the model is large.
#include <functional>
#include <new>
#include <optional>

#include "rt/archive.hpp"
#include "zel/worker_pool.hpp"

namespace zel::rt {

namespace {

/// From this many model nodes on, the model digest runs on a worker of the pool beside the other
/// work on the image: FNV-1a is one serial chain of a multiply per byte (about a tenth of a second
/// per million nodes) that no other part of writing or reading waits on.
constexpr std::size_t digest_beside_nodes = std::size_t{1} << 20;

/// The result of `f()`, worked out on a worker from the moment it is made where the model is large
/// enough, or else when first asked for: also when no worker has taken it up by then.
template <class T>
class Beside {
public:
    template <class F>
    Beside(const GraphImage& im, F f) : f_(std::move(f)) {
        if (im.model_nodes < digest_beside_nodes) return;
        try {
            task_ = pool::run_beside([this] { value_ = f_(); });
        } catch (const std::bad_alloc&) {
            // No memory for the task: worked out when asked for.
        }
    }
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;

    const T& get() {
        if (!known_) {
            if (!task_.join()) value_ = f_();
            known_ = true;
        }
        return *value_;
    }

private:
    std::function<T()> f_;
    std::optional<T> value_;
    bool known_ = false;
    pool::Beside task_;  // last: taken back or waited for before the rest goes
};

/// The model's checks on a decoded image, in their order of precedence.
std::expected<void, errc> check_decoded(const detail::FileHeader& header, const GraphImage& im) {
    Beside<std::expected<void, errc>> model(im, [&] { return check_model(header, im); });
    const auto structure = validate_image(im);
    if (!model.get()) return model.get();
    return structure;
}

} // namespace

BigVector<std::byte> pack_archive(const GraphImage& image) {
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
