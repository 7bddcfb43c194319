// Private helpers for the package's JIT functions: whether a block runs natively now, asked
// without waiting for a compilation, how far the process-wide JIT has come up, and the work the
// process has done towards kernels.
#include <pybind11/pybind11.h>

#include "py/enums.hpp"
#include "py/equation.hpp"
#include "py/evaluate.hpp"
#include "py/registration.hpp"
#include "jit/kernel_access.hpp"
#include "jit/process_compiler.hpp"
#include "rt/equation_state.hpp"

namespace pb = pybind11;

namespace zel::py {

void bind_kernel_state(pb::module_& m) {
    // The kernel access `uses_kernel` makes, for any block: prepares the plan on first use
    // (starting a COMPILE compilation, adopting retained object code) and installs a finished
    // kernel, but never waits for one.
    m.def("_runs_natively", [](PyEquation& e, rt::Want want) { return plan_of(e, want)->runs_natively(); },
          pb::arg("equation"), pb::arg("want"));
    // "none" before anything asked for the JIT, "coming" while it comes up in the background,
    // then "up" or "unavailable" (creation refused, or a child forked during the bring-up).
    m.def("_jit_state", [] {
        if (jit::process_compiler_coming()) return "coming";
        if (!jit::process_compiler_asked()) return "none";
        return jit::process_compiler_now() ? "up" : "unavailable";
    });
    // Derivative blocks built and compilations started so far in the process, for tests of
    // warm starts (which should do neither).
    m.def("_work_counts", [] {
        pb::dict counts;
        counts["derivative_blocks"] = rt::detail::derivative_blocks_built();
        counts["compilations"] = jit::detail::compilations_started();
        return counts;
    });
}

} // namespace zel::py
