// Sealed object code, and its adoption without the code generator. Retained object bytes end in
// an HMAC-SHA-256 tag under the user's key (libzel/jit/object_seal.cpp), so that object code
// from a file is linked only when this user's zel retained it on this host for this very plan
// and symbol. libzel-jit.so.1 seals what it compiles; this library verifies seals, knows the
// host identity the JIT last recorded on this processor (libzel/jit/host_record.cpp), and links
// verified code of the kinds the JIT emits with a loader of its own
// (libzel/jit/object_loader.cpp): a warm start runs retained kernels without loading LLVM.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel/core_api.hpp"
#include "zel/corelib.hpp"
#include "zel/plan.hpp"

namespace zel::jit {

/// Bytes of the user's key.
inline constexpr std::size_t key_size = 32;

/// Where the user's key lives: ZEL_KEY_FILE, else kernel.key in zel's directory of the user's
/// cache directory ($XDG_CACHE_HOME, else ~/.cache).
ZEL_CORE_API std::expected<std::string, Refusal> key_path();

/// `object` followed by its tag; refuses (jit_object) where the key cannot be read or made.
ZEL_CORE_API std::expected<std::vector<std::byte>, Refusal> seal(std::span<const std::byte> object,
                                                                std::string_view identity,
                                                                const rt::Graph<double>& plan, std::string_view symbol);

/// The object inside `sealed` when its tag verifies for this identity, plan and symbol under
/// the user's key; refuses with jit_object otherwise.
ZEL_CORE_API std::expected<std::span<const std::byte>, Refusal> unseal(std::span<const std::byte> sealed,
                                                                      std::string_view identity,
                                                                      const rt::Graph<double>& plan,
                                                                      std::string_view symbol);

/// Records `identity` (the JIT's host identity, as it brought the host up) for this processor
/// under the user's key, unless the same record is there. Quietly does nothing where it cannot.
ZEL_CORE_API void remember_host_identity(std::string_view identity);

/// The host identity the JIT recorded for this processor under the user's key; refuses
/// (jit_object) where none is recorded, or the record does not verify.
ZEL_CORE_API std::expected<std::string, Refusal> recorded_host_identity();

/// A kernel running sealed object code, linked without the code generator: the seal is verified
/// for `identity`, `plan` and `symbol` exactly as `unseal` does (jit_object when it does not)
/// before a byte is mapped executable; then the object is mapped, relocated and made read-only
/// and executable. An object with a section, relocation or external symbol outside what the JIT
/// emits is refused with jit_module, naming it: the code generator then links it. The kernel
/// retains the sealed bytes and the symbol, to be saved again.
ZEL_CORE_API KernelResult load_sealed(std::span<const std::byte> sealed, std::string_view symbol,
                                      std::string_view identity, const rt::Graph<double>& plan);

} // namespace zel::jit
