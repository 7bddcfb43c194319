// The growing array under the arena's node table: every element survives each change of storage
// (adopted vector, heap, mapping, remapped mapping), and copies are deep.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zel/huge_pages.hpp"
#include "zel/mapped_array.hpp"

namespace zel::rt {
namespace {

struct Wide {
    std::uint64_t a;
    std::uint32_t b;
};

void expect_ramp(const MappedArray<Wide>& v, std::size_t n) {
    ASSERT_EQ(v.size(), n);
    for (std::size_t i = 0; i < n; ++i)
        if (v[i].a != 3 * i || v[i].b != static_cast<std::uint32_t>(i)) FAIL() << "element " << i;
}

TEST(MappedArray, KeepsEveryElementFromAdoptedVectorThroughHeapToRemappedMapping) {
    std::vector<Wide> start;
    for (std::size_t i = 0; i < 100; ++i) start.push_back({3 * i, static_cast<std::uint32_t>(i)});
    const Wide* adopted = start.data();
    MappedArray<Wide> v(std::move(start));
    EXPECT_EQ(v.data(), adopted);  // taken whole, not copied
    expect_ramp(v, 100);
    // Past the mapping threshold three times over: heap, then a mapping, then remaps.
    const std::size_t n = 3 * huge_buffer_bytes / sizeof(Wide) + 17;
    const Wide* mapped_at = nullptr;
    std::size_t remaps = 0;
    for (std::size_t i = 100; i < n; ++i) {
        const std::size_t capacity = v.capacity();
        v.push_back({3 * i, static_cast<std::uint32_t>(i)});
        if (v.capacity() != capacity && capacity * sizeof(Wide) >= huge_buffer_bytes) ++remaps;
        if (!mapped_at && v.capacity() * sizeof(Wide) >= huge_buffer_bytes) mapped_at = v.data();
    }
    EXPECT_NE(mapped_at, nullptr);
    EXPECT_GE(remaps, 1u);
    expect_ramp(v, n);

    MappedArray<Wide> copy(v);
    EXPECT_NE(copy.data(), v.data());
    expect_ramp(copy, n);
    copy[0].a = 7;
    EXPECT_EQ(v[0].a, 0u);

    MappedArray<Wide> moved(std::move(v));
    expect_ramp(moved, n);
    EXPECT_EQ(v.size(), 0u);

    moved.resize(5);
    expect_ramp(moved, 5);
    moved.assign(3, Wide{9, 9});
    ASSERT_EQ(moved.size(), 3u);
    EXPECT_EQ(moved[2].a, 9u);
}

} // namespace
} // namespace zel::rt
