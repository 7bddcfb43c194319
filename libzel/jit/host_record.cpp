// The host identity without LLVM. Retained object code is tagged for the JIT's host identity
// (zel's and LLVM's versions, the triple, LLVM's name of the processor and its features), and
// only LLVM can name a processor so. Each bring-up of the JIT therefore records the identity it
// found, beside the user's key, for the processor as the CPUID instruction and the extended
// control register describe it (the inputs of LLVM's own detection, without the fields that
// differ from core to core); adopting retained code in a process without the JIT reads the
// record of the processor it runs on. A record is tagged under the user's key like object code
// is, so a record that another user wrote, or that was changed, never verifies; a processor that
// describes itself differently (another machine sharing the home directory, a changed
// microcode's features) finds no record and leaves adoption to the JIT.
//
//   <key file>.host-<16 hex digits of the processor's description>:
//       identity bytes | HMAC-SHA-256 over (domain, description, identity) (32 bytes)
#include <cpuid.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "hmac_sha256.hpp"
#include "native/file_bytes.hpp"
#include "user_key.hpp"
#include "zel/sealed_object.hpp"

namespace zel::jit {

using native::Descriptor;
using native::read_exactly;
using native::write_exactly;

namespace {

constexpr std::string_view record_domain = "zel host identity record, version 1";
/// No identity is longer (LLVM's feature list is a few kilobytes).
constexpr std::size_t largest_identity = 1 << 16;

Refusal refused(std::string text) { return Refusal{errc::jit_object, std::move(text)}; }

/// The processor as zel's version and the CPUID leaves and XCR0 that LLVM's host detection reads
/// describe it; of leaf 1's EBX only the low half (its high half numbers the core).
std::string processor_description() {
    std::string d = "zel " ZEL_VERSION;
    auto put = [&](std::uint32_t v) { d.append(reinterpret_cast<const char*>(&v), sizeof v); };
    auto leaf = [&](unsigned l, unsigned sub, std::uint32_t ebx_mask = 0xffffffffu) {
        unsigned a = 0, b = 0, c = 0, e = 0;
        __cpuid_count(l, sub, a, b, c, e);
        put(l);
        put(sub);
        put(a);
        put(b & ebx_mask);
        put(c);
        put(e);
    };
    const unsigned top = __get_cpuid_max(0, nullptr);
    leaf(0, 0);
    if (top >= 1) leaf(1, 0, 0x0000ffffu);
    for (unsigned sub : {0u, 1u})
        if (top >= 7) leaf(7, sub);
    // Leaf 0xd's EBX is the size of the state enabled now, which follows XCR0 below.
    if (top >= 0xd) leaf(0xd, 1, 0);
    for (unsigned l : {0x14u, 0x19u, 0x24u})
        if (top >= l) leaf(l, 0);
    const unsigned extended = __get_cpuid_max(0x80000000u, nullptr);
    for (unsigned l = 0x80000000u; l <= extended && l <= 0x80000008u; ++l)
        if (l != 0x80000005u && l != 0x80000006u) leaf(l, 0);  // not the caches' sizes
    unsigned a = 0, b = 0, c = 0, e = 0;
    if (top >= 1 && __get_cpuid(1, &a, &b, &c, &e) && (c & bit_OSXSAVE)) {
        std::uint32_t low = 0, high = 0;
        asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        put(low);
        put(high);
    }
    return d;
}

/// Where this processor's record lives under the key file `key`.
std::string record_path(const std::string& key, const std::string& description) {
    Sha256 h;
    h.update(description.data(), description.size());
    const Sha256::Digest digest = h.final();
    char hex[17] = {};
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return key + ".host-" + hex;
}

Sha256::Digest record_tag(const Key& key, const std::string& description, std::string_view identity) {
    HmacSha256 mac(key);
    for (std::string_view field : {record_domain, std::string_view(description), identity}) {
        const std::uint64_t n = field.size();
        mac.update(&n, sizeof n);
        mac.update(field.data(), field.size());
    }
    return mac.final();
}

/// The record's bytes: a regular file, read without waiting, of a size a record may have.
std::expected<std::vector<unsigned char>, Refusal> read_record(const std::string& path) {
    Descriptor d{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
    if (d.fd < 0) return std::unexpected(refused("no host record " + path + ": " + std::strerror(errno)));
    struct stat st {};
    if (::fstat(d.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= static_cast<off_t>(Sha256::size) ||
        st.st_size > static_cast<off_t>(largest_identity + Sha256::size))
        return std::unexpected(refused("the host record " + path + " is no record"));
    std::vector<unsigned char> bytes(static_cast<std::size_t>(st.st_size));
    if (!read_exactly(d.fd, bytes.data(), bytes.size()))
        return std::unexpected(refused("cannot read the host record " + path));
    return bytes;
}

} // namespace

std::expected<std::string, Refusal> recorded_host_identity() {
    auto path = key_path();
    if (!path) return std::unexpected(std::move(path.error()));
    const std::string description = processor_description();
    auto bytes = read_record(record_path(*path, description));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto key = user_key();
    if (!key) return std::unexpected(std::move(key.error()));
    const std::size_t length = bytes->size() - Sha256::size;
    std::string identity(reinterpret_cast<const char*>(bytes->data()), length);
    const Sha256::Digest tag = record_tag(*key, description, identity);
    explicit_bzero(key->data(), key->size());
    if (!same_tag(tag.data(), bytes->data() + length, Sha256::size))
        return std::unexpected(refused("the host record of this processor does not verify under the user's key"));
    return identity;
}

void remember_host_identity(std::string_view identity) {
    if (identity.empty() || identity.size() > largest_identity) return;
    if (auto known = recorded_host_identity(); known && *known == identity) return;
    auto path = key_path();
    if (!path) return;
    auto key = user_key();
    if (!key) return;
    const std::string description = processor_description();
    const Sha256::Digest tag = record_tag(*key, description, identity);
    explicit_bzero(key->data(), key->size());
    // Written whole to a private temporary file and renamed into place: a reader sees the old
    // record or the new one, never a part.
    const std::string target = record_path(*path, description);
    std::string temporary = target + ".XXXXXX";
    Descriptor d{::mkostemp(temporary.data(), O_CLOEXEC)};
    if (d.fd < 0) return;
    const bool written = write_exactly(d.fd, identity.data(), identity.size()) &&
                         write_exactly(d.fd, tag.data(), tag.size()) && ::fsync(d.fd) == 0;
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) ::unlink(temporary.c_str());
}

} // namespace zel::jit
