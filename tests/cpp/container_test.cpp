// Archive container: round trips, the refusal of every damaged or foreign file with its code, and
// whole-file writes that never leave a half-written file in place of a good one.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "zel/corelib.hpp"

namespace zel::rt::detail {
namespace {

namespace fs = std::filesystem;

std::vector<std::byte> bytes_of(std::string_view s) {
    std::vector<std::byte> b;
    for (char c : s) b.push_back(static_cast<std::byte>(c));
    return b;
}

FileHeader sample_header() {
    FileHeader h;
    h.magic = "zelgraph";
    h.version = 3;
    h.schema = 0x888E6453u;
    h.scalar_size = 8;
    h.scalar_kind = 1;
    h.model_nodes = 0xA1B2C3D4u;
    h.model_digest = 0x0102030405060708ull;
    return h;
}

TEST(Container, UnpackGivesBackWhatWasPacked) {
    const auto payload = bytes_of("123456789");
    const auto file = Container::pack("zelgraph", sample_header(), payload);
    auto u = Container::unpack(file, "zelgraph");
    ASSERT_TRUE(u.has_value());
    const FileHeader want = sample_header();
    EXPECT_EQ(u->header.magic, "zelgraph");
    EXPECT_EQ(u->header.version, want.version);
    EXPECT_EQ(u->header.schema, want.schema);
    EXPECT_EQ(u->header.scalar_size, want.scalar_size);
    EXPECT_EQ(u->header.scalar_kind, want.scalar_kind);
    EXPECT_EQ(u->header.model_nodes, want.model_nodes);
    EXPECT_EQ(u->header.model_digest, want.model_digest);
    EXPECT_EQ(u->header.payload_crc, 0xE3069283u);  // CRC-32C check value of "123456789"
    EXPECT_TRUE(std::equal(u->payload.begin(), u->payload.end(), payload.begin(), payload.end()));
    // The payload is a view into the file, not a copy.
    EXPECT_EQ(u->payload.data(), file.data() + (file.size() - payload.size()));

    auto empty = Container::unpack(Container::pack("k", sample_header(), {}), "k");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->payload.empty());
    EXPECT_EQ(empty->header.payload_crc, 0u);
}

TEST(Container, RefusesForeignAndDamagedFiles) {
    const auto payload = bytes_of("a payload long enough to cross several slice-by-8 steps");
    const auto good = Container::pack("zelgraph", sample_header(), payload);
    auto cut = [&](std::size_t n) { return std::vector<std::byte>(good.begin(), good.begin() + n); };
    auto flipped = [&](std::size_t at) {
        auto b = good;
        b[at] ^= std::byte{0x10};
        return b;
    };
    auto extended = good;
    extended.push_back(std::byte{0});
    const std::size_t kind_at = 12, version_at = kind_at + 8;

    struct Row {
        const char* what;
        std::vector<std::byte> file;
        errc code;
    } rows[] = {
        {"empty", {}, errc::bad_archive},
        {"shorter than a signature", cut(5), errc::bad_archive},
        {"plain text", bytes_of("digraph zel { }\n and some more text"), errc::bad_archive},
        {"signature damaged", flipped(1), errc::bad_archive},
        {"another kind", Container::pack("zelother", sample_header(), payload), errc::bad_archive},
        {"a longer kind", Container::pack("zelgraph2", sample_header(), payload), errc::bad_archive},
        {"kind damaged", flipped(kind_at + 3), errc::bad_archive},
        {"cut inside the kind", cut(kind_at + 4), errc::archive_corrupt},
        {"cut inside the header", cut(version_at + 5), errc::archive_corrupt},
        {"cut by one byte", cut(good.size() - 1), errc::archive_corrupt},
        {"one byte appended", extended, errc::archive_corrupt},
        {"header field damaged", flipped(version_at), errc::archive_corrupt},
        {"payload damaged", flipped(good.size() - 3), errc::archive_corrupt},
    };
    for (const Row& r : rows) {
        auto u = Container::unpack(r.file, "zelgraph");
        ASSERT_FALSE(u.has_value()) << r.what;
        EXPECT_EQ(u.error(), r.code) << r.what;
    }

    // Every prefix and every single flipped bit is refused, never read past the end.
    for (std::size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(Container::unpack(cut(n), "zelgraph")) << n;
    for (std::size_t at = 0; at < good.size(); ++at)
        for (int bit = 0; bit < 8; ++bit) {
            auto b = good;
            b[at] ^= std::byte(1u << bit);
            EXPECT_FALSE(Container::unpack(b, "zelgraph")) << at << ":" << bit;
        }
}

class ContainerFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("zel-container-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        fs::permissions(dir, fs::perms::owner_all);
        fs::remove_all(dir);
    }
    std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {})); }

    fs::path dir;
};

TEST_F(ContainerFile, WriteThenReadGivesTheSameBytes) {
    const auto first = bytes_of("first contents");
    const auto second = bytes_of("second, longer contents replacing the first");
    const fs::path path = dir / "eq.zel";
    ASSERT_TRUE(Container::write(path, first));
    ASSERT_TRUE(Container::write(path, second));
    auto back = Container::read(path);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, second);
    EXPECT_EQ(entries(), 1u);  // no temporary left behind

    ASSERT_TRUE(Container::write(dir / "empty", {}));
    EXPECT_EQ(Container::read(dir / "empty").value(), std::vector<std::byte>{});
}

TEST_F(ContainerFile, ReadAndWriteRefuseWithArchiveIo) {
    EXPECT_EQ(Container::read(dir / "missing").error(), errc::archive_io);
    EXPECT_EQ(Container::read(dir).error(), errc::archive_io);
    EXPECT_EQ(Container::write(dir / "no" / "such" / "dir" / "f", bytes_of("x")).error(), errc::archive_io);
    EXPECT_EQ(Container::write(dir / "", bytes_of("x")).error(), errc::archive_io);
    fs::create_directory(dir / "sub");
    std::ofstream(dir / "sub" / "keep") << "keep";
    EXPECT_EQ(Container::write(dir / "sub", bytes_of("x")).error(), errc::archive_io);
    EXPECT_TRUE(fs::is_directory(dir / "sub"));
    EXPECT_EQ(entries(), 1u);
}

TEST_F(ContainerFile, FailedWriteLeavesTheOldFile) {
    const fs::path path = dir / "eq.zel";
    const auto old = bytes_of("the good old file");
    ASSERT_TRUE(Container::write(path, old));

    // A file size limit makes the write fail part way, as a full disk would.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto failed = Container::write(path, std::vector<std::byte>(4096, std::byte{0x5A}));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), errc::archive_io);
    EXPECT_EQ(Container::read(path).value(), old);
    EXPECT_EQ(entries(), 1u);

    // Without write permission on the directory (meaningless for root, who may write anyway).
    if (::geteuid() != 0) {
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(Container::write(path, bytes_of("new")).error(), errc::archive_io);
        fs::permissions(dir, fs::perms::owner_all);
        EXPECT_EQ(Container::read(path).value(), old);
    }
}

} // namespace
} // namespace zel::rt::detail
