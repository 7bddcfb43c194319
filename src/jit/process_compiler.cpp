// The process-wide JIT, made on first need and kept until exit.
//
// Bringing it up (loading the code generator and LLVM, compiling a first kernel) takes a tenth
// of a second or more. Evaluation never waits for that: `process_compiler_now` starts it on a
// thread of its own and answers null until it is done, so the interpreter keeps answering and a
// later access adopts or compiles. Only `process_compiler` (and `wait_for_kernel` through
// `wait_process_compiler`) waits.
//
// Exit. The bring-up thread is joined by the module at interpreter exit (before static objects
// go) and otherwise by a holder made before the thread starts. Fork. A child forked while the
// bring-up runs inherits no such thread, and the one-time initialisation it was inside may look
// taken for ever: the child never waits for it and has no compiler (a forked process does not
// compile anyway).
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "jit/process_compiler.hpp"
#include "rt/interpreter/scratch.hpp"
#include "rt/last_value.hpp"
#include "zel/kernel_scratch.hpp"

namespace zel::jit {

namespace {

std::atomic<std::uint64_t> requests{0};

enum class Stage : std::uint8_t { none, coming, up, forked };

struct BringUp {
    std::mutex lock;
    std::condition_variable done;
    std::atomic<Stage> stage{Stage::none};
    std::atomic<Compiler*> compiler{nullptr};
    std::thread thread;

    ~BringUp() { join(); }

    void join() {
        std::thread t;
        {
            std::lock_guard<std::mutex> held(lock);
            t.swap(thread);
        }
        if (t.joinable()) t.join();
    }
};

BringUp& bring_up() {
    static BringUp b;
    return b;
}

Compiler* create_once() {
    // One-time initialisation by the language runtime. The instance is constructed from what
    // create() returns, so its destructor is registered after the JIT's and LLVM's static
    // objects were made: at exit the compiler (and its workers) go before them.
    static const std::unique_ptr<Compiler> instance = [] {
        auto created = Compiler::create();
        return created ? std::move(*created) : std::unique_ptr<Compiler>();
    }();
    return instance.get();
}

void finish(BringUp& b, Compiler* c) {
    {
        std::lock_guard<std::mutex> held(b.lock);
        b.compiler.store(c, std::memory_order_release);
        b.stage.store(Stage::up, std::memory_order_release);
    }
    b.done.notify_all();
}

/// Makes the calling thread's thread-local objects that evaluation uses. The bring-up's dlopen of
/// LLVM holds the dynamic loader's lock for as long as it loads (a tenth of a second and more),
/// and a thread's first use of a thread-local object with a destructor registers that destructor
/// under the same lock: the thread that starts the bring-up, which is about to evaluate, would
/// wait for LLVM without asking for it.
void make_thread_locals() {
    (void)rt::detail::scratch();      // the interpreter's scratch
    (void)rt::detail::eval_counts();  // evaluation's counts
    (void)kernel_scratch(0);          // kernels' scratch (libzel.so.1), never allocating
}

void after_fork_in_child() {
    BringUp& b = bring_up();
    // The parent's thread does not exist here; its handle is never joined.
    if (b.stage.load() == Stage::coming) {
        new std::thread(std::move(b.thread));
        b.stage.store(Stage::forked);
    }
}

} // namespace

Compiler* process_compiler() {
    requests.fetch_add(1, std::memory_order_relaxed);
    BringUp& b = bring_up();
    if (b.stage.load(std::memory_order_acquire) == Stage::forked) return nullptr;
    Compiler* c = create_once();
    if (b.stage.load(std::memory_order_acquire) != Stage::up) finish(b, c);
    return c;
}

Compiler* process_compiler_now() {
    requests.fetch_add(1, std::memory_order_relaxed);
    BringUp& b = bring_up();
    switch (b.stage.load(std::memory_order_acquire)) {
    case Stage::up: return b.compiler.load(std::memory_order_acquire);
    case Stage::coming:
    case Stage::forked: return nullptr;
    case Stage::none: break;
    }
    std::lock_guard<std::mutex> held(b.lock);
    if (b.stage.load() != Stage::none) return b.compiler.load();
    static std::once_flag fork_handler;
    std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, after_fork_in_child); });
    make_thread_locals();
    b.stage.store(Stage::coming, std::memory_order_release);
    b.thread = std::thread([&b] { finish(b, create_once()); });
    return nullptr;
}

bool process_compiler_asked() noexcept { return bring_up().stage.load(std::memory_order_acquire) != Stage::none; }

bool process_compiler_coming() noexcept { return bring_up().stage.load(std::memory_order_acquire) == Stage::coming; }

bool wait_process_compiler(std::chrono::milliseconds slice) {
    BringUp& b = bring_up();
    std::unique_lock<std::mutex> held(b.lock);
    return b.done.wait_for(held, slice, [&b] { return b.stage.load() != Stage::coming; });
}

void join_process_compiler_bring_up() { bring_up().join(); }

std::uint64_t detail::compiler_requests() noexcept { return requests.load(std::memory_order_relaxed); }

} // namespace zel::jit
