// Object code that leaves the process: retained kernels are sealed with the user's key, adopted
// only when the seal verifies, and kept across processes by the disk cache.
//
// Whether a compilation ran or was served from the cache is seen through `time_passes`: a
// compiled kernel prints its stage timings, an adopted one has nothing to time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "rt/builder.hpp"
#include "hand_plan.hpp"
#include "test_compiler.hpp"
#include "zel/corelib.hpp"

namespace zel::test {
namespace {

namespace fs = std::filesystem;
using rt::Builder;
using rt::Graph;
using rt::Op;
using rt::hand::bits;
using rt::hand::plan_of;

jit::Options options(std::string cache_dir = {}) {
    jit::Options o;
    o.backend = jit::Backend::COMPILE;
    o.codegen.lanes.width_ = 4;
    o.cache_dir = std::move(cache_dir);
    o.time_passes = true;
    return o;
}

/// Compiles and reports whether the kernel was compiled here (it printed its stage timings).
struct Compiled {
    jit::KernelResult kernel;
    bool compiled = false;
};

Compiled compile(std::shared_ptr<const Graph<double>> plan, jit::Options o) {
    testing::internal::CaptureStderr();
    Compiled c{compiler().compile_async(std::move(plan), std::move(o)).get()};
    c.compiled = testing::internal::GetCapturedStderr().find("zel kernel stages") != std::string::npos;
    return c;
}

/// f(x) * y over a few points (f exp unless named): the kernel runs them and its values are
/// checked against libm.
struct Model {
    Builder arena;
    std::shared_ptr<const Graph<double>> plan;
    explicit Model(Op f = Op::exp) {
        const auto x = arena.symbol("x"), y = arena.symbol("y");
        plan = std::make_shared<const Graph<double>>(plan_of(arena, {arena.make(Op::mul, arena.make(f, x), y)}));
    }
    void expect_runs(const jit::Kernel& k) const {
        double x[5] = {-1, 0, 0.5, 2, 3}, y[5] = {2, 3, 4, 5, 6}, out[5] = {};
        const double* in[] = {x, y};
        double* values[] = {out};
        k.entry(in, values, nullptr, nullptr, 5);
        for (int p = 0; p < 5; ++p) EXPECT_EQ(bits(out[p]), bits(std::exp(x[p]) * y[p])) << p;
    }
};

/// A scratch directory under the build directory, and a key file inside it for the test.
struct Scratch {
    fs::path dir;
    explicit Scratch(const std::string& name) {
        dir = fs::path(ZEL_TEST_KEY_FILE).parent_path() / ("sealed-" + name + "-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all);  // a cache directory others may not write
    }
    ~Scratch() { fs::remove_all(dir); }
};

/// Runs `f` on a thread of its own. Should it block on the FIFO `fifo` (a regression), a writer
/// opens and closes the FIFO after a minute, and again every second, until `f` returns: the test
/// then fails instead of hanging.
template <class F>
auto released_from(const fs::path& fifo, F&& f) {
    auto done = std::async(std::launch::async, std::forward<F>(f));
    if (done.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        ADD_FAILURE() << "blocked on " << fifo;
        do {
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        } while (done.wait_for(std::chrono::seconds(1)) != std::future_status::ready);
    }
    return done.get();
}

/// The one entry in `dir`.
fs::path only_entry(const fs::path& dir) {
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e.path());
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? fs::path() : entries[0];
}

/// Bytes read by this process so far, every thread's read calls counted.
std::uint64_t bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string field;
    std::uint64_t value = 0;
    while (io >> field >> value)
        if (field == "rchar:") return value;
    return 0;
}

/// Runs a block with ZEL_KEY_FILE pointing at `path`, restoring it after.
template <class F>
void with_key_file(const std::string& path, F&& f) {
    const std::string before = std::getenv("ZEL_KEY_FILE") ? std::getenv("ZEL_KEY_FILE") : "";
    ::setenv("ZEL_KEY_FILE", path.c_str(), 1);
    f();
    ::setenv("ZEL_KEY_FILE", before.c_str(), 1);
}

std::vector<std::byte> read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::vector<std::byte>(reinterpret_cast<std::byte*>(bytes.data()),
                                  reinterpret_cast<std::byte*>(bytes.data()) + bytes.size());
}

TEST(SealedKernel, AdoptsItsOwnCodeAndRefusesEveryAlteration) {
    Model m;
    const auto retained = compile(m.plan, options());
    ASSERT_TRUE(retained.kernel) << retained.kernel.error().text;
    const std::vector<std::byte>& code = retained.kernel->object;
    const auto adopted = compiler().adopt(code, "zel_kernel", *m.plan);
    ASSERT_TRUE(adopted) << adopted.error().text;
    m.expect_runs(*adopted);
    EXPECT_EQ(adopted->object, code) << "an adopted kernel retains its sealed code, to be saved again";

    // Plans of the same shape that compute something else, and one with another input.
    const Model cosine(Op::cos), sine(Op::sin);
    Builder other;
    const auto ox = other.symbol("x"), oy = other.symbol("y");
    other.symbol("z");
    const Graph<double> three_inputs = plan_of(other, {other.make(Op::mul, other.make(Op::exp, ox), oy)});

    struct Case {
        const char* what;
        std::vector<std::byte> code;
        std::string symbol = "zel_kernel";
        const Graph<double>* plan;
    };
    auto flipped = [&](std::size_t at) {
        std::vector<std::byte> c = code;
        c[at] ^= std::byte{0x01};
        return c;
    };
    const std::size_t trailer = 40;
    const Graph<double>* own = m.plan.get();
    std::vector<Case> cases{
        {"a bit of the object", flipped(code.size() / 3), "zel_kernel", own},
        {"a bit of the tag", flipped(code.size() - trailer + 5), "zel_kernel", own},
        {"the trailer's mark", flipped(code.size() - 1), "zel_kernel", own},
        {"truncated", std::vector<std::byte>(code.begin(), code.end() - 1), "zel_kernel", own},
        {"the object alone", std::vector<std::byte>(code.begin(), code.end() - trailer), "zel_kernel", own},
        {"empty", {}, "zel_kernel", own},
        {"another symbol", code, "zel_kernel2", own},
        {"a plan of the same shape with cos", code, "zel_kernel", cosine.plan.get()},
        {"a plan of the same shape with sin", code, "zel_kernel", sine.plan.get()},
        {"a plan with another input", code, "zel_kernel", &three_inputs},
    };
    ASSERT_EQ(rt::shape(*cosine.plan), rt::shape(*m.plan));
    for (const Case& c : cases) {
        const auto r = compiler().adopt(c.code, c.symbol, *c.plan);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().code, errc::jit_object) << c.what;
    }
}

TEST(SealedKernel, KeysAreMadeOnFirstNeedAndForeignOrLooseKeysRefused) {
    Model m;
    const auto mine = compile(m.plan, options());
    ASSERT_TRUE(mine.kernel);
    Scratch s("keys");
    const fs::path other = s.dir / "deeper" / "other.key";
    with_key_file(other.string(), [&] {
        // Another user's key (made here, with its directories, private to the user).
        const auto foreign = compiler().adopt(mine.kernel->object, "zel_kernel", *m.plan);
        ASSERT_FALSE(foreign);
        EXPECT_EQ(foreign.error().code, errc::jit_object);
        struct stat st {};
        ASSERT_EQ(::stat(other.c_str(), &st), 0) << "the key is made on first need";
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 32);
        // Code sealed under this key is adopted under it, and only under it.
        const auto theirs = compile(m.plan, options());
        ASSERT_TRUE(theirs.kernel);
        EXPECT_TRUE(compiler().adopt(theirs.kernel->object, "zel_kernel", *m.plan));
        // A key others may read is no secret: refused for adopting and for sealing alike.
        ::chmod(other.c_str(), 0644);
        const auto loose = compiler().adopt(theirs.kernel->object, "zel_kernel", *m.plan);
        ASSERT_FALSE(loose);
        EXPECT_NE(loose.error().text.find("0600"), std::string::npos) << loose.error().text;
        const auto unsealed = compile(m.plan, options());
        ASSERT_TRUE(unsealed.kernel) << "a kernel without a key still runs";
        EXPECT_TRUE(unsealed.kernel->object.empty()) << "but retains no code it cannot seal";
        m.expect_runs(*unsealed.kernel);
    });
    with_key_file("relative.key", [&] {
        EXPECT_FALSE(compiler().adopt(mine.kernel->object, "zel_kernel", *m.plan));
    });
    EXPECT_TRUE(compiler().adopt(mine.kernel->object, "zel_kernel", *m.plan));
}

TEST(SealedKernel, DiskCacheHitsMissesAndReplacesBadEntries) {
    Model m;
    Scratch s("cache");
    const std::string dir = s.dir.string();

    const auto first = compile(m.plan, options(dir));
    ASSERT_TRUE(first.kernel);
    EXPECT_TRUE(first.compiled);
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(s.dir)) entries.push_back(e.path());
    ASSERT_EQ(entries.size(), 1u) << "one entry, no temporary left behind";
    EXPECT_EQ(entries[0].extension(), ".kernel");

    const auto second = compile(m.plan, options(dir));
    ASSERT_TRUE(second.kernel);
    EXPECT_FALSE(second.compiled) << "served from the cache";
    m.expect_runs(*second.kernel);
    EXPECT_EQ(second.kernel->object, first.kernel->object);

    jit::Options bare = options(dir);
    bare.retain_object = false;
    const auto unretained = compile(m.plan, bare);
    EXPECT_FALSE(unretained.compiled);
    EXPECT_TRUE(unretained.kernel->object.empty()) << "a hit retains only what the options ask";

    // Other settings are another kernel, with an entry of its own.
    jit::Options wider = options(dir);
    wider.codegen.lanes.width_ = 8;
    EXPECT_TRUE(compile(m.plan, wider).compiled);
    EXPECT_EQ(std::distance(fs::directory_iterator(s.dir), fs::directory_iterator()), 2);

    // Truncated, flipped or foreign entries are misses, compiled and replaced.
    const std::vector<std::byte> good = read_all(entries[0]);
    auto damage = [&](std::vector<std::byte> bytes) {
        std::ofstream(entries[0], std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    std::vector<std::byte> flipped = good;
    flipped[good.size() / 2] ^= std::byte{0x10};
    std::vector<std::byte> other_key = good;
    other_key[20] ^= std::byte{0x01};  // inside the stored key
    for (const auto& bad : {std::vector<std::byte>(good.begin(), good.begin() + good.size() / 2), flipped, other_key,
                            std::vector<std::byte>{}}) {
        damage(bad);
        const auto again = compile(m.plan, options(dir));
        ASSERT_TRUE(again.kernel);
        EXPECT_TRUE(again.compiled);
        m.expect_runs(*again.kernel);
        EXPECT_EQ(read_all(entries[0]).size(), good.size()) << "replaced by a whole entry";
        EXPECT_FALSE(compile(m.plan, options(dir)).compiled) << "and hit again";
    }

    // A key of another user turns every entry into a miss.
    with_key_file((s.dir / "other.key").string(), [&] { EXPECT_TRUE(compile(m.plan, options(dir)).compiled); });

    // No directory, or one that cannot be written: no cache, never an error.
    for (const std::string& nowhere : {dir + "/missing/deeper", std::string("/proc/zel-cache")}) {
        const auto r = compile(m.plan, options(nowhere));
        ASSERT_TRUE(r.kernel) << nowhere;
        EXPECT_TRUE(r.compiled);
        m.expect_runs(*r.kernel);
    }
}

TEST(SealedKernel, AKeyFileThatIsAFifoIsRefusedWithoutWaiting) {
    Model m;
    const auto mine = compile(m.plan, options());
    ASSERT_TRUE(mine.kernel);
    Scratch s("fifo-key");
    const fs::path fifo = s.dir / "kernel.key";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    with_key_file(fifo.string(), [&] {
        const auto unsealed = released_from(fifo, [&] { return compile(m.plan, options()); });
        ASSERT_TRUE(unsealed.kernel) << "a kernel without a key still runs";
        EXPECT_TRUE(unsealed.kernel->object.empty());
        m.expect_runs(*unsealed.kernel);
        const auto refused = released_from(fifo, [&] {
            return compiler().adopt(mine.kernel->object, "zel_kernel", *m.plan);
        });
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, errc::jit_object);
        EXPECT_NE(refused.error().text.find("is not a regular file"), std::string::npos) << refused.error().text;
    });
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo) << "left as it is";
}

TEST(SealedKernel, DiskCacheNeitherWaitsOnAFifoNorReadsAFileNoEntryCouldBe) {
    Model m;
    Scratch s("entry-nodes");
    const std::string dir = s.dir.string();
    ASSERT_TRUE(compile(m.plan, options(dir)).compiled);
    const fs::path entry = only_entry(s.dir);

    // A FIFO at the entry's name: a miss, compiled, and replaced by a whole entry.
    fs::remove(entry);
    ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
    const auto past_fifo = released_from(entry, [&] { return compile(m.plan, options(dir)); });
    ASSERT_TRUE(past_fifo.kernel);
    EXPECT_TRUE(past_fifo.compiled);
    m.expect_runs(*past_fifo.kernel);
    EXPECT_EQ(fs::status(entry).type(), fs::file_type::regular);
    EXPECT_FALSE(compile(m.plan, options(dir)).compiled) << "and hit again";

    // A file of a gibibyte (sparse) at the entry's name: far larger than any entry of this plan,
    // so it is never read, compiled past and replaced.
    constexpr std::uint64_t huge = std::uint64_t{1} << 30;
    fs::resize_file(entry, huge);
    const std::uint64_t before = bytes_read();
    const auto past_huge = compile(m.plan, options(dir));
    EXPECT_LT(bytes_read() - before, huge / 64) << "the file was read";
    ASSERT_TRUE(past_huge.kernel);
    EXPECT_TRUE(past_huge.compiled);
    m.expect_runs(*past_huge.kernel);
    EXPECT_LT(fs::file_size(entry), huge);
    EXPECT_FALSE(compile(m.plan, options(dir)).compiled);
}

TEST(SealedKernel, DiskCacheKeepsOutOfDirectoriesOthersMayWrite) {
    Model m;
    Scratch s("modes");
    const uid_t me = ::geteuid();
    struct Row {
        mode_t mode;
        uid_t owner;
        jit::CacheDirRefusal refusal;
    };
    std::vector<Row> rows{
        {0700, me, jit::CacheDirRefusal::none},
        {0755, me, jit::CacheDirRefusal::none},
        {0777, me, jit::CacheDirRefusal::writable_by_others},
        {0770, me, jit::CacheDirRefusal::writable_by_others},
        {0702, me, jit::CacheDirRefusal::writable_by_others},
        {01777, me, jit::CacheDirRefusal::writable_by_others},
    };
    if (me == 0) rows.push_back({0700, 65534, jit::CacheDirRefusal::owned_by_another_user});
    int round = 0;
    for (const Row& r : rows) {
        const fs::path dir = s.dir / std::to_string(++round);
        fs::create_directory(dir);
        ASSERT_EQ(::chown(dir.c_str(), r.owner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(::chmod(dir.c_str(), r.mode), 0);
        const std::string what = std::to_string(r.owner) + " " + std::to_string(r.mode);
        EXPECT_EQ(jit::cache_dir_refusal(dir.string()), r.refusal) << what;
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_EQ(jit::cache_dir_refusal(fd), r.refusal) << what;
        ::close(fd);
        // Refused: compiled every time, nothing stored. Used: the second compilation is a hit.
        const bool used = r.refusal == jit::CacheDirRefusal::none;
        for (int time = 0; time < 2; ++time) {
            const auto c = compile(m.plan, options(dir.string()));
            ASSERT_TRUE(c.kernel) << what;
            EXPECT_EQ(c.compiled, !used || time == 0) << what;
            m.expect_runs(*c.kernel);
        }
        EXPECT_EQ(fs::is_empty(dir), !used) << what;
    }
    EXPECT_EQ(jit::cache_dir_refusal((s.dir / "missing").string()), jit::CacheDirRefusal::none);
    EXPECT_EQ(jit::describe(jit::CacheDirRefusal::writable_by_others), "writable by others than its owner");
    EXPECT_EQ(jit::describe(jit::CacheDirRefusal::owned_by_another_user), "owned by another user");
}

} // namespace
} // namespace zel::test
