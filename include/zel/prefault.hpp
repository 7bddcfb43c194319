// Faulting in a buffer's pages ahead of the work that fills it. On a virtual machine the first
// touch of a page costs the host's work as well as the guest's (about a millisecond per
// megabyte here, against a twentieth of that for a page touched before), and it is paid by the
// thread that writes the page, on top of that thread's own work. For a large buffer whose size
// is known before it is filled (an archive's nodes as they are decoded, a plan's steps, a
// program's instructions), a worker of the pool can take those faults in its place, a few
// megabytes ahead, while the owner computes.
#pragma once

#include <cstddef>
#include <memory>

#include "zel/core_api.hpp"

namespace zel::rt {

/// Below this, a buffer is not worth a task.
inline constexpr std::size_t prefault_bytes = std::size_t{64} << 20;

/// While it lives, a worker of the pool faults in the whole pages of [data, data + bytes),
/// front to back, as if written, without changing a byte: the owner may write the buffer
/// meanwhile, and pages it reaches first it simply faults itself. Does nothing for a buffer
/// below `prefault_bytes`, where the pool has no worker to spare before the owner is done, or on
/// a kernel without the means to fault pages in unwritten. The buffer must outlive it, and must
/// not move or shrink meanwhile (`assign_ahead` in zel/big_memory.hpp keeps both rules for a
/// vector).
class ZEL_CORE_API Prefault {
public:
    Prefault(void* data, std::size_t bytes) noexcept;
    Prefault(const Prefault&) = delete;
    Prefault& operator=(const Prefault&) = delete;
    /// Cancels the task if it has not started; otherwise stops it at the next few megabytes and
    /// waits for it.
    ~Prefault();

private:
    struct Worker;
    std::unique_ptr<Worker> worker_;
};

} // namespace zel::rt
