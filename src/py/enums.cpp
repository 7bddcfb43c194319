// Registration of the zel enumerations: errc (documented by its messages), then the backend,
// vector-library, optimisation-level and block enumerations.
#include <array>
#include <cctype>
#include <iterator>
#include <string>

#include "py/enums.hpp"
#include "py/registration.hpp"

namespace pb = pybind11;

namespace zel::py {

// Each member's value is its index i, so errc_names and errc_messages must list the codes in the
// enumeration's order; a member's message becomes its documentation.
void bind_errc(pb::module_& m) {
    std::array<IntEnumMember, errc_count> members;
    for (std::size_t i = 0; i < errc_count; ++i)
        members[i] = {errc_names[i], static_cast<std::int64_t>(i), errc_messages[i]};
    bind_int_enum<errc>(m, "errc", "Why zel refused; Error.code carries one.", members);
}

void bind_run_enums(pb::module_& m) {
    using jit::Backend, jit::VecLib, jit::Level;
    const IntEnumMember backends[] = {
        {"INTERPRET", 0, {}}, {"COMPILE", 1, {}}, {"ADAPT", 2, {}}, {"DEVICE", 3, {}}};
    // The assertion checks only the count against the last enumerator: a backend added after
    // DEVICE stops the build until it is listed here, but the values 0 to 3 still have to match
    // the enumerators by hand.
    static_assert(std::size(backends) == static_cast<std::size_t>(Backend::DEVICE) + 1, "one member per backend");
    bind_int_enum<Backend>(m, "Backend", "Whether an equation compiles its graph.", backends);

    const IntEnumMember veclibs[] = {{"NONE", 0, {}}, {"AUTO", 1, {}}, {"LIBMVEC", 2, {}}};
    static_assert(std::size(veclibs) == static_cast<std::size_t>(VecLib::LIBMVEC) + 1, "one member per library");
    bind_int_enum<VecLib>(m, "VecLib", "Which vector math library a lane may call.", veclibs);

    const IntEnumMember levels[] = {{"O0", 0, {}}, {"O1", 1, {}}, {"O2", 2, {}}, {"O3", 3, {}}};
    static_assert(std::size(levels) == static_cast<std::size_t>(Level::O3) + 1, "one member per level");
    bind_int_enum<Level>(m, "Level", "LLVM's -O0 to -O3, for the IR pipeline and for codegen.", levels);

    // Member names are the block names upper-cased, so the two never drift apart.
    std::array<std::string, rt::want_count> upper;
    // The upper-cased names live in `upper`, which outlasts the loop, so whatever a member keeps
    // of upper[i] stays valid until bind_int_enum has run.
    std::array<IntEnumMember, rt::want_count> wants;
    for (std::size_t i = 0; i < rt::want_count; ++i) {
        // toupper is given the byte as unsigned char, since a negative char other than EOF is
        // undefined behaviour; the member's value is the block's index i, so the order of
        // rt::want_names fixes the values.
        for (char c : rt::want_names[i]) upper[i] += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        wants[i] = {upper[i], static_cast<std::int64_t>(i), {}};
    }
    bind_int_enum<rt::Want>(m, "Want", "Which blocks a bound call fills.", wants);
}

} // namespace zel::py
