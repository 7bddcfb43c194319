// Archives of whole equations: the JIT is asked for a host identity only when a kernel retained
// object code, retained objects travel through a file into the restored equation, and the cache
// lookup restores only a file that describes the freshly built equation.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "hand_record.hpp"
#include "rt/archive_file.hpp"
#include "jit/kernel_access.hpp"
#include "rt/plan_build.hpp"

namespace zel::rt {
namespace {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char pattern[] = "/tmp/zel-archive-file-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// x * y + sin(x), built the way equation() builds: every node is the model's.
std::shared_ptr<Builder> model_arena(std::vector<std::uint32_t>& outputs, Op outer = Op::sin) {
    auto arena = std::make_shared<Builder>();
    const auto x = arena->symbol("x"), y = arena->symbol("y");
    outputs = {arena->make(Op::add, arena->make(Op::mul, x, y), arena->make(outer, x))};
    return arena;
}

/// Installs in `want`'s slot a record whose kernel kept object code (no entry: it never runs).
void install_retained(EquationState& eq, Want want, std::vector<std::byte> code) {
    auto plan = std::make_shared<const Graph<double>>(build_plan(*eq.arena, eq.roots_of(want), true));
    jit::Kernel kernel;
    kernel.symbol = "zel_entry";
    kernel.object = std::move(code);
    eq.slots[static_cast<std::size_t>(want)].compiled = hand::record_of(plan, kernel, 2);
}

TEST(ArchiveFile, HostIdentityIsAskedOnlyForRetainedObjects) {
    TempDir dir;
    std::vector<std::uint32_t> outputs;
    auto arena = model_arena(outputs);
    EquationState eq(arena, outputs);
    const std::uint64_t before = jit::detail::compiler_requests();
    ASSERT_TRUE(save_equation(eq, dir.path / "plain.zel"));
    EXPECT_EQ(jit::detail::compiler_requests(), before);

    install_retained(eq, Want::GRADIENT, {std::byte{0xC3}, std::byte{0x90}});
    ASSERT_TRUE(save_equation(eq, dir.path / "kept.zel"));
    EXPECT_EQ(jit::detail::compiler_requests(), before + 1);

    // The object is stored under the process-wide JIT's host identity.
    auto back = load_equation(dir.path / "kept.zel");
    ASSERT_TRUE(back);
    ASSERT_EQ(back->objects.size(), 1u);
    const jit::RetainedObject& o = back->objects[0];
    EXPECT_EQ(o.want, static_cast<std::uint8_t>(Want::GRADIENT));
    EXPECT_EQ(o.symbol, "zel_entry");
    ASSERT_NE(jit::process_compiler(), nullptr);
    EXPECT_EQ(o.host, jit::process_compiler()->host_identity());
    EXPECT_EQ(o.code, (std::vector<std::byte>{std::byte{0xC3}, std::byte{0x90}}));
    EXPECT_EQ(static_cast<int>(o.codegen.codegen_level), 2);
    EXPECT_TRUE(back->loaded);
    EXPECT_TRUE(back->arena->sealed());
}

TEST(ArchiveFile, CacheLookupHitsOnlyTheSameEquation) {
    TempDir dir;
    const auto path = dir.path / "cache.zel";
    std::vector<std::uint32_t> outputs;
    auto arena = model_arena(outputs);
    EXPECT_FALSE(cached_equation(path, *arena, outputs));  // no file: a miss

    EquationState built(arena, outputs);
    ASSERT_TRUE(save_equation(built, path));  // appends derivative nodes to `arena`

    std::vector<std::uint32_t> fresh_outputs;
    auto fresh = model_arena(fresh_outputs);
    auto hit = cached_equation(path, *fresh, fresh_outputs);
    ASSERT_TRUE(hit);
    EXPECT_TRUE(hit->loaded);
    EXPECT_EQ(hit->outputs, fresh_outputs);
    EXPECT_EQ(hit->model_nodes, fresh->size());
    EXPECT_EQ(hit->arena->size(), arena->size());  // the stored derivative nodes came along
    EXPECT_TRUE(hit->jacobian && hit->hessians);

    std::vector<std::uint32_t> other_outputs;
    auto other = model_arena(other_outputs, Op::cos);
    EXPECT_FALSE(cached_equation(path, *other, other_outputs));
    EXPECT_EQ(verify_equation(EquationState(other, other_outputs), path), std::unexpected(errc::archive_mismatch));
    std::vector<std::uint32_t> twice{fresh_outputs[0], fresh_outputs[0]};
    EXPECT_FALSE(cached_equation(path, *fresh, twice));

    // The built arena, now longer than its model, still verifies: only the model's nodes count.
    EXPECT_TRUE(verify_equation(built, path));
    // A whole arena that is longer than the file's model is another model for the cache.
    EXPECT_FALSE(cached_equation(path, *arena, outputs));

    std::ofstream(path, std::ios::binary | std::ios::trunc) << "garbage";
    EXPECT_FALSE(cached_equation(path, *fresh, fresh_outputs));
    EXPECT_EQ(load_equation(path).error(), errc::bad_archive);
}

} // namespace
} // namespace zel::rt
