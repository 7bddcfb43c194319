// A program's constant pool on a tape: in the pool's own slots, or in the slots an in-place
// program names for them.
#include "rt/interpreter/program.hpp"

#include <algorithm>

namespace zel::rt {

void place_constants(const Program& program, double* tape) noexcept {
    if (program.constant_slots.empty()) {
        std::copy(program.constants.begin(), program.constants.end(), tape);
        return;
    }
    for (std::size_t k = 0; k < program.constants.size(); ++k) tape[program.constant_slots[k]] = program.constants[k];
}

} // namespace zel::rt
