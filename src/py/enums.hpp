// The zel enumerations as seen from Python: one IntEnum caster per native type.
// Every translation unit that binds one of these types includes this header.
#pragma once

#include "py/int_enum.hpp"
#include "zel/errc.hpp"
#include "zel/options.hpp"
#include "rt/want.hpp"

ZEL_INT_ENUM_CASTER(zel::errc, "errc")
ZEL_INT_ENUM_CASTER(zel::jit::Backend, "Backend")
ZEL_INT_ENUM_CASTER(zel::jit::VecLib, "VecLib")
ZEL_INT_ENUM_CASTER(zel::jit::Level, "Level")
ZEL_INT_ENUM_CASTER(zel::rt::Want, "Want")
