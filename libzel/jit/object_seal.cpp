// Sealed object code: retained kernels carry an authentication tag, and object code is linked
// from outside this process only when its tag verifies.
//
// Object code is native code. An archive or a cache entry is a file anybody may have written,
// so linking its bytes unchecked would let a crafted file run whatever it likes as this user.
// Every retained object therefore ends in a trailer
//
//   object bytes | HMAC-SHA-256 (32 bytes) | "zeltag01" (8 bytes)
//
// whose tag covers a domain string, the host identity, the kernel's entry symbol, every
// identifying field of the plan it was compiled from (plan_view.hpp; its shape among them) and
// the object bytes, each with its length where it has one. The key is a per-user secret: 32 random bytes
// in a file of mode 0600 that only its owner may read or write, made on first need in the
// user's cache directory (ZEL_KEY_FILE names another file). Object code tagged by another user,
// on another host, for another plan (even one of the same shape) or symbol, or changed in a
// single bit is refused, and so is everything when the key file is missing, unreadable, or
// readable by anybody but its owner.
// The trailer lives inside the retained bytes, so the archive format does not change. The key
// is user_key.cpp's.
//
// This lives in libzel.so.1, with its own HMAC-SHA-256 (hmac_sha256.cpp): libzel-jit.so.1 seals
// through it, and adopting retained code verifies through it without loading LLVM or the C
// library of cryptography.
#include <string.h>

#include <array>
#include <cstring>
#include <string>
#include <type_traits>

#include "hmac_sha256.hpp"
#include "user_key.hpp"
#include "zel/plan_view.hpp"
#include "zel/sealed_object.hpp"

namespace zel::jit {

namespace {

constexpr std::size_t tag_size = 32;
constexpr std::array<char, 8> trailer_magic{'z', 'e', 'l', 't', 'a', 'g', '0', '1'};
constexpr std::size_t trailer_size = tag_size + trailer_magic.size();
constexpr std::string_view tag_domain = "zel retained kernel object, version 2";

Refusal refused(std::string text) { return Refusal{errc::jit_object, std::move(text)}; }

/// Fields fed to a MAC a buffer at a time, each with its length where it has one.
class FieldWriter {
public:
    explicit FieldWriter(HmacSha256& mac) : mac_(mac) {}
    ~FieldWriter() { flush(); }
    template <class U>
    void put(U v) {
        static_assert(std::is_trivially_copyable_v<U>);
        if (used_ + sizeof v > buffer_.size()) flush();
        std::memcpy(buffer_.data() + used_, &v, sizeof v);
        used_ += sizeof v;
    }
    void text(std::string_view bytes) {
        put(std::uint64_t{bytes.size()});
        flush();
        mac_.update(bytes.data(), bytes.size());
    }
    void flush() {
        mac_.update(buffer_.data(), used_);
        used_ = 0;
    }

private:
    HmacSha256& mac_;
    std::array<char, 4096> buffer_{};
    std::size_t used_ = 0;
};

/// The tag of `object` as retained for `identity`, `symbol` and `plan`: the plan's every
/// identifying field is under it, so object code verifies only for the plan it was compiled from.
Sha256::Digest tag_of(const Key& key, std::span<const std::byte> object, std::string_view identity,
                      const rt::Graph<double>& plan, std::string_view symbol) {
    HmacSha256 mac(key);
    {
        FieldWriter w(mac);
        w.text(tag_domain);
        w.text(identity);
        w.text(symbol);
        // The plan's fields hold its shape too: inputs and the three group sizes come first.
        rt::for_each_identity_field(plan, [&](auto field) { w.put(field); });
        w.put(std::uint64_t{object.size()});
    }
    mac.update(object.data(), object.size());
    return mac.final();
}

} // namespace

std::expected<std::vector<std::byte>, Refusal> seal(std::span<const std::byte> object, std::string_view identity,
                                                   const rt::Graph<double>& plan, std::string_view symbol) {
    auto key = user_key();
    if (!key) return std::unexpected(std::move(key.error()));
    const Sha256::Digest tag = tag_of(*key, object, identity, plan, symbol);
    explicit_bzero(key->data(), key->size());
    std::vector<std::byte> sealed;
    sealed.reserve(object.size() + trailer_size);
    sealed.assign(object.begin(), object.end());
    const auto* t = reinterpret_cast<const std::byte*>(tag.data());
    sealed.insert(sealed.end(), t, t + tag.size());
    const auto* m = reinterpret_cast<const std::byte*>(trailer_magic.data());
    sealed.insert(sealed.end(), m, m + trailer_magic.size());
    return sealed;
}

std::expected<std::span<const std::byte>, Refusal> unseal(std::span<const std::byte> sealed, std::string_view identity,
                                                         const rt::Graph<double>& plan, std::string_view symbol) {
    if (sealed.size() <= trailer_size ||
        std::memcmp(sealed.data() + sealed.size() - trailer_magic.size(), trailer_magic.data(), trailer_magic.size()) != 0)
        return std::unexpected(refused("object code without an authentication tag is never linked"));
    const std::span<const std::byte> object = sealed.first(sealed.size() - trailer_size);
    auto key = user_key();
    if (!key) return std::unexpected(std::move(key.error()));
    const Sha256::Digest tag = tag_of(*key, object, identity, plan, symbol);
    explicit_bzero(key->data(), key->size());
    if (!same_tag(tag.data(), reinterpret_cast<const unsigned char*>(sealed.data() + object.size()), tag_size))
        return std::unexpected(refused("the object code's authentication tag does not verify: it was not retained by "
                                       "this user's zel on this host for this plan, or it was changed"));
    return object;
}

} // namespace zel::jit
