// Private helpers for the package's JIT functions: whether a block runs natively now, asked
// without waiting for a compilation.
#include <pybind11/pybind11.h>

#include "py/enums.hpp"
#include "py/equation.hpp"
#include "py/evaluate.hpp"
#include "py/registration.hpp"

namespace pb = pybind11;

namespace zel::py {

void bind_kernel_state(pb::module_& m) {
    // The kernel access `uses_kernel` makes, for any block: prepares the plan on first use
    // (starting a COMPILE compilation, adopting retained object code) and installs a finished
    // kernel, but never waits for one.
    m.def("_runs_natively", [](PyEquation& e, rt::Want want) { return plan_of(e, want)->runs_natively(); },
          pb::arg("equation"), pb::arg("want"));
}

} // namespace zel::py
