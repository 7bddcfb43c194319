// Archives of whole equations: what save, verify, load and the equation() cache do with a file.
#include "rt/archive_file.hpp"

#include <algorithm>

#include "jit/process_compiler.hpp"
#include "zel/sealed_object.hpp"

namespace zel::rt {

// Roots are compared first, so a mismatch there skips both digests; each side's digest uses its
// own model count, so derivative nodes appended after the model on either side never decide the
// match.
bool describes(const GraphImage& image, const Builder& arena, std::size_t model_nodes,
               std::span<const std::uint32_t> outputs) {
    return std::ranges::equal(image.roots, outputs) &&
           model_digest(image.symbols, image.nodes, image.model_nodes) ==
               model_digest(arena.names(), arena.nodes(), model_nodes);
}

std::string snapshot_host(const EquationState& eq) {
    // Counts only slots whose compiled kernel kept non-empty object code, the same test snapshot()
    // applies when it collects retained objects.
    const bool retains = std::ranges::any_of(eq.slots, [](const jit::KernelSlot& s) {
        return s.compiled && s.compiled->kernel && !s.compiled->kernel->object.empty();
    });
    if (!retains) return {};
    const jit::Compiler* compiler = jit::process_compiler();
    if (compiler) return std::string(compiler->host_identity());
    // No JIT here: the retained code was adopted by zel's own loader, for the identity recorded
    // for this processor.
    return jit::recorded_host_identity().value_or(std::string());
}

std::expected<void, errc> save_equation(EquationState& eq, const std::filesystem::path& path) {
    // Borrowing lets the image share the arena instead of copying its nodes; snapshot() also
    // builds missing derivative blocks, which is why eq is not const.
    return save_archive(path, snapshot(eq, snapshot_host(eq), /*borrow=*/true));
}

std::expected<void, errc> verify_equation(const EquationState& eq, const std::filesystem::path& path) {
    auto image = load_archive(path);
    if (!image) return std::unexpected(image.error());
    if (!describes(*image, *eq.arena, eq.model_nodes, eq.outputs)) return std::unexpected(errc::archive_mismatch);
    return {};
}

std::expected<EquationState, errc> load_equation(const std::filesystem::path& path) {
    auto image = load_archive(path);
    if (!image) return std::unexpected(image.error());
    return restore(std::move(*image));
}

std::optional<EquationState> cached_equation(const std::filesystem::path& path, const Builder& arena,
                                             std::span<const std::uint32_t> outputs) {
    auto image = load_archive(path);
    // A fresh arena holds only model nodes, so its whole size is the model count; a read failure
    // and a mismatch alike return nothing.
    if (!image || !describes(*image, arena, arena.size(), outputs)) return std::nullopt;
    return restore(std::move(*image));
}

} // namespace zel::rt
