// The last-value store's out-of-line pieces: point copies and bitwise comparison, keys, and
// moving stored results to and from the caller's columns.
#include <algorithm>
#include <cstring>

#include "rt/interpreter/scratch.hpp"
#include "rt/last_value.hpp"

namespace zel::rt::detail {

// Thread-local, so each thread counts only the evaluations it ran itself.
EvalCounts& eval_counts() noexcept {
    thread_local EvalCounts counts;
    return counts;
}

// The copy lives in this thread's compare buffer and is overwritten by the next call on the same
// thread.
const double* copy_point(std::span<const double* const> inputs) {
    double* p = scratch().compare.reserve(inputs.size());
    for (std::size_t j = 0; j < inputs.size(); ++j) p[j] = inputs[j][0];
    return p;
}

// The list is reserved at n, so count never overruns it; e.g. stored {1, 2, 3} and point {1, 5, 3}
// give the list {1}.
std::span<const std::uint32_t> changed_inputs(const double* stored, const double* point, std::size_t n) {
    std::uint32_t* list = scratch().changed.reserve(n);
    std::size_t count = 0;
    for (std::size_t j = 0; j < n; ++j)
        if (std::memcmp(stored + j, point + j, sizeof(double)) != 0) list[count++] = static_cast<std::uint32_t>(j);
    return {list, count};
}

// Comparing sizes first keeps memcmp within both arrays; with no inputs, matching sizes are
// enough.
bool same_point(const CacheEntry& e, const double* point, std::size_t n) noexcept {
    // Bitwise: +0.0 and -0.0 are different points, a NaN equals a NaN of the same bits.
    return e.last_point.size() == n && (n == 0 || std::memcmp(e.last_point.data(), point, n * sizeof(double)) == 0);
}

// The plan is compared by address; the entry holds its plan, so that address cannot be reused by
// another plan.
bool key_matches(const CacheEntry& e, const CacheKey& key) noexcept {
    return e.key_plan.get() == key.plan && e.key_columns == key.columns && e.key_outputs == key.outputs &&
           e.key_tape == key.tape;
}

// A zero tape size leaves last_tape empty, which evaluate reads as the kernel path.
void rekey(CacheEntry& e, const CacheKey& key, const Plan& plan) {
    e.valid = false;
    e.last_point.resize(key.columns);
    e.last_outputs.resize(key.outputs);
    e.last_tape.resize(key.tape);
    e.key_columns = key.columns;
    e.key_outputs = key.outputs;
    e.key_tape = key.tape;
    e.key_plan = plan;
}

void clear(CacheEntry& e) noexcept {
    e.valid = false;
    e.key_columns = e.key_outputs = e.key_tape = 0;
    e.key_plan.reset();
}

// Root k's value is taken from tape slot roots[k].
void collect_roots(const Graph<double>& plan, const double* tape, double* outputs) noexcept {
    for (std::size_t k = 0; k < plan.roots.size(); ++k) outputs[k] = tape[plan.roots[k]];
}

// Stored values must number the total of all three groups' columns, in that group order.
void copy_out(const double* stored, const OutputColumns& out) noexcept {
    for (std::span<double* const> group : {out.values, out.first, out.second})
        for (double* column : group) *column = *stored++;
}

// The inverse of copy_out, in the same order.
void gather_out(const OutputColumns& out, double* stored) noexcept {
    for (std::span<double* const> group : {out.values, out.first, out.second})
        for (double* column : group) *stored++ = *column;
}

} // namespace zel::rt::detail
