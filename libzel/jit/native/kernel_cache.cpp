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
//
// Nothing found at an entry's name may stall a compilation: it is opened without waiting (a FIFO
// there would otherwise block the worker, and with it every wait for the kernel and the process's
// exit), and only a regular file no larger than any entry of this plan can be is read. A directory
// others may write is not used at all (cache_dir.cpp): the kernel is compiled and kept nowhere.
// The directory is opened once and every name is taken relative to it, so a path changed midway
// cannot lead the cache elsewhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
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

/// The most bytes an entry of `key` for `plan` can hold: its head, the key and sealed object code,
/// which has a part every kernel carries (entry, last pass, a helper per C library operation
/// called lane by lane, the seal) and a part per step and per root stored. The widest kernels
/// (64 lanes, code generation at O0) take under 20 KiB and 0.5 KiB per step or root; the bound
/// allows fifty and sixteen times that, so that no kernel is ever refused for being large.
std::uint64_t largest_entry(std::string_view key, const rt::Graph<double>& plan) {
    constexpr std::uint64_t every_kernel = std::uint64_t{1} << 20, per_step = std::uint64_t{8} << 10;
    return entry_magic.size() + sizeof(std::uint64_t) + key.size() + every_kernel +
           per_step * (plan.steps.size() + plan.roots.size());
}

/// The entry `name` of `dir` when it is a regular file of at most `limit` bytes, read whole.
std::optional<std::vector<std::byte>> read_entry(int dir, const std::string& name, std::uint64_t limit) {
    Descriptor d{::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
    if (d.fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(d.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<std::uint64_t>(st.st_size) > limit)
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

void store(int dir, const std::string& name, std::string_view key, std::span<const std::byte> code) {
    // Named for this process and store; O_EXCL never opens a file that is there already.
    static std::atomic<std::uint64_t> stores{0};
    const std::string temporary = "." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(stores++);
    Descriptor d{::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (d.fd < 0) return;  // unwritable: no cache
    KeyWriter head;
    head.bytes(entry_magic.data(), entry_magic.size());
    head.put(std::uint64_t{key.size()});
    std::string bytes = head.take();
    bytes.append(key);
    bytes.append(reinterpret_cast<const char*>(code.data()), code.size());
    if (!write_exactly(d.fd, bytes.data(), bytes.size()) ||
        ::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0)
        ::unlinkat(dir, temporary.c_str(), 0);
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
    const Descriptor dir{::open(options.cache_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0 || cache_dir_refusal(dir.fd) != CacheDirRefusal::none)
        return build_kernel(plan, options, host, linker);
    const std::string entry_name = name + ".kernel";

    if (auto entry = read_entry(dir.fd, entry_name, largest_entry(key, plan))) {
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
    if (!built->object.empty()) store(dir.fd, entry_name, key, built->object);
    if (!options.retain_object) {
        built->object.clear();
        built->symbol.clear();
    }
    return built;
}

} // namespace zel::jit::native
