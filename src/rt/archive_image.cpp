// Graph images of equations: the snapshot an archive is written from and the restore of a
// validated image into a new, sealed equation.
#include "rt/archive.hpp"

#include <algorithm>

#include "zel/big_memory.hpp"
#include "zel/plan_view.hpp"
#include "jit/lane_rule.hpp"

namespace zel::rt {

GraphImage snapshot(EquationState& eq, std::string_view host, bool borrow) {
    GraphImage im;
    // Blocks first: building them appends derivative nodes, which the image's arena must hold.
    im.jacobian = eq.jacobian_block();
    im.hessians = eq.hessian_blocks();

    const Builder& arena = *eq.arena;
    im.symbols = arena.names();
    if (borrow) {
        im.borrowed = eq.arena;
    } else {
        im.nodes.assign(arena.nodes().begin(), arena.nodes().end());

    }
    im.roots = eq.outputs;
    // The product blocks are written when this equation has built them (their nodes are in the
    // arena by now), so that a reader evaluates them without deriving anything; one never built
    // is never built for the archive, and a reader builds it on demand.
    im.hvp = eq.hvp ? *eq.hvp : HvpBlock{};
    im.vjp = eq.vjp ? *eq.vjp : VjpBlock{};
    im.jvp = eq.jvp ? *eq.jvp : JvpBlock{};
    im.options = eq.options;
    im.model_nodes = static_cast<std::uint32_t>(eq.model_nodes);

    // A kernel was compiled from the options with the lane rule applied, at its slot's level.
    const jit::Codegen codegen = jit::with_lane_rule(eq.options).codegen;
    for (std::size_t w = 0; w < want_count; ++w) {
        const auto& compiled = eq.slots[w].compiled;
        if (!compiled || !compiled->kernel || compiled->kernel->object.empty()) continue;
        const auto& plan = compiled->source ? compiled->source : compiled->plan;
        if (!plan) continue;
        jit::RetainedObject obj;
        obj.want = static_cast<std::uint8_t>(w);
        obj.symbol = compiled->kernel->symbol;
        obj.host = std::string(host);
        obj.digest = fingerprint(*plan);
        obj.codegen = codegen;
        obj.codegen.codegen_level = static_cast<jit::Level>(compiled->level);
        obj.code = compiled->kernel->object;
        im.objects.push_back(std::move(obj));
    }
    return im;
}

EquationState restore(GraphImage im) {
    EquationState eq;
    eq.arena = Builder::restore(std::move(im.nodes), std::move(im.symbols));
    eq.outputs = std::move(im.roots);
    eq.model_nodes = im.model_nodes;
    eq.jacobian = std::move(im.jacobian);
    // No stored blocks means not built yet: hessian_blocks() builds them when first asked.
    if (im.hessians && !im.hessians->empty()) eq.hessians = std::move(im.hessians);
    // A product block is of the outputs: one that names other nodes as its values is dropped
    // (and built again on demand).
    if (im.hvp.value != no_node && !eq.outputs.empty() && im.hvp.value == eq.outputs[0]) eq.hvp = std::move(im.hvp);
    if (!im.vjp.value.empty() && std::ranges::equal(im.vjp.value, eq.outputs)) eq.vjp = std::move(im.vjp);
    if (!im.jvp.value.empty() && std::ranges::equal(im.jvp.value, eq.outputs)) eq.jvp = std::move(im.jvp);
    eq.options = std::move(im.options);
    eq.options.cache_dir.clear();
    eq.options.device.clear();
    eq.objects = std::move(im.objects);
    eq.loaded = true;
    return eq;
}

} // namespace zel::rt
