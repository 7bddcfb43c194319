// Compilation options: the lane rule.
#include "zel/options.hpp"

namespace zel::jit {

Codegen lane_ruled_codegen(const Options& o) noexcept {
    Codegen c = o.codegen;
    // An unstated width (0) becomes 1 only at 7 points or fewer: 5 points give 1, while 8 points
    // keep 0.
    if (c.lanes.width_ == 0 && o.points <= 7) c.lanes.width_ = 1;
    return c;
}

void apply_lane_rule(Options& o) noexcept { o.codegen = lane_ruled_codegen(o); }

// Takes `o` by value, so the caller's options stay unchanged and only the returned copy carries
// the lane rule.
Options with_lane_rule(Options o) {
    apply_lane_rule(o);
    return o;
}

} // namespace zel::jit
