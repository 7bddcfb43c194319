// The on-disk kernel cache: with a `cache_dir`, a compilation first looks for object code a
// process compiled earlier for the same plan, settings and host, and adopts it instead of
// compiling; a miss compiles and stores its object for the next process.
//
// An entry is one file, named by the SHA-256 of its key in hex with the suffix ".kernel":
//
//   "zelkc001" | key length (u64) | key | sealed object code (object_seal.cpp)
//
// The key is everything the object code depends on: a semantics version of zel's operations,
// the host identity, the code-generation settings with the lane width resolved, and the plan's
// counts, steps (nodes, operations, constants' bits, slots, operands, fusion) and roots. A name
// found is only a candidate: its stored key must equal ours byte for byte, and its object must
// verify like any retained object before it is linked. A corrupt, foreign or truncated entry
// is a miss, and the compilation that follows replaces it. Entries are written to a temporary
// file in the directory and renamed into place, so a reader never sees half an entry. Where the
// directory is missing or not writable there is simply no cache: evaluation never fails for it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <bit>
#include <cstring>
#include <optional>
#include <string>

#include <openssl/evp.h>

#include "file_bytes.hpp"
#include "native.hpp"
#include "zel/fnv.hpp"
#include "zel/op.hpp"
#include "zel/plan_view.hpp"

namespace zel::jit::native {

namespace {

/// Bumped by hand when an operation's compiled meaning changes while its row in the operation
/// list stays the same (a rule of zel's own, a NaN or signed-zero case).
constexpr std::uint64_t semantics_epoch = 1;
/// What the arithmetic of object code depends on: every row of the operation list (a row added,
/// changed or moved changes it by itself) and the epoch. No process adopts object code whose
/// arithmetic another zel defined.
constexpr std::uint64_t semantics = [] {
    Fnv h;
    for (const rt::OpInfo& row : rt::op_table) {
        h.text(row.name);
        h.text(row.label);
        h.put(row.arity);
        h.put(static_cast<std::uint8_t>(row.kind));
    }
    h.put(semantics_epoch);
    return h.value();
}();
constexpr std::array<char, 8> entry_magic{'z', 'e', 'l', 'k', 'c', '0', '0', '1'};
/// Larger entries are not read: no plan zel compiles comes near.
constexpr std::uint64_t largest_entry = std::uint64_t{1} << 30;

class KeyWriter {
public:
    void bytes(const void* p, std::size_t n) { out_.append(static_cast<const char*>(p), n); }
    template <class U>
    void put(U v) {
        static_assert(std::is_trivially_copyable_v<U>);
        bytes(&v, sizeof v);
    }
    void text(std::string_view s) {
        put(std::uint64_t{s.size()});
        bytes(s.data(), s.size());
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

std::string hex_sha256(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) return {};
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < size; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

std::optional<std::vector<std::byte>> read_file(const std::string& path) {
    Descriptor d{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (d.fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(d.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<std::uint64_t>(st.st_size) > largest_entry)
        return std::nullopt;
    std::vector<std::byte> data(static_cast<std::size_t>(st.st_size));
    if (!read_exactly(d.fd, data.data(), data.size())) return std::nullopt;
    return data;
}

/// The sealed code of an entry whose stored key is `key`; nothing for any other bytes.
std::optional<std::span<const std::byte>> entry_code(std::span<const std::byte> entry, std::string_view key) {
    const std::size_t head = entry_magic.size() + sizeof(std::uint64_t);
    if (entry.size() < head || std::memcmp(entry.data(), entry_magic.data(), entry_magic.size()) != 0)
        return std::nullopt;
    std::uint64_t length = 0;
    std::memcpy(&length, entry.data() + entry_magic.size(), sizeof length);
    if (length != key.size() || entry.size() - head < length ||
        std::memcmp(entry.data() + head, key.data(), key.size()) != 0)
        return std::nullopt;
    return entry.subspan(head + key.size());
}

void store(const std::string& directory, const std::string& name, std::string_view key, std::span<const std::byte> code) {
    std::string temporary = directory + "/." + name + ".XXXXXX";
    Descriptor d{::mkostemp(temporary.data(), O_CLOEXEC)};
    if (d.fd < 0) return;  // missing or unwritable: no cache
    KeyWriter head;
    head.bytes(entry_magic.data(), entry_magic.size());
    head.put(std::uint64_t{key.size()});
    std::string bytes = head.take();
    bytes.append(key);
    bytes.append(reinterpret_cast<const char*>(code.data()), code.size());
    const bool ok = write_exactly(d.fd, bytes.data(), bytes.size()) && ::fchmod(d.fd, 0600) == 0;
    if (!ok || ::rename(temporary.c_str(), (directory + "/" + name).c_str()) != 0) ::unlink(temporary.c_str());
}

} // namespace

std::string cache_key(const rt::Graph<double>& plan, const Options& options, const Host& host) {
    KeyWriter k;
    k.put(semantics);
    k.text(host.identity());
    const Codegen& c = options.codegen;
    k.put(lanes_for(options, host));
    k.put(static_cast<std::uint8_t>(c.opt_level));
    k.put(static_cast<std::uint8_t>(c.codegen_level));
    k.put(static_cast<std::uint8_t>(c.slp));
    k.put(static_cast<std::uint8_t>(c.loop_vectorize));
    k.put(static_cast<std::uint8_t>(c.veclib));
    // What the vector math resolves to here: glibc's library may be missing on a host of the
    // same processor, and then the same settings compile calls of another kind.
    k.put(static_cast<std::uint8_t>(vector_math_for(c, host) != nullptr));
    k.put(static_cast<std::uint8_t>(c.contract));
    rt::for_each_identity_field(plan, [&](auto field) { k.put(field); });
    return k.take();
}

KernelResult cached_kernel(const rt::Graph<double>& plan, const Options& options, const Host& host, Linker& linker) {
    if (options.cache_dir.empty()) return build_kernel(plan, options, host, linker);
    const std::string key = cache_key(plan, options, host);
    const std::string name = hex_sha256(key);
    if (name.empty()) return build_kernel(plan, options, host, linker);
    const std::string directory = options.cache_dir;

    if (auto entry = read_file(directory + "/" + name + ".kernel")) {
        if (auto code = entry_code(*entry, key)) {
            KernelResult adopted = adopt_sealed(*code, kernel_symbol, plan, host, linker, options.retain_object);
            if (adopted) return adopted;
        }
    }
    // A miss: compile, keeping the sealed object for the store whatever the options retain.
    Options retaining = options;
    retaining.retain_object = true;
    KernelResult built = build_kernel(plan, retaining, host, linker);
    if (!built) return built;
    if (!built->object.empty()) store(directory, name + ".kernel", key, built->object);
    if (!options.retain_object) {
        built->object.clear();
        built->symbol.clear();
    }
    return built;
}

} // namespace zel::jit::native
