// Faulting in a buffer's pages on a worker of the pool beside the thread that fills it.
#include "zel/prefault.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "zel/worker_pool.hpp"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it, and nothing is done
#endif

namespace zel::rt {

namespace {

/// Pages faulted in by one call: a few huge pages, so that stopping waits for little.
constexpr std::size_t prefault_step = std::size_t{4} << 20;

} // namespace

struct Prefault::Worker {
    std::atomic<bool> stop{false};
    pool::Beside task;  // last: goes first, while `stop` is still there
};

Prefault::Prefault(void* data, std::size_t bytes) noexcept {
    if (bytes < prefault_bytes) return;
    // Whole pages only: the pages at either end may hold other memory, and are the owner's to
    // fault as it writes them.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + bytes) & ~(page - 1);
    if (last <= first) return;
    try {
        auto w = std::make_unique<Worker>();
        w->task = pool::run_beside([first, last, stop = &w->stop] {
            for (std::uintptr_t at = first; at < last && !stop->load(std::memory_order_relaxed);) {
                const std::size_t n = std::min<std::uintptr_t>(prefault_step, last - at);
                // Refused (an old kernel, no memory to be had): the owner's writes fault the
                // rest as they would have anyway, and report what there is to report.
                if (::madvise(reinterpret_cast<void*>(at), n, MADV_POPULATE_WRITE) != 0) return;
                at += n;
            }
        });
        worker_ = std::move(w);
    } catch (const std::exception&) {
        // No memory for the task: the owner faults its pages itself, as without us.
    }
}

Prefault::~Prefault() {
    // The task then goes with the worker: taken back if it has not started, else waited for.
    if (worker_) worker_->stop.store(true, std::memory_order_relaxed);
}

} // namespace zel::rt
