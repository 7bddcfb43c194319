// The process's one pool of worker threads, in libzel.so.1 so that the module's runtime and the
// JIT share it: hot batches run their blocks on it, prefaults and the archive digest run beside
// their owner on it, and the JIT's compilations run on it. No thread exists until the first task;
// importing the module starts none.
//
// Long tasks and hot batches. A compilation can take seconds, and a hot batch must never wait
// behind one. Two rules see to it:
//  1. The pool grows past busy workers: a task submitted while no worker is idle starts a new
//     worker, up to `worker_cap()` (twice the cores, plus a few), and a hot batch's helpers go to
//     the front of the queue. A hot batch therefore finds as many fresh helpers as it has cores
//     even while every compilation the JIT allows runs.
//  2. The JIT bounds its own share: it keeps at most four compilations running on the pool (fewer
//     on smaller hosts), so compilations alone never take the pool to its cap.
// Growing is cheap where it is needed, since a worker that exists is reused; bounding alone
// would leave a hot batch on fewer cores whenever compilations run.
//
// Never a deadlock. A task that has not started can always be cancelled, and its owner then does
// the work itself or goes without it: `parallel_blocks` lets the caller claim blocks like any
// helper and cancels the helpers that never started, so it never waits for a worker busy
// elsewhere, and `Beside::join` cancels a task still queued rather than waiting for it.
//
// Fork. A handler holds the pool's lock across fork(), so the child copies a consistent queue. The
// child inherits no worker: its queued tasks are cancelled, those running in the parent count as
// never having run there (their owners in the child do the work themselves or go without), and
// the first task in the child starts fresh workers.
//
// Exit. When static objects go at exit, the pool starts nothing more (new tasks are cancelled at
// once, `parallel_blocks` runs on the caller alone), cancels every queued task and waits for the
// running ones. Its state is never destroyed, so an idle worker touches nothing destroyed. Its
// exit step is made on first use; the JIT makes it before its own, so the JIT stops its
// compilations first, while LLVM's static objects still exist.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "zel/core_api.hpp"

namespace zel::pool {

namespace detail {

/// What the pool runs. Whoever submits a task owns it, and keeps it alive until `finish` (or
/// `cancel`) has said it is no longer the pool's. The fields past `run` are the pool's, read and
/// written under its lock.
struct Task {
    enum class State : std::uint8_t { idle, queued, running, ran, cancelled };
    virtual ~Task() = default;
    virtual void run() = 0;
    State state = State::idle;
    std::exception_ptr error;  ///< what `run` threw
};

/// Queues `task` (idle) for a worker; cancelled at once when the process is exiting. Throws only
/// when memory runs out, leaving the task idle.
ZEL_CORE_API void submit(Task& task);
/// Takes `task` back if it has not started; true when it will never run.
ZEL_CORE_API bool cancel(Task& task) noexcept;
/// Cancels `task` if it has not started, else waits until it has run. True when it ran (to its
/// end, or to an exception, left in `task.error`); false when it never did.
ZEL_CORE_API bool finish(Task& task) noexcept;

/// A type-erased reference to a callable of one block index, for the compiled part of
/// `parallel_blocks`.
struct BlockFn {
    void* context;
    void (*call)(void*, std::uint64_t);
    void operator()(std::uint64_t i) const { call(context, i); }
};

template <class F>
BlockFn block_fn(F& f) noexcept {
    return {const_cast<void*>(static_cast<const void*>(&f)), [](void* c, std::uint64_t i) { (*static_cast<F*>(c))(i); }};
}

ZEL_CORE_API void parallel_blocks(std::uint64_t blocks, unsigned width, BlockFn body, BlockFn checkpoint);

template <class F>
struct TaskOf final : Task {
    explicit TaskOf(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
};

} // namespace detail

/// Threads a parallel run uses at most: every core the process may use (1 to 64), the caller
/// among them.
ZEL_CORE_API unsigned parallel_width() noexcept;

/// The most workers the pool ever has at once.
ZEL_CORE_API unsigned worker_cap() noexcept;

/// Makes the pool's state and its exit step now, starting no thread: for the owner of static
/// objects whose own exit step must run before the pool's (the JIT's).
ZEL_CORE_API void prepare() noexcept;

/// One task run on a worker beside its owner, who holds this handle. Leaving it (destruction,
/// `join`) cancels the task if it has not started and otherwise waits for it, so whatever the task
/// refers to need only outlive the handle. Movable; used by one thread at a time.
class Beside {
public:
    Beside() noexcept = default;

    /// Runs `f()` on a worker as soon as one is free. `f` must be movable.
    template <class F>
    explicit Beside(F f) : task_(std::make_unique<detail::TaskOf<F>>(std::move(f))) {
        detail::submit(*task_);
    }

    Beside(Beside&&) noexcept = default;
    Beside& operator=(Beside&& other) noexcept {
        if (this != &other) {
            release();
            task_ = std::move(other.task_);
        }
        return *this;
    }
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;

    /// Cancels a task that has not started, waits for one that runs, and drops what it threw:
    /// an owner that does not join does not want the outcome.
    ~Beside() { release(); }

    /// Takes the task back if it has not started; true when it will never run (or there is none).
    bool cancel() noexcept { return !task_ || detail::cancel(*task_); }

    /// Cancels the task if it has not started, else waits for it: true when it ran, false when it
    /// never did (cancelled, the pool at exit, or running in the parent of a forked process), and
    /// the owner then does the work itself or goes without. Rethrows what the task threw.
    bool join() {
        if (!task_) return false;
        const std::unique_ptr<detail::Task> task = std::move(task_);
        if (!detail::finish(*task)) return false;
        if (task->error) std::rethrow_exception(task->error);
        return true;
    }

private:
    std::unique_ptr<detail::Task> task_;

    void release() noexcept {
        if (task_) detail::finish(*task_);
        task_.reset();
    }
};

/// Runs `f()` on a worker beside the caller (see `Beside`).
template <class F>
[[nodiscard]] Beside run_beside(F f) {
    return Beside(std::move(f));
}

/// Runs `body(i)` for every block i in [0, blocks) on the calling thread and at most
/// `width - 1` workers. Blocks are claimed one at a time from a shared counter, so a thread slowed
/// by other work runs fewer; the caller runs block 0 first and claims like the others after it,
/// calling `checkpoint(i)` after each of its own blocks i. It never waits for a worker busy elsewhere:
/// helpers that have not started when the blocks run out are cancelled, and a caller alone runs
/// every block. When `body` or `checkpoint` throws, on any thread, no thread claims another block,
/// the running blocks finish, and the first exception propagates from the call (later blocks stay
/// unrun); so it does when the calling thread is unwound.
template <class Body, class Checkpoint>
    requires std::invocable<Checkpoint&, std::uint64_t>
void parallel_blocks(std::uint64_t blocks, Body&& body, Checkpoint&& checkpoint, unsigned width = parallel_width()) {
    detail::parallel_blocks(blocks, width, detail::block_fn(body), detail::block_fn(checkpoint));
}

/// `parallel_blocks` without a checkpoint.
template <class Body>
void parallel_blocks(std::uint64_t blocks, Body&& body, unsigned width = parallel_width()) {
    const auto none = [](std::uint64_t) {};
    parallel_blocks(blocks, body, none, width);
}

} // namespace zel::pool
