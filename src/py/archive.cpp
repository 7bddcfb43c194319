// The archive faces of the module: save, verify, load and the equation() cache convert paths and
// results; what they do to files lives in the runtime (rt/archive_file.hpp).
#include "py/archive.hpp"

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "py/errors.hpp"
#include "py/registration.hpp"
#include "rt/archive_file.hpp"

namespace pb = pybind11;

namespace zel::py {

void save(PyEquation& e, const std::filesystem::path& path) {
    if (auto saved = rt::save_equation(e, path); !saved) raise(saved.error());
}

void verify(const PyEquation& e, const std::filesystem::path& path) {
    if (auto same = rt::verify_equation(e, path); !same) raise(same.error());
}

pb::object load(const std::filesystem::path& path, bool remember) {
    auto restored = rt::load_equation(path);
    if (!restored) raise(restored.error());
    return pb::cast(std::make_unique<PyEquation>(std::move(*restored), remember));
}

pb::object construct(std::shared_ptr<rt::Builder> arena, std::vector<std::uint32_t> outputs,
                     const std::optional<std::filesystem::path>& cache, bool remember) {
    if (cache) {
        if (auto hit = rt::cached_equation(*cache, *arena, outputs)) {
            arena.reset();
            return pb::cast(std::make_unique<PyEquation>(std::move(*hit), remember));
        }
    }
    auto built = std::make_unique<PyEquation>(std::move(arena), std::move(outputs), remember);
    // A cache that cannot be written costs the next call a rebuild, nothing more.
    if (cache) (void)rt::save_equation(*built, *cache);
    return pb::cast(std::move(built));
}

void bind_load(pb::module_& m) {
    m.def("load", &load, pb::arg("path"), pb::arg("remember") = false);
}

} // namespace zel::py
