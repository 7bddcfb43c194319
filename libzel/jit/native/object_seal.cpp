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
// The trailer lives inside the retained bytes, so the archive format does not change.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "file_bytes.hpp"
#include "native.hpp"
#include "zel/plan_view.hpp"

namespace zel::jit::native {

namespace {

constexpr std::size_t tag_size = 32;
constexpr std::array<char, 8> trailer_magic{'z', 'e', 'l', 't', 'a', 'g', '0', '1'};
constexpr std::size_t trailer_size = tag_size + trailer_magic.size();
constexpr std::string_view tag_domain = "zel retained kernel object, version 2";

using Key = std::array<unsigned char, key_size>;

Refusal refused(std::string text) { return Refusal{errc::jit_object, std::move(text)}; }

std::string errno_text(const std::string& what, int error) { return what + ": " + std::strerror(error); }

/// Creates each missing directory of `path`'s parent, private to the user.
void make_parents(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0700);  // an existing one is fine; errors show at open
}

/// Reads the key, refusing a file that is not a regular file of exactly the key's size, owned
/// by this user and closed to everybody else. Opened without waiting: a FIFO there must be
/// refused, not block the compilation that needs the key.
std::expected<Key, Refusal> read_key(const std::string& path) {
    Descriptor d{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
    if (d.fd < 0) return std::unexpected(refused(errno_text("cannot open the kernel key " + path, errno)));
    struct stat st {};
    if (::fstat(d.fd, &st) != 0) return std::unexpected(refused(errno_text("cannot inspect the kernel key " + path, errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(refused("the kernel key " + path + " is not a regular file"));
    if (st.st_uid != ::geteuid()) return std::unexpected(refused("the kernel key " + path + " belongs to another user"));
    if ((st.st_mode & 077) != 0)
        return std::unexpected(refused("the kernel key " + path + " is open to other users (it must have mode 0600)"));
    if (st.st_size != static_cast<off_t>(key_size))
        return std::unexpected(refused("the kernel key " + path + " does not hold " + std::to_string(key_size) + " bytes"));
    Key key{};
    if (!read_exactly(d.fd, key.data(), key.size()))
        return std::unexpected(refused(errno_text("cannot read the kernel key " + path, errno)));
    return key;
}

/// Makes a new key at `path` unless another process made one first: the key is written to a
/// private temporary file and linked into place, which fails where a key already exists, so
/// every process ends up with the same key.
void create_key(const std::string& path) {
    make_parents(path);
    Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return;
    std::string temporary = path + ".XXXXXX";
    Descriptor d{::mkostemp(temporary.data(), O_CLOEXEC)};  // mode 0600
    if (d.fd < 0) return;
    const bool written = write_exactly(d.fd, key.data(), key.size()) && ::fsync(d.fd) == 0;
    OPENSSL_cleanse(key.data(), key.size());
    if (written) (void)::link(temporary.c_str(), path.c_str());
    ::unlink(temporary.c_str());
}

std::expected<Key, Refusal> user_key() {
    auto path = key_path();
    if (!path) return std::unexpected(std::move(path.error()));
    auto key = read_key(*path);
    if (key || ::access(path->c_str(), F_OK) == 0 || errno != ENOENT) return key;
    create_key(*path);
    return read_key(*path);
}

/// HMAC-SHA-256 under a key, fed in pieces through EVP's MAC interface (no copy of the object).
class Mac {
public:
    explicit Mac(const Key& key) {
        mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        ctx_ = mac_ ? EVP_MAC_CTX_new(mac_) : nullptr;
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
        ok_ = ctx_ && EVP_MAC_init(ctx_, key.data(), key.size(), params) == 1;
    }
    Mac(const Mac&) = delete;
    Mac& operator=(const Mac&) = delete;
    ~Mac() {
        EVP_MAC_CTX_free(ctx_);
        EVP_MAC_free(mac_);
    }
    void update(const void* p, std::size_t n) {
        ok_ = ok_ && EVP_MAC_update(ctx_, static_cast<const unsigned char*>(p), n) == 1;
    }
    std::expected<std::array<unsigned char, tag_size>, Refusal> final() {
        std::array<unsigned char, tag_size> tag{};
        std::size_t out = 0;
        if (!(ok_ && EVP_MAC_final(ctx_, tag.data(), &out, tag.size()) == 1 && out == tag.size()))
            return std::unexpected(refused("the C library of cryptography could not compute a tag"));
        return tag;
    }

private:
    EVP_MAC* mac_ = nullptr;
    EVP_MAC_CTX* ctx_ = nullptr;
    bool ok_ = false;
};

/// Fields fed to a MAC a buffer at a time, each with its length where it has one.
class FieldWriter {
public:
    explicit FieldWriter(Mac& mac) : mac_(mac) {}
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
    Mac& mac_;
    std::array<char, 4096> buffer_{};
    std::size_t used_ = 0;
};

/// The tag of `object` as retained for `identity`, `symbol` and `plan`: the plan's every
/// identifying field is under it, so object code verifies only for the plan it was compiled from.
std::expected<std::array<unsigned char, tag_size>, Refusal>
tag_of(const Key& key, std::span<const std::byte> object, std::string_view identity, const rt::Graph<double>& plan,
       std::string_view symbol) {
    Mac mac(key);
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

std::expected<std::string, Refusal> key_path() {
    if (const char* named = std::getenv("ZEL_KEY_FILE"); named && *named) {
        if (named[0] != '/') return std::unexpected(refused("ZEL_KEY_FILE must be an absolute path"));
        return std::string(named);
    }
    std::string cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
        cache = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') {
            const passwd* user = ::getpwuid(::geteuid());
            home = user ? user->pw_dir : nullptr;
        }
        if (!home || home[0] != '/') return std::unexpected(refused("no cache directory for the kernel key (set HOME or ZEL_KEY_FILE)"));
        cache = std::string(home) + "/.cache";
    }
    return cache + "/zel/kernel.key";
}

std::expected<std::vector<std::byte>, Refusal> seal(std::span<const std::byte> object, std::string_view identity,
                                                   const rt::Graph<double>& plan, std::string_view symbol) {
    auto key = user_key();
    if (!key) return std::unexpected(std::move(key.error()));
    auto tag = tag_of(*key, object, identity, plan, symbol);
    OPENSSL_cleanse(key->data(), key->size());
    if (!tag) return std::unexpected(std::move(tag.error()));
    std::vector<std::byte> sealed;
    sealed.reserve(object.size() + trailer_size);
    sealed.assign(object.begin(), object.end());
    const auto* t = reinterpret_cast<const std::byte*>(tag->data());
    sealed.insert(sealed.end(), t, t + tag->size());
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
    auto tag = tag_of(*key, object, identity, plan, symbol);
    OPENSSL_cleanse(key->data(), key->size());
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (CRYPTO_memcmp(tag->data(), sealed.data() + object.size(), tag_size) != 0)
        return std::unexpected(refused("the object code's authentication tag does not verify: it was not retained by "
                                       "this user's zel on this host for this plan, or it was changed"));
    return object;
}

} // namespace zel::jit::native
