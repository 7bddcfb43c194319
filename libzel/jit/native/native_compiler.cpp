// The compiler libzel.so.1 hands out: the host brought up once, compilations run in submission
// order on the process's worker pool (worker_pool.hpp), at most four at a time so that they never
// take the pool over, and the factory libzel.so.1 finds by name after loading this object. Nothing
// here blocks a caller: compile_async queues and returns.
//
// Shutdown. Destroying the compiler cancels the compilations that have not started (their
// futures hold a jit_module refusal), lets running ones finish, and waits for its tasks on the
// pool. At exit, static objects go in the reverse order of their construction, and compilations
// must be stopped before LLVM's are: creation compiles a first kernel (so LLVM's lazily made
// statics exist), makes the pool's exit step, and only then arms a guard that stops every live
// compiler, whatever order the owners of compilers are destroyed in. The guard thus runs before
// LLVM's statics go and before the pool's exit step, which would otherwise see a running task that
// goes on taking queued compilations. The process-wide compiler itself is made after all of this,
// so it goes first.
//
// Fork. Handlers take every lock of the JIT before a fork (and the pool's after them), so the
// child inherits consistent queues and linker; in the child, every compilation it inherited is
// answered with a refusal and nothing new compiles (the pool's tasks of the parent do not run
// there, and LLVM may have been copied in the middle of a compilation), so nothing in the child
// ever waits for the parent's threads.
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "native.hpp"
#include "zel/worker_pool.hpp"

namespace zel::jit::native {

namespace {

struct Job {
    std::shared_ptr<const rt::Graph<double>> plan;
    Options options;
    std::promise<KernelResult> result;
};

class NativeCompiler;

/// Every compiler of the process, for the exit guard. Never destroyed: a compiler may be
/// destroyed after static destruction has begun.
struct Registry {
    std::mutex lock;
    std::set<NativeCompiler*> live;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

/// Stops every live compiler's workers when destroyed at exit.
struct ExitGuard {
    ~ExitGuard();
};

void arm_exit_guard() { static ExitGuard guard; }

class NativeCompiler final : public Compiler {
public:
    NativeCompiler(Host host, std::shared_ptr<Linker> linker)
        : host_(std::move(host)), linker_(std::move(linker)),
          drains_(std::max(1u, std::min(4u, std::thread::hardware_concurrency()))), draining_(drains_.size()) {
        std::lock_guard<std::mutex> g(registry().lock);
        registry().live.insert(this);
    }

    ~NativeCompiler() override {
        {
            std::lock_guard<std::mutex> g(registry().lock);
            registry().live.erase(this);
        }
        stop();
    }

    std::string_view host_identity() const override { return host_.identity(); }

    std::shared_future<KernelResult> compile_async(std::shared_ptr<const rt::Graph<double>> plan,
                                                   Options options) override {
        Job job{std::move(plan), std::move(options), {}};
        std::shared_future<KernelResult> future = job.result.get_future().share();
        std::unique_lock<std::mutex> g(lock_);
        if (stopping_) {
            g.unlock();
            job.result.set_value(cancelled());
            return future;
        }
        queue_.push_back(std::move(job));
        // A new task on the pool only when the running ones cannot take every queued job, up to
        // the share. A slot's last task has ended its loop and is only returning: replacing it
        // waits for little.
        if (queue_.size() > idle_slots())
            for (std::size_t slot = 0; slot < drains_.size(); ++slot)
                if (!draining_[slot]) {
                    // Marked once queued (making a task may throw); it cannot end before, as it
                    // needs the lock.
                    drains_[slot] = pool::run_beside([this, slot] { drain(slot); });
                    draining_[slot] = true;
                    break;
                }
        return future;
    }

    KernelResult adopt(std::span<const std::byte> code, std::string_view symbol,
                       const rt::Graph<double>& plan) override {
        // Object code from a file runs as this process: it is linked only when its tag shows it
        // was retained by this user's zel on this host for this plan and symbol.
        return adopt_sealed(code, symbol, plan, host_, *linker_, /*retain=*/true);
    }

    /// Cancels what has not started, waits for what runs, and for every task on the pool (taking
    /// back those that have not started). Idempotent.
    void stop() {
        std::deque<Job> cancelled_jobs;
        std::vector<pool::Beside> drains;
        {
            std::lock_guard<std::mutex> g(lock_);
            stopping_ = true;
            cancelled_jobs.swap(queue_);
            drains.swap(drains_);
        }
        for (Job& j : cancelled_jobs) j.result.set_value(cancelled());
        drains.clear();
    }

    // Fork: the parent keeps compiling; the child's pool runs none of the parent's tasks, so its
    // compiler answers every compilation of the parent it can see with a refusal and compiles
    // nothing itself (LLVM's state may have been copied mid-compilation). Kernels linked before
    // the fork keep running in both.
    void before_fork() { lock_.lock(); }
    void after_fork_in_parent() { lock_.unlock(); }
    void after_fork_in_child() {
        stopping_ = true;
        for (Job& j : queue_) j.result.set_value(forked());
        queue_.clear();
        for (std::promise<KernelResult>* p : running_) p->set_value(forked());
        running_.clear();
        // The linker is never torn down here: its session belongs to the parent's threads' history.
        new std::shared_ptr<Linker>(linker_);
        lock_.unlock();
    }

private:
    Host host_;
    std::shared_ptr<Linker> linker_;
    std::mutex lock_;
    std::deque<Job> queue_;
    std::vector<pool::Beside> drains_;  ///< a task on the pool per slot, the share's size
    std::vector<bool> draining_;        ///< whether the slot's task still takes jobs
    std::set<std::promise<KernelResult>*> running_;  ///< results of the jobs being compiled
    std::size_t compiling_ = 0;
    bool stopping_ = false;

    static KernelResult forked() {
        return std::unexpected(Refusal{errc::jit_module, "a forked process does not compile"});
    }

    static KernelResult cancelled() {
        return std::unexpected(Refusal{errc::jit_module, "the compiler was shut down before this compilation started"});
    }

    /// Tasks that take jobs and are not compiling one now. Called with the lock held.
    std::size_t idle_slots() const {
        return static_cast<std::size_t>(std::count(draining_.begin(), draining_.end(), true)) - compiling_;
    }

    /// The task of `slot`: compiles queued jobs in order until none is left or the compiler stops.
    void drain(std::size_t slot) {
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            if (stopping_ || queue_.empty()) {
                draining_[slot] = false;
                return;
            }
            Job job = std::move(queue_.front());
            queue_.pop_front();
            running_.insert(&job.result);
            ++compiling_;
            g.unlock();
            KernelResult result;
            std::exception_ptr thrown;
            try {
                result = cached_kernel(*job.plan, job.options, host_, *linker_);
            } catch (...) {
                thrown = std::current_exception();
            }
            job.plan.reset();
            // Answered under the lock, so a fork never copies a half-answered future.
            g.lock();
            --compiling_;
            running_.erase(&job.result);
            if (thrown)
                job.result.set_exception(thrown);
            else
                job.result.set_value(std::move(result));
        }
    }
};

ExitGuard::~ExitGuard() {
    // Runs at exit before LLVM's static objects are destroyed (it was constructed after them):
    // no compilation may still be inside LLVM then.
    std::lock_guard<std::mutex> g(registry().lock);
    for (NativeCompiler* c : registry().live) c->stop();
}

void before_fork() {
    registry().lock.lock();
    for (NativeCompiler* c : registry().live) c->before_fork();
    linking_lock().lock();
}

void after_fork_in_parent() {
    linking_lock().unlock();
    for (NativeCompiler* c : registry().live) c->after_fork_in_parent();
    registry().lock.unlock();
}

void after_fork_in_child() {
    linking_lock().unlock();
    for (NativeCompiler* c : registry().live) c->after_fork_in_child();
    registry().lock.unlock();
}

/// A first kernel, sin over a few points at the host's lane width, compiled and run before the
/// compiler is handed out: a host whose code does not compute what it should is not served,
/// and the static objects LLVM makes on first use along the way exist before the exit guard.
std::expected<void, Refusal> warm_up(const Host& host, Linker& linker) {
    rt::Graph<double> plan;
    plan.nodes = {rt::PlanNode{.op = rt::Op::var}, rt::PlanNode{.op = rt::Op::sin}};
    const std::pair<std::uint64_t, std::uint64_t> edges[] = {{1, 0}};
    const std::uint32_t positions[] = {0};
    plan.edges = rt::EdgeGraph(boost::edges_are_sorted, std::begin(edges), std::end(edges), std::begin(positions), 2);
    plan.roots = {1};
    plan.value_count = 1;
    plan.names = {"x"};
    plan.steps = {rt::Step{0}, rt::Step{1}};
    Options options;
    options.points = 16;
    options.retain_object = false;
    auto kernel = build_kernel(plan, options, host, linker);
    if (!kernel) return std::unexpected(std::move(kernel.error()));
    double x[11], y[11];
    for (int i = 0; i < 11; ++i) x[i] = 0.25 * i - 1.0;
    const double* in[] = {x};
    double* values[] = {y};
    kernel->entry(in, values, nullptr, nullptr, 11);
    // Through a pointer the compiler cannot see through: a sine of a known constant could be
    // folded at build time, correctly rounded, where the C library's may differ in the last bit.
    double (*volatile sine)(double) = &::sin;
    for (int i = 0; i < 11; ++i)
        if (y[i] != sine(x[i]))
            return std::unexpected(Refusal{errc::jit_target, "the first kernel on this host computed a wrong value"});
    return {};
}

} // namespace

} // namespace zel::jit::native

/// The factory libzel.so.1 looks up after loading this object. (The only other exported symbol,
/// zel_jit_part_weight in split.cpp, is the tests' knob for the size of a plan's parts.)
extern "C" __attribute__((visibility("default"))) void
zel_jit_create(std::expected<std::unique_ptr<zel::jit::Compiler>, zel::jit::Refusal>* out) {
    using namespace zel::jit;
    using namespace zel::jit::native;
    try {
        auto host = Host::bring_up();
        if (!host) {
            *out = std::unexpected(std::move(host.error()));
            return;
        }
        auto linker = Linker::create(*host);
        if (!linker) {
            *out = std::unexpected(std::move(linker.error()));
            return;
        }
        if (auto ready = warm_up(*host, **linker); !ready) {
            *out = std::unexpected(std::move(ready.error()));
            return;
        }
        // For adoption without this library: the identity retained code is tagged for, by the
        // processor it was found on.
        remember_host_identity(host->identity());
        // libcrypto (object seals, cache keys) is set up now, before the exit guard, and asked
        // not to tear itself down at exit: a compilation still running then seals its object.
        if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
            *out = std::unexpected(Refusal{zel::errc::jit_target, "the C library of cryptography cannot start"});
            return;
        }
        zel::pool::prepare();  // the pool's exit step, before the guard: it goes after it
        arm_exit_guard();  // after LLVM's static objects, so destroyed before them
        static std::once_flag fork_handlers;
        std::call_once(fork_handlers, [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
        *out = std::make_unique<NativeCompiler>(std::move(*host), std::move(*linker));
    } catch (const std::exception& e) {
        *out = std::unexpected(Refusal{zel::errc::jit_target, e.what()});
    }
}
