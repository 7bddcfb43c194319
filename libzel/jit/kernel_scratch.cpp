// Scratch memory of compiled kernels: the values that cross from one function of a split kernel
// to the next, and the padded lanes of a batch's last, partial pass. One block per thread, grown
// on demand and reused for the life of the thread, so a kernel call allocates only when it needs
// more than any call on its thread before. Kernels do not call one another, so a thread never
// needs two blocks at once.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "zel/kernel_scratch.hpp"

namespace zel::jit {

namespace {

constexpr std::align_val_t alignment{64};

struct Block {
    void* data = nullptr;
    std::size_t size = 0;
    Block() = default;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() { ::operator delete(data, alignment); }
};

thread_local Block block;

} // namespace

void* kernel_scratch(std::uint64_t bytes) noexcept {
    if (bytes <= block.size) return block.data;
    const std::size_t grown = std::max<std::size_t>(bytes, 2 * block.size);
    void* fresh = ::operator new(grown, alignment, std::nothrow);
    if (fresh == nullptr) {
        // A kernel has no way to refuse: it must write every point or not return.
        std::fputs("zel: a compiled kernel cannot allocate its scratch memory\n", stderr);
        std::abort();
    }
    ::operator delete(block.data, alignment);
    block.data = fresh;
    block.size = grown;
    return fresh;
}

} // namespace zel::jit
