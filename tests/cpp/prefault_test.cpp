// Faulting in pages beside the writer: the writer's bytes, and bytes already there, all survive,
// and the pages do arrive without being written, in a forked child too.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "zel/big_memory.hpp"
#include "zel/prefault.hpp"
#include "zel/worker_pool.hpp"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace zel::rt {
namespace {

/// A fresh mapping of `bytes`, given back when it goes.
struct Fresh {
    explicit Fresh(std::size_t bytes) : bytes(bytes), data(map_huge_pages(bytes)) {}
    ~Fresh() { unmap_huge_pages(data, bytes); }
    std::span<std::uint64_t> words() const { return {static_cast<std::uint64_t*>(data), bytes / 8}; }
    std::size_t bytes;
    void* data;
};

/// How many of the mapping's pages are resident.
std::size_t resident_pages(const Fresh& f) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in((f.bytes + page - 1) / page);
    if (::mincore(f.data, f.bytes, in.data()) != 0) return 0;
    std::size_t n = 0;
    for (const unsigned char c : in) n += c & 1;
    return n;
}

TEST(Prefault, BytesWrittenMeanwhileAndBytesAlreadyThereAllSurvive) {
    const Fresh f(prefault_bytes + prefault_bytes / 2);
    const std::span<std::uint64_t> w = f.words();
    const std::size_t half = w.size() / 2;
    for (std::size_t i = 0; i < half; ++i) w[i] = i * 0x9E3779B97F4A7C15ull;  // there before it starts
    {
        const Prefault ahead(w.data(), f.bytes);
        for (std::size_t i = half; i < w.size(); ++i) w[i] = ~i;  // written while it runs
    }
    for (std::size_t i = 0; i < w.size(); ++i)
        if (w[i] != (i < half ? i * 0x9E3779B97F4A7C15ull : ~i)) FAIL() << "word " << i;
}

/// Whether this kernel can fault pages in unwritten.
bool populates() {
    const Fresh f(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
    return ::madvise(f.data, f.bytes, MADV_POPULATE_WRITE) == 0;
}

/// Whether a prefault of a fresh mapping brings in every page, each still holding zeros. The
/// task runs on its own: it is waited for (generously; it takes a fraction of a second).
::testing::AssertionResult faults_in_every_page() {
    const Fresh f(prefault_bytes);
    const std::size_t total = f.bytes / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const Prefault ahead(f.data, f.bytes);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (resident_pages(f) < total && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (resident_pages(f) != total)
        return ::testing::AssertionFailure() << resident_pages(f) << " of " << total << " pages resident";
    for (const std::uint64_t word : f.words())
        if (word != 0) return ::testing::AssertionFailure() << "a page arrived with something in it";
    return ::testing::AssertionSuccess();
}

TEST(Prefault, FaultsInPagesNobodyWrites) {
    if (!populates()) GTEST_SKIP() << "this kernel cannot fault pages in unwritten";
    EXPECT_TRUE(faults_in_every_page());
}

// The child of a fork inherits no worker of the pool, and a prefault there still has one: the
// pool starts afresh, whatever the parent's workers were doing at the fork.
TEST(Prefault, FaultsInPagesInAForkedChild) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not start threads in the child of a process with threads";
#endif
    if (!populates()) GTEST_SKIP() << "this kernel cannot fault pages in unwritten";
    ASSERT_TRUE(faults_in_every_page());  // the parent's pool has a worker
    std::atomic<bool> release{false};
    pool::Beside busy = pool::run_beside([&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    const pid_t child = ::fork();
    if (child == 0) ::_exit(faults_in_every_page() ? 0 : 1);
    int status = -1;
    if (child > 0) ::waitpid(child, &status, 0);
    release = true;
    EXPECT_TRUE(child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
} // namespace zel::rt
