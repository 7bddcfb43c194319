// Where large buffers live: BigVector's blocks are mappings on huge-page boundaries, advised,
// from the threshold on and heap memory below it; assign_ahead refuses to grow the buffer its
// thread is faulting in; the growing array under the arena's node table keeps every element
// through each change of storage (adopted vector, heap, mapping, remapped mapping), and copies
// are deep; the chunks of a pool of small lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory_resource>
#include <sstream>
#include <string>
#include <vector>

#include "zel/big_memory.hpp"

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

/// Whether the mapping holding `p` is advised for huge pages ("hg" among its VmFlags).
bool advised(const void* p) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t begin = 0, end = 0;
        char dash = 0;
        if (std::istringstream range(line); range >> std::hex >> begin >> dash >> end && dash == '-') {
            inside = begin <= at && at < end;
        } else if (inside && line.starts_with("VmFlags:")) {
            return line.find(" hg") != std::string::npos;
        }
    }
    return false;
}

bool huge_pages_known() { return std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled").good(); }

constexpr std::size_t words_at_threshold = huge_buffer_bytes / sizeof(std::uint64_t);

TEST(BigVector, BlocksFromTheThresholdOnAreAdvisedMappingsOnHugePageBoundaries) {
    struct Case {
        std::size_t words;
        bool mapped;
    };
    for (const Case c : {Case{1000, false}, Case{words_at_threshold - 1, false}, Case{words_at_threshold, true},
                         Case{3 * words_at_threshold + 5, true}}) {
        BigVector<std::uint64_t> v(c.words, 7);
        const auto at = reinterpret_cast<std::uintptr_t>(v.data());
        if (c.mapped) EXPECT_EQ(at % huge_page_bytes, 0u) << c.words;
        if (huge_pages_known()) EXPECT_EQ(advised(v.data()), c.mapped) << c.words;
        EXPECT_EQ(std::count(v.begin(), v.end(), 7u), static_cast<std::ptrdiff_t>(c.words));
    }
}

TEST(BigVector, GrowthPastTheThresholdMovesTheElementsIntoAnAdvisedBlock) {
    BigVector<std::uint64_t> v;
    for (std::uint64_t i = 0; i < 2 * words_at_threshold; ++i) v.push_back(i * 0x9E3779B97F4A7C15ull);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % huge_page_bytes, 0u);
    if (huge_pages_known()) EXPECT_TRUE(advised(v.data()));
    for (std::uint64_t i = 0; i < v.size(); ++i)
        if (v[i] != i * 0x9E3779B97F4A7C15ull) FAIL() << "element " << i;
}

TEST(BigVector, KeepsTheAlignmentOfOverAlignedElements) {
    struct alignas(64) Line {
        unsigned char bytes[64];
    };
    for (const std::size_t n : {std::size_t{1}, std::size_t{3}, huge_buffer_bytes / sizeof(Line) + 1}) {
        const BigVector<Line> v(n);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % 64, 0u) << n;
    }
}

TEST(AssignAhead, FillsExactlyTheCountInOneBufferWhileTheFaultsRun) {
    const std::size_t n = prefault_bytes / sizeof(std::uint64_t) + 1000;  // large enough for a thread
    BigVector<std::uint64_t> v{1, 2, 3};  // what it held is gone
    {
        auto fill = assign_ahead(v, n);
        EXPECT_TRUE(v.empty());
        EXPECT_EQ(v.capacity(), n);
        const std::uint64_t* buffer = v.data();
        for (std::uint64_t i = 0; i < n; ++i) fill.push_back(~i);
        EXPECT_EQ(v.data(), buffer);
    }
    ASSERT_EQ(v.size(), n);
    for (std::uint64_t i = 0; i < n; ++i)
        if (v[i] != ~i) FAIL() << "element " << i;
}

TEST(AssignAhead, RefusesAnElementPastTheCount) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{5}, prefault_bytes / sizeof(std::uint64_t)}) {
        EXPECT_DEATH(
            {
                BigVector<std::uint64_t> v;
                auto fill = assign_ahead(v, n);
                for (std::size_t i = 0; i <= n; ++i) fill.emplace_back(i);
            },
            "zel: internal error: assertion") << n;
    }
}

TEST(MappedArray, KeepsEveryElementFromAdoptedVectorThroughHeapToRemappedMapping) {
    BigVector<Wide> start;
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

// Lists of a pool over huge chunks: large chunks are mappings on 2 MB boundaries, small ones
// heap memory, and both hold what is written into them until given back.
TEST(BigChunkResource, LargeChunksAreAlignedMappingsAndEveryChunkKeepsItsContents) {
    BigChunkResource chunks;
    constexpr std::size_t page = std::size_t{2} << 20;
    for (const std::size_t bytes : {std::size_t{64}, huge_buffer_bytes - 8, huge_buffer_bytes, 3 * page + 5}) {
        auto* p = static_cast<std::uint32_t*>(chunks.allocate(bytes, alignof(std::uint32_t)));
        if (bytes >= huge_buffer_bytes) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % page, 0u) << bytes;
        }
        const std::size_t n = bytes / sizeof(std::uint32_t);
        for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint32_t>(i * 7);
        for (std::size_t i = 0; i < n; ++i)
            if (p[i] != static_cast<std::uint32_t>(i * 7)) FAIL() << bytes << " bytes, element " << i;
        chunks.deallocate(p, bytes, alignof(std::uint32_t));
    }
    // A pool of many small lists over the chunks, as the Hessian pattern keeps its rows, keeps
    // every list whole as they grow side by side (its later chunks are mapped ones).
    std::pmr::unsynchronized_pool_resource pool{{.max_blocks_per_chunk = std::size_t{1} << 20,
                                                 .largest_required_pool_block = 4096},
                                                &chunks};
    std::pmr::vector<std::pmr::vector<std::uint32_t>> lists(&pool);
    lists.resize(200000);
    for (std::uint32_t round = 0; round < 3; ++round)
        for (std::size_t j = 0; j < lists.size(); ++j) lists[j].push_back(static_cast<std::uint32_t>(j) + round);
    for (std::size_t j = 0; j < lists.size(); ++j)
        ASSERT_EQ(lists[j], (std::pmr::vector<std::uint32_t>{std::uint32_t(j), std::uint32_t(j + 1), std::uint32_t(j + 2)}));
}

} // namespace
} // namespace zel::rt
