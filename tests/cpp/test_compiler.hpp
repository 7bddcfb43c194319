// The JIT as the tests reach it: one compiler per test process, which must come up on every host
// the tests run on.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "zel/corelib.hpp"

namespace zel::test {

inline jit::Compiler& compiler() {
    static std::unique_ptr<jit::Compiler> c = [] {
        auto created = jit::Compiler::create();
        if (!created) ADD_FAILURE() << "Compiler::create refused: " << created.error().text;
        return created ? std::move(*created) : nullptr;
    }();
    if (!c) std::abort();
    return *c;
}

} // namespace zel::test
