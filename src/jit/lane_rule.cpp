// Compilation options: the lane rule.
#include "jit/lane_rule.hpp"

namespace zel::jit {

Codegen lane_ruled_codegen(const Options& o) noexcept {
    Codegen c = o.codegen;
    if (c.lanes.width_ == 0 && o.points <= 7) c.lanes.width_ = 1;
    return c;
}

Options with_lane_rule(Options o) {
    o.codegen = lane_ruled_codegen(o);
    return o;
}

} // namespace zel::jit
