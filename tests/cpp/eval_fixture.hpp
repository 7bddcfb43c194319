// Test doubles for evaluation: an equation type with the caching base, a stand-in for the
// interpreter lock, and a scripted JIT whose compilations finish when a test says so.
#pragma once

#include <pthread.h>

#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "doubles.hpp"
#include "rt/dispatch.hpp"
#include "jit/kernel_access.hpp"

namespace zel::test {

/// Stands in for the Python interpreter lock: tests hold it around every call, and the
/// equation's `Unlocked` guard releases it, as the module's guard releases the real one.
inline std::mutex& gil() {
    static std::mutex m;
    return m;
}

/// Releases of the stand-in lock on the calling thread.
inline int& releases() {
    thread_local int n = 0;
    return n;
}

/// Whether the calling thread holds the stand-in lock, as far as `Unlocked` knows.
inline bool& holding() {
    thread_local bool held = true;
    return held;
}

struct Unlocked {
    Unlocked() {
        ++releases();
        holding() = false;
        gil().unlock();
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;
    void relock() {
        gil().lock();
        holding() = true;
    }
};

struct TestEquation : rt::EquationState,
                      rt::detail::Caching<TestEquation, double, rt::detail::LastValue<double>> {
    using Unlocked = test::Unlocked;

    TestEquation(std::shared_ptr<rt::Builder> arena, std::vector<std::uint32_t> outputs, bool remember)
        : rt::EquationState(std::move(arena), std::move(outputs)), Caching(remember) {}

    jit::Compiler* compiler_override() { return compiler; }
    jit::Compiler* compiler = nullptr;

    /// Counts the calls dispatch makes between the blocks of a batch (without the stand-in
    /// lock); the call numbered `stop_at` (from 1; 0 never) stops the batch by throwing `Stopped`,
    /// or with `end_thread` ends the calling thread as CPython ends a daemon thread at exit.
    void between_blocks() {
        if (++between != stop_at) return;
        if (end_thread) pthread_exit(nullptr);
        throw Stopped{};
    }
    struct Stopped {};
    int between = 0;
    int stop_at = 0;
    bool end_thread = false;
};

/// A JIT whose compilations are promises the test fulfils, and whose adoption answers
/// `adopt_result`.
class FakeCompiler final : public jit::Compiler {
public:
    std::string host = "fake-host/1";
    std::deque<std::promise<jit::KernelResult>> compilations;
    std::vector<jit::Options> options;
    std::vector<rt::Plan> plans;
    jit::KernelResult adopt_result = std::unexpected(jit::Refusal{errc::jit_object, "unset"});
    int adopts = 0;
    std::vector<std::byte> adopted_code;
    std::string adopted_symbol;
    jit::KernelShape adopted_shape;

    std::string_view host_identity() const override { return host; }

    std::shared_future<jit::KernelResult> compile_async(std::shared_ptr<const rt::Graph<double>> plan,
                                                        jit::Options o) override {
        plans.push_back(std::move(plan));
        options.push_back(std::move(o));
        return compilations.emplace_back().get_future().share();
    }

    jit::KernelResult adopt(std::span<const std::byte> code, std::string_view symbol,
                            const rt::Graph<double>& plan) override {
        ++adopts;
        adopted_code.assign(code.begin(), code.end());
        adopted_symbol = symbol;
        adopted_shape = rt::shape(plan);
        return adopt_result;
    }

    std::size_t compiles() const { return compilations.size(); }
    void finish(std::size_t i, jit::KernelResult r) { compilations.at(i).set_value(std::move(r)); }
};

/// A kernel entry writing a recognisable function of the point: value root k at point p gets
/// 1000 (k + 1) + input 0; first-order roots get -(k + 1); second-order ones 0.5.
template <int Values, int First = 0, int Second = 0>
void marker_entry(const double* const* in, double* const* v, double* const* f, double* const* s,
                  std::uint64_t points) {
    for (std::uint64_t p = 0; p < points; ++p) {
        for (int k = 0; k < Values; ++k) v[k][p] = 1000.0 * (k + 1) + in[0][p];
        for (int k = 0; k < First; ++k) f[k][p] = -(k + 1.0);
        for (int k = 0; k < Second; ++k) s[k][p] = 0.5;
    }
}

inline jit::Kernel kernel_with(jit::KernelEntry entry) {
    jit::Kernel k;
    k.entry = entry;
    return k;
}

} // namespace zel::test
