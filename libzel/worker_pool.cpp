// The worker pool: its queue, its workers, a parallel run's helpers, and the pool's steps at fork
// and at exit. The rules are in worker_pool.hpp's banner.
#include "zel/worker_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace zel::pool {

namespace {

using detail::Task;
using State = Task::State;

/// The pool's state, made on first use and never destroyed: a worker may wait on it after static
/// objects have begun to go.
struct Pool {
    std::mutex lock;
    std::condition_variable work;  ///< workers wait here for the queue
    std::condition_variable done;  ///< owners wait here for their task to run
    std::deque<Task*> queue;
    std::vector<Task*> running;    ///< for the fork handler: the tasks a worker holds
    unsigned workers = 0;          ///< started and never ended (workers are detached)
    unsigned idle = 0;             ///< of them, waiting for the queue
    bool exiting = false;          ///< static objects are going: nothing more starts
};

Pool& state();

void work(Pool& p) {
    std::unique_lock<std::mutex> g(p.lock);
    for (;;) {
        p.work.wait(g, [&] { return !p.queue.empty(); });
        --p.idle;
        Task* task = p.queue.front();
        p.queue.pop_front();
        task->state = State::running;
        p.running.push_back(task);
        g.unlock();
        std::exception_ptr thrown;
        try {
            task->run();
        } catch (...) {
            thrown = std::current_exception();
        }
        g.lock();
        // In the order the owner reads them: once `ran` shows, the task may be gone.
        std::erase(p.running, task);
        task->error = std::move(thrown);
        task->state = State::ran;
        ++p.idle;
        p.done.notify_all();
    }
}

/// Queues `tasks` (at the front when `front`) and starts a worker for each one no idle worker
/// can take, up to the cap; a worker that cannot be started is one fewer, and what it would have
/// taken waits for the others or is taken back by its owner. Called with the lock held.
void enqueue(Pool& p, Task* const* tasks, std::size_t n, bool front) {
    if (p.exiting) {
        for (std::size_t i = 0; i < n; ++i) tasks[i]->state = State::cancelled;
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (front)
            p.queue.push_front(tasks[i]);
        else
            p.queue.push_back(tasks[i]);
        tasks[i]->state = State::queued;  // once it is queued: a push may throw
        tasks[i]->error = nullptr;
    }
    while (p.queue.size() > p.idle && p.workers < worker_cap()) {
        try {
            std::thread([&p] { work(p); }).detach();
        } catch (const std::system_error&) {
            break;
        }
        ++p.workers;
        ++p.idle;  // counted idle from the start, so the loop above sees it
    }
    if (n == 1)
        p.work.notify_one();
    else
        p.work.notify_all();
}

/// Takes a queued task back. Called with the lock held.
bool take_back(Pool& p, Task& task) {
    if (task.state != State::queued) return false;
    std::erase(p.queue, &task);
    task.state = State::cancelled;
    return true;
}

// Fork: the lock is held across fork(), so the child sees no half-made change. The child has no
// worker: whatever was queued or running is cancelled there (an owner in the child then does the
// work itself or goes without; an owner on another thread does not exist there), and the
// condition variables are made anew, since the child's copies may count the parent's waiters.
void before_fork() { state().lock.lock(); }
void after_fork_in_parent() { state().lock.unlock(); }
void after_fork_in_child() {
    Pool& p = state();
    for (Task* task : p.queue) task->state = State::cancelled;
    for (Task* task : p.running) task->state = State::cancelled;
    p.queue.clear();
    p.running.clear();
    p.workers = p.idle = 0;
    new (&p.work) std::condition_variable;
    new (&p.done) std::condition_variable;
    p.lock.unlock();
}

/// At exit: nothing more starts, the queue is cancelled and the running tasks are waited for.
struct ExitStep {
    ~ExitStep() {
        Pool& p = state();
        std::unique_lock<std::mutex> g(p.lock);
        p.exiting = true;
        for (Task* task : p.queue) task->state = State::cancelled;
        p.queue.clear();
        p.done.notify_all();
        p.done.wait(g, [&] { return p.running.empty(); });
    }
};

Pool& state() {
    static Pool* const p = [] {
        auto* made = new Pool;
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
        return made;
    }();
    return *p;
}

/// The state, with its exit step made after it (so the step runs while the state is whole).
Pool& pool() {
    Pool& p = state();
    static ExitStep exit_step;
    return p;
}

/// A parallel run as its threads share it.
struct Run {
    std::uint64_t blocks;
    detail::BlockFn body;
    std::atomic<std::uint64_t> next{1};  // block 0 is the caller's
    std::atomic<bool> stop{false};

    /// The next unclaimed block, or `blocks` when none is left or the run was stopped.
    std::uint64_t claim() noexcept {
        if (stop.load(std::memory_order_relaxed)) return blocks;
        return std::min(next.fetch_add(1, std::memory_order_relaxed), blocks);
    }
};

struct Helper final : Task {
    Run* shared = nullptr;
    void run() override {
        try {
            for (std::uint64_t i = shared->claim(); i < shared->blocks; i = shared->claim()) shared->body(i);
        } catch (...) {
            shared->stop.store(true, std::memory_order_relaxed);
            throw;
        }
    }
};

} // namespace

unsigned parallel_width() noexcept {
    static const unsigned width = std::clamp(std::thread::hardware_concurrency(), 1u, 64u);
    return width;
}

unsigned worker_cap() noexcept { return 2 * parallel_width() + 8; }

void prepare() noexcept { (void)pool(); }

namespace detail {

void submit(Task& task) {
    Pool& p = pool();
    std::lock_guard<std::mutex> g(p.lock);
    Task* const one[] = {&task};
    enqueue(p, one, 1, false);
}

bool cancel(Task& task) noexcept {
    Pool& p = pool();
    std::lock_guard<std::mutex> g(p.lock);
    take_back(p, task);
    return task.state == State::cancelled || task.state == State::idle;
}

bool finish(Task& task) noexcept {
    Pool& p = pool();
    std::unique_lock<std::mutex> g(p.lock);
    if (take_back(p, task)) return false;
    p.done.wait(g, [&] { return task.state != State::running; });
    return task.state == State::ran;
}

void parallel_blocks(std::uint64_t blocks, unsigned width, BlockFn body, BlockFn checkpoint) {
    if (blocks == 0) return;
    Run run{blocks, body};
    const std::size_t helpers = std::min<std::uint64_t>(std::clamp(width, 1u, 64u) - 1, blocks - 1);
    // However the caller's part ends (all blocks claimed, an exception, or the forced unwind
    // that ends a thread), no block starts after it and the helpers that run are waited for
    // before the state they share goes; the ones that never started are taken back.
    struct Helpers {
        Run& run;
        std::size_t count;
        Helper team[63];
        Task* queued[63];
        ~Helpers() {
            run.stop.store(true, std::memory_order_relaxed);
            for (std::size_t i = 0; i < count; ++i) finish(team[i]);
        }
    } h{run, helpers, {}, {}};
    if (helpers > 0) {
        for (std::size_t i = 0; i < helpers; ++i) {
            h.team[i].shared = &run;
            h.queued[i] = &h.team[i];
        }
        Pool& p = pool();
        std::lock_guard<std::mutex> g(p.lock);
        enqueue(p, h.queued, helpers, true);
    }
    body(0);
    checkpoint(0);
    for (std::uint64_t i = run.claim(); i < blocks; i = run.claim()) {
        body(i);
        checkpoint(i);
    }
    run.stop.store(true, std::memory_order_relaxed);
    for (std::size_t i = 0; i < helpers; ++i)
        if (finish(h.team[i]) && h.team[i].error) std::rethrow_exception(h.team[i].error);
}

} // namespace detail

} // namespace zel::pool
