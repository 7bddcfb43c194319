// Refusal codes: the one closed list of reasons zel says no, with their fixed messages.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace zel {

// X(code, message), in code order: the code is what Python sees as an IntEnum value, so
// append, never reorder. The message of a refusal is chosen by its code alone.
#define ZEL_ERRORS(X) \
    X(short_point, "the point supplies fewer values than the expression has symbols") \
    X(wrong_arity, "the point supplies one value per symbol, and this one does not") \
    X(wrong_direction, "the direction supplies one value per symbol, and this one does not") \
    X(unknown_symbol, "no symbol of that name") \
    X(index_out_of_range, "the index does not name a symbol of this expression") \
    X(wrong_column_count, "wrong number of output columns") \
    X(no_arena, "no arena is current -- name symbols inside zel::rt::equation()") \
    X(no_graph, "the expression has no graph (a bare literal names none)") \
    X(sealed_arena, "the arena already backs an equation, so its symbols are final") \
    X(not_univariate, "needs exactly one symbol") \
    X(unsupported_scalar, "an operation the sweep's scalar type does not define") \
    X(archive_io, "the file could not be read or written") \
    X(bad_archive, "not a zel graph file, or a format this build does not read") \
    X(archive_corrupt, "the file's checksum or its structure does not hold") \
    X(archive_mismatch, "the file loads, but does not describe this equation") \
    X(jit_target, "the JIT could not bring up a target for this host") \
    X(jit_module, "the JIT could not take the emitted module") \
    X(jit_object, "the JIT could not link an object compiled earlier") \
    X(jit_verify, "the emitted module failed verification") \
    X(jit_lookup, "the compiled kernel has no such symbol") \
    X(bad_syntax, "not an expression this grammar accepts") \
    X(unknown_function, "no function of that name") \
    X(wrong_argument_count, "the function takes a different number of arguments") \
    X(no_device, "no OpenCL device with double precision answers the selector") \
    X(device_compile, "the device's compiler refused the emitted kernel") \
    X(device_launch, "the device could not run the kernel or move its columns")

/// Why zel refused.
enum class errc : std::uint8_t {
#define ZEL_ERRC_ENUMERATOR(code, message) code,
    ZEL_ERRORS(ZEL_ERRC_ENUMERATOR)
#undef ZEL_ERRC_ENUMERATOR
};

/// Member names, indexed by code (the Python enumeration is built from these).
inline constexpr std::array errc_names{
#define ZEL_ERRC_NAME(code, message) std::string_view{#code},
    ZEL_ERRORS(ZEL_ERRC_NAME)
#undef ZEL_ERRC_NAME
};

/// The single source of every refusal text, indexed by code.
inline constexpr std::array errc_messages{
#define ZEL_ERRC_MESSAGE(code, message) std::string_view{message},
    ZEL_ERRORS(ZEL_ERRC_MESSAGE)
#undef ZEL_ERRC_MESSAGE
};

inline constexpr std::size_t errc_count = errc_names.size();
static_assert(errc_count == static_cast<std::size_t>(errc::device_launch) + 1, "one name per code");
static_assert(errc_messages.size() == errc_count, "one message per code");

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
