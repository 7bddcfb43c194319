// Writes the fuzzers' seed corpora: archives and bare payloads of a few small equations made with
// the real snapshot, and equation texts. Usage: zel_fuzz_seeds OUTDIR (creates archive/, parser/).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "rt/archive.hpp"

namespace {

using namespace zel::rt;
namespace fs = std::filesystem;

// Writes the bytes in binary mode through a temporary stream that closes at the end of the
// statement; nothing checks whether the open or the write succeeded.
void write(const fs::path& path, std::span<const std::byte> bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Each model builds its outputs in a fresh arena.
using Model = std::function<std::vector<std::uint32_t>(Builder&)>;

// Six small models, each covering different operations: the fourth has no symbol and a single
// constant output, and the fifth returns a bare symbol as one of its outputs.
const std::vector<Model> models{
    [](Builder& a) {
        auto x = a.symbol("x"), y = a.symbol("y"), z = a.symbol("z");
        return std::vector{a.make(Op::add, a.make(Op::add, a.make(Op::mul, x, y), a.make(Op::sin, x)), z),
                           a.make(Op::div, x, y)};
    },
    [](Builder& a) {
        auto x = a.symbol("x"), y = a.symbol("y");
        return std::vector{a.make(Op::select, a.make(Op::lt, x, y), a.make(Op::mul, x, x), y)};
    },
    [](Builder& a) {
        auto u = a.symbol("u"), v = a.symbol("v");
        return std::vector{a.make(Op::add, a.make(Op::pow, u, a.constant(2.5)), a.make(Op::hypot, u, v)),
                           a.make(Op::atan2, v, u), a.make(Op::exp, a.make(Op::neg, v))};
    },
    [](Builder& a) { return std::vector{a.constant(4.0)}; },
    [](Builder& a) {
        auto t = a.symbol("t");
        return std::vector{t, a.make(Op::max, a.make(Op::log, t), a.make(Op::erf, t))};
    },
    [](Builder& a) {
        auto x = a.symbol("x"), y = a.symbol("y");
        return std::vector{a.make(Op::add, a.make(Op::mul, a.make(Op::floor, x), y), a.make(Op::mod, x, y)),
                           a.make(Op::round, a.make(Op::div, a.make(Op::ceil, y), a.make(Op::trunc, x)))};
    },
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        // Exit status 2 marks a usage error, returned before any directory is created.
        return 2;
    }
    const fs::path out = argv[1];
    fs::create_directories(out / "archive");
    fs::create_directories(out / "parser");

    int n = 0;
    for (const Model& model : models) {
        auto arena = std::make_shared<Builder>();
        auto outputs = model(*arena);
        EquationState eq(arena, outputs);
        GraphImage im = snapshot(eq, "seed-host");
        // Adds one object record with a two-byte body, so each seed archive carries an object
        // alongside the graph.
        im.objects.push_back({1, "entry", "seed-host", 42, {}, {std::byte{0x90}, std::byte{0xC3}}});
        // The counter n is shared with the text loop below, so with six models the archive files
        // take tags 0 to 5 and the texts start at text-6.
        const auto tag = std::to_string(n++);
        write(out / "archive" / ("file-" + tag), pack_archive(im));
        write(out / "archive" / ("payload-" + tag), encode_payload(im));
        // These calls fill eq.hvp, eq.vjp and eq.jvp, which are dereferenced below, so they must
        // come before the copies; the Hessian blocks are then dropped so this seed carries the
        // product blocks without them.
        eq.hvp_block();
        eq.vjp_block();
        eq.jvp_block();
        GraphImage with_products = snapshot(eq, "seed-host");
        with_products.hvp = *eq.hvp;
        with_products.vjp = *eq.vjp;
        with_products.jvp = *eq.jvp;
        with_products.hessians.reset();
        write(out / "archive" / ("payload-products-" + tag), encode_payload(with_products));
    }

    // The texts mix operators, named functions, exponent forms such as .5e-3 and 1e10, chained
    // powers and comparisons.
    const char* texts[] = {
        "x*y + sin(x) + z", "x / y", "select(x < y, x*x, y)", "u**2.5 + hypot(u, v)", "-x**2 + 2^3^2",
        "atan2(v, u) != exp(-v)", "max(log(t), erf(t)) >= .5e-3", "(a + b) * (c - d) / 1e10",
        "min(abs(sign(q)), sqrt(cbrt(q))) == tanh(q)", "asinh(acosh(atanh(asin(acos(atan(w))))))",
        "cos(tan(log10(sinh(cosh(p)))))", "pow(x, y) <= mul(add(x, 1), div(y, 2))",
        "floor(x) * y + mod(x, -y) - round(ceil(y) / trunc(x))",
    };
    // Each text is written as is, with no trailing newline.
    for (const char* t : texts) std::ofstream(out / "parser" / ("text-" + std::to_string(n++))) << t;
    std::printf("seeds written to %s\n", out.c_str());
    return 0;
}
