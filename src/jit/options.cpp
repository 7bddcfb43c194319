// Compilation options: equality and the lane rule.
#include "zel/options.hpp"

namespace zel::jit {

bool operator==(const Options& x, const Options& y) noexcept {
    return x.backend == y.backend && x.points == y.points && x.codegen == y.codegen &&
           x.warm_points == y.warm_points && x.hot_points == y.hot_points &&
           x.time_passes == y.time_passes && x.retain_object == y.retain_object &&
           x.cache_dir == y.cache_dir && x.device == y.device;
}

Codegen lane_ruled_codegen(const Options& o) noexcept {
    Codegen c = o.codegen;
    if (c.lanes.width_ == 0 && o.points <= 7) c.lanes.width_ = 1;
    return c;
}

void apply_lane_rule(Options& o) noexcept { o.codegen = lane_ruled_codegen(o); }

Options with_lane_rule(Options o) {
    apply_lane_rule(o);
    return o;
}

} // namespace zel::jit
