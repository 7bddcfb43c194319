// Refusal codes: the one closed list of reasons zel says no, with their fixed messages.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace zel {

/// Why zel refused. The message of a refusal is chosen by its code alone.
enum class errc : std::uint8_t {
    short_point,
    wrong_arity,
    wrong_direction,
    unknown_symbol,
    index_out_of_range,
    wrong_column_count,
    no_arena,
    no_graph,
    sealed_arena,
    not_univariate,
    unsupported_scalar,
    archive_io,
    bad_archive,
    archive_corrupt,
    archive_mismatch,
    jit_target,
    jit_module,
    jit_object,
    jit_verify,
    jit_lookup,
    bad_syntax,
    unknown_function,
    wrong_argument_count,
    no_device,
    device_compile,
    device_launch,
};

inline constexpr std::size_t errc_count = 26;

/// Member names, indexed by code (the Python enumeration is built from these).
inline constexpr std::array<std::string_view, errc_count> errc_names{
    "short_point",      "wrong_arity",      "wrong_direction",    "unknown_symbol",
    "index_out_of_range", "wrong_column_count", "no_arena",       "no_graph",
    "sealed_arena",     "not_univariate",   "unsupported_scalar", "archive_io",
    "bad_archive",      "archive_corrupt",  "archive_mismatch",   "jit_target",
    "jit_module",       "jit_object",       "jit_verify",         "jit_lookup",
    "bad_syntax",       "unknown_function", "wrong_argument_count", "no_device",
    "device_compile",   "device_launch",
};

/// The single source of every refusal text, indexed by code.
inline constexpr std::array<std::string_view, errc_count> errc_messages{
    "the point supplies fewer values than the expression has symbols",
    "the point supplies one value per symbol, and this one does not",
    "the direction supplies one value per symbol, and this one does not",
    "no symbol of that name",
    "the index does not name a symbol of this expression",
    "wrong number of output columns",
    "no arena is current -- name symbols inside zel::rt::equation()",
    "the expression has no graph (a bare literal names none)",
    "the arena already backs an equation, so its symbols are final",
    "needs exactly one symbol",
    "an operation the sweep's scalar type does not define",
    "the file could not be read or written",
    "not a zel graph file, or a format this build does not read",
    "the file's checksum or its structure does not hold",
    "the file loads, but does not describe this equation",
    "the JIT could not bring up a target for this host",
    "the JIT could not take the emitted module",
    "the JIT could not link an object compiled earlier",
    "the emitted module failed verification",
    "the compiled kernel has no such symbol",
    "not an expression this grammar accepts",
    "no function of that name",
    "the function takes a different number of arguments",
    "no OpenCL device with double precision answers the selector",
    "the device's compiler refused the emitted kernel",
    "the device could not run the kernel or move its columns",
};

/// The message of a code; "?" for a value no producer creates.
constexpr std::string_view message(errc code) noexcept {
    auto i = static_cast<std::size_t>(code);
    return i < errc_count ? errc_messages[i] : std::string_view{"?"};
}

/// A refusal as a formattable value: `fmt::format("{:>70}", error{c})` pads the message.
struct error {
    errc code;
};

} // namespace zel

/// Formats an `error` as its message, with fill, alignment, width and precision as for a string.
template <>
struct fmt::formatter<zel::error> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(zel::error e, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(zel::message(e.code), ctx);
    }
};
