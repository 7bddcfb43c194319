// Huge-page advice for large buffers (huge_pages.hpp).
#include <sys/mman.h>

#include <cstdint>

#include "zel/huge_pages.hpp"

namespace zel::rt {

void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
    constexpr std::uintptr_t page = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + bytes) & ~(page - 1);
    // Advice only: a kernel without transparent huge pages refuses it, and nothing changes.
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

} // namespace zel::rt
