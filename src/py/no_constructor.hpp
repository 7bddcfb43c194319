// Classes without a constructor callable from Python (Equation, Call): their instances come only
// from zel's own functions, which make them together with their C++ object.
#pragma once

#include <pybind11/pybind11.h>

namespace zel::py {

/// Refuses `tp_new` of the bound class `cls` as its `__init__` refuses, with the binding layer's
/// message for a class without constructor: `__new__` called directly would otherwise make an
/// instance without its C++ object, which every member would then read.
void refuse_construction(pybind11::handle cls);

} // namespace zel::py
