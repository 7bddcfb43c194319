// Archive container: round trips, the refusal of every damaged or foreign file with its code, and
// whole-file writes that never leave a half-written file in place of a good one, replace nothing
// but a regular file, write through symlinks, keep the old file's access and clean up after
// writers that were killed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "zel/corelib.hpp"

namespace zel::rt::detail {
namespace {

namespace fs = std::filesystem;

BigVector<std::byte> bytes_of(std::string_view s) {
    BigVector<std::byte> b;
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

/// CRC-32C a bit at a time, straight from the definition.
std::uint32_t crc_by_bits(std::span<const std::byte> bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::byte b : bytes) {
        c ^= std::to_integer<std::uint32_t>(b);
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1u) ? 0x82F63B78u : 0u);
    }
    return ~c;
}

TEST(Container, PayloadChecksumIsCrc32cOfEveryLength) {
    // Every length up to three words and a few odd ones past them, so the word loop and the byte
    // tail both run from every offset.
    BigVector<std::byte> data(4099);
    std::uint32_t state = 12345;
    for (std::byte& b : data) b = static_cast<std::byte>((state = state * 1103515245u + 12345u) >> 24);
    for (std::size_t n : {0, 1, 2, 7, 8, 9, 15, 16, 17, 23, 24, 25, 1000, 4096, 4099}) {
        const std::span<const std::byte> payload(data.data(), n);
        auto u = Container::unpack(Container::pack("k", sample_header(), payload), "k");
        ASSERT_TRUE(u.has_value()) << n;
        EXPECT_EQ(u->header.payload_crc, crc_by_bits(payload)) << n;
    }
}

struct Refusal {
    const char* what;
    BigVector<std::byte> file;
    errc code;
};

/// Foreign and damaged files, each with the code that refuses it.
std::vector<Refusal> refusals(const BigVector<std::byte>& good, std::span<const std::byte> payload) {
    auto cut = [&](std::size_t n) { return BigVector<std::byte>(good.begin(), good.begin() + n); };
    auto flipped = [&](std::size_t at) {
        auto b = good;
        b[at] ^= std::byte{0x10};
        return b;
    };
    auto extended = good;
    extended.push_back(std::byte{0});
    const std::size_t kind_at = 12, version_at = kind_at + 8;
    return {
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
}

TEST(Container, RefusesForeignAndDamagedFiles) {
    const auto payload = bytes_of("a payload long enough to cross several slice-by-8 steps");
    const auto good = Container::pack("zelgraph", sample_header(), payload);
    auto cut = [&](std::size_t n) { return BigVector<std::byte>(good.begin(), good.begin() + n); };
    for (const Refusal& r : refusals(good, payload)) {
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
    std::vector<std::string> names(const fs::path& in) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(in)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::string contents(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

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
    EXPECT_EQ(Container::read(dir / "empty").value(), BigVector<std::byte>{});

    // Streamed in pieces, the frame last: the very file that packing first and then writing makes,
    // with the header asked for only once the whole payload is in.
    for (const auto& payload : {bytes_of(""), bytes_of("a payload written behind its frame")}) {
        std::uint64_t taken = 0;
        const auto produce = [&](PayloadSink& sink) {
            const std::span<const std::byte> all(payload);
            for (std::size_t at = 0; at < all.size(); at += 5)
                if (!sink.write(all.subspan(at, std::min<std::size_t>(5, all.size() - at)))) return false;
            taken = sink.size();
            return true;
        };
        const auto header = [&] {
            EXPECT_EQ(taken, payload.size());
            return sample_header();
        };
        ASSERT_TRUE(Container::write(path, "zelgraph", header, produce));
        EXPECT_EQ(Container::read(path).value(), Container::pack("zelgraph", sample_header(), payload));
    }
    EXPECT_EQ(entries(), 2u);  // eq.zel and empty, no temporary

    // A payload that fails part way replaces nothing and leaves no temporary.
    const auto before = Container::read(path).value();
    const auto fails = [](PayloadSink& sink) { return sink.write(bytes_of("half")) && false; };
    EXPECT_EQ(Container::write(path, "zelgraph", sample_header, fails).error(), errc::archive_io);
    EXPECT_EQ(Container::read(path).value(), before);
    EXPECT_EQ(entries(), 2u);
    // So does one that throws (out of memory while encoding): the exception goes to the caller.
    const auto throws = [](PayloadSink& sink) -> bool {
        (void)sink.write(bytes_of("half"));
        throw std::bad_alloc();
    };
    EXPECT_THROW((void)Container::write(path, "zelgraph", sample_header, throws), std::bad_alloc);
    EXPECT_EQ(Container::read(path).value(), before);
    EXPECT_EQ(entries(), 2u);
    EXPECT_EQ(Container::write(dir / "sub" / "f", "k", sample_header, [](PayloadSink&) { return true; }).error(),
              errc::archive_io);
}

TEST_F(ContainerFile, StreamHandsOverThePayloadInPiecesAndRefusesAsUnpack) {
    const auto payload = bytes_of("a payload long enough to cross several slice-by-8 steps");
    const auto good = Container::pack("zelgraph", sample_header(), payload);
    const fs::path path = dir / "eq.zel";
    ASSERT_TRUE(Container::write(path, good));
    auto s = PayloadStream::open(path, "zelgraph");
    ASSERT_TRUE(s.has_value());
    auto moved = std::move(*s);  // the header's kind moves with it
    EXPECT_EQ(moved.header().magic, "zelgraph");
    EXPECT_EQ(moved.header().model_digest, sample_header().model_digest);
    EXPECT_EQ(moved.size(), payload.size());
    BigVector<std::byte> back(payload.size());
    ASSERT_TRUE(moved.read(std::span(back).first(7)));
    ASSERT_TRUE(moved.read(std::span(back).subspan(7)));
    EXPECT_EQ(back, payload);
    EXPECT_EQ(moved.read(std::span(back).first(1)).error(), errc::archive_corrupt);  // past its end
    EXPECT_TRUE(moved.finish());
    // Unread bytes are read by finish, which checks them too.
    auto partly = PayloadStream::open(path, "zelgraph");
    ASSERT_TRUE(partly && partly->read(std::span(back).first(3)) && partly->finish());

    for (const Refusal& r : refusals(good, payload)) {
        ASSERT_TRUE(Container::write(path, r.file));
        auto opened = PayloadStream::open(path, "zelgraph");
        if (!opened) {
            EXPECT_EQ(opened.error(), r.code) << r.what;
            continue;
        }
        const auto finished = opened->finish();
        ASSERT_FALSE(finished.has_value()) << r.what;
        EXPECT_EQ(finished.error(), r.code) << r.what;
    }
    EXPECT_EQ(PayloadStream::open(dir / "missing", "zelgraph").error(), errc::archive_io);
    EXPECT_EQ(PayloadStream::open(dir, "zelgraph").error(), errc::archive_io);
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
    auto failed = Container::write(path, BigVector<std::byte>(4096, std::byte{0x5A}));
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

// A PID that names no process: a child that has exited and been reaped.
pid_t dead_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

TEST_F(ContainerFile, RefusesToReplaceWhatIsNotARegularFile) {
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    fs::create_directory(dir / "sub");
    fs::create_symlink("fifo", dir / "to-fifo");
    fs::create_symlink("sub", dir / "to-sub");
    // A socket node, bound and left behind by its closed socket.
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = (dir / "sock").string();
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
    // A device node of our own, never the system's: the null device's numbers.
    const bool device = ::mknod((dir / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;

    const std::vector<std::string> before = names(dir);
    struct Row {
        const char* name;
        fs::file_type type;  // of what the name itself is, left as it was
    } rows[] = {
        {"fifo", fs::file_type::fifo},      {"sub", fs::file_type::directory},
        {"sock", fs::file_type::socket},    {"to-fifo", fs::file_type::symlink},
        {"to-sub", fs::file_type::symlink}, {"null", fs::file_type::character},
    };
    for (const Row& r : rows) {
        if (r.type == fs::file_type::character && !device) continue;  // no CAP_MKNOD here
        auto w = Container::write(dir / r.name, bytes_of("archive"));
        ASSERT_FALSE(w.has_value()) << r.name;
        EXPECT_EQ(w.error(), errc::archive_io) << r.name;
        EXPECT_EQ(fs::symlink_status(dir / r.name).type(), r.type) << r.name;
    }
    EXPECT_EQ(fs::read_symlink(dir / "to-fifo"), "fifo");
    EXPECT_EQ(fs::status(dir / "fifo").type(), fs::file_type::fifo);
    EXPECT_EQ(names(dir), before);  // nothing replaced, no temporary left
    EXPECT_TRUE(fs::is_empty(dir / "sub"));
}

TEST_F(ContainerFile, WritesThroughSymlinksAndKeepsThem) {
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "links");
    std::ofstream(dir / "data" / "eq.zel") << "old";
    struct Row {
        const char* what;
        std::vector<std::pair<fs::path, fs::path>> links;  // link, its text; the first is written
        fs::path target;                                   // the file that must get the bytes
    } rows[] = {
        {"absolute", {{dir / "links" / "abs", dir / "data" / "eq.zel"}}, dir / "data" / "eq.zel"},
        // Relative to the link's directory, not to the working directory.
        {"relative", {{dir / "links" / "rel", "../data/eq.zel"}}, dir / "data" / "eq.zel"},
        {"chain",
         {{dir / "links" / "one", "two"}, {dir / "links" / "two", "../data/three"}, {dir / "data" / "three", "eq.zel"}},
         dir / "data" / "eq.zel"},
        // Dangling: the file it names is created, beside the link's target, not in place of the link.
        {"dangling", {{dir / "links" / "new", "../data/new.zel"}}, dir / "data" / "new.zel"},
    };
    int round = 0;
    for (const Row& r : rows) {
        for (const auto& [link, text] : r.links) fs::create_symlink(text, link);
        const std::string bytes = std::string("contents ") + r.what + std::to_string(++round);
        ASSERT_TRUE(Container::write(r.links.front().first, bytes_of(bytes))) << r.what;
        EXPECT_EQ(contents(r.target), bytes) << r.what;
        EXPECT_EQ(fs::symlink_status(r.target).type(), fs::file_type::regular) << r.what;
        for (const auto& [link, text] : r.links) {
            ASSERT_TRUE(fs::is_symlink(link)) << r.what;
            EXPECT_EQ(fs::read_symlink(link), text) << r.what;
        }
    }
    EXPECT_EQ(names(dir / "data"), (std::vector<std::string>{"eq.zel", "new.zel", "three"}));
    EXPECT_EQ(names(dir / "links"), (std::vector<std::string>{"abs", "new", "one", "rel", "two"}));

    // A link into a missing directory, and a loop, are refused and left as they are.
    fs::create_symlink("../nowhere/eq.zel", dir / "links" / "lost");
    fs::create_symlink("loop-b", dir / "links" / "loop-a");
    fs::create_symlink("loop-a", dir / "links" / "loop-b");
    for (const char* name : {"lost", "loop-a"}) {
        auto w = Container::write(dir / "links" / name, bytes_of("x"));
        ASSERT_FALSE(w.has_value()) << name;
        EXPECT_EQ(w.error(), errc::archive_io) << name;
    }
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_EQ(names(dir / "links"), (std::vector<std::string>{"abs", "loop-a", "loop-b", "lost", "new", "one",
                                                              "rel", "two"}));
}

// A link in a sticky directory everybody may write is followed only where the kernel would follow
// it: the writer's own, or the directory owner's. Another user's link there could make the writer
// replace any file it can write, so the write is refused and the file it names keeps its bytes.
TEST_F(ContainerFile, FollowsALinkInASharedStickyDirectoryOnlyAsTheKernelWould) {
    if (::geteuid() != 0) GTEST_SKIP() << "links of other users are made by root";
    constexpr uid_t me = 0, owner = 4321, stranger = 65534;
    struct Row {
        const char* what;
        mode_t mode;                   // of the directory holding the links
        uid_t dir_owner;
        std::vector<uid_t> links;      // owners of a chain of links in that directory, first written
        bool followed;
    } rows[] = {
        {"a stranger's link", 01777, me, {stranger}, false},
        {"the writer's link", 01777, owner, {me}, true},
        {"the directory owner's link", 01777, owner, {owner}, true},
        {"a stranger's link further down a chain", 01777, me, {me, stranger}, false},
        {"not sticky", 0777, me, {stranger}, true},
        {"sticky, not everybody's", 01775, me, {stranger}, true},
    };
    const fs::path target = dir / "private";
    int round = 0;
    for (const Row& r : rows) {
        const fs::path shared = dir / ("shared" + std::to_string(++round));
        fs::create_directory(shared);
        ASSERT_EQ(::chown(shared.c_str(), r.dir_owner, r.dir_owner), 0);
        ASSERT_EQ(::chmod(shared.c_str(), r.mode), 0);
        std::ofstream(target, std::ios::trunc) << "the writer's own";
        // link0 -> link1 -> ... -> target
        for (std::size_t i = 0; i < r.links.size(); ++i) {
            const fs::path link = shared / ("link" + std::to_string(i));
            fs::create_symlink(i + 1 < r.links.size() ? fs::path("link" + std::to_string(i + 1)) : target, link);
            ASSERT_EQ(::lchown(link.c_str(), r.links[i], r.links[i]), 0);
        }
        const auto w = Container::write(shared / "link0", bytes_of("replaced"));
        EXPECT_EQ(w.has_value(), r.followed) << r.what;
        if (!r.followed) {
            EXPECT_EQ(w.error(), errc::archive_io) << r.what;
        }
        EXPECT_EQ(contents(target), r.followed ? "replaced" : "the writer's own") << r.what;
        EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::regular) << r.what;
        EXPECT_EQ(names(shared).size(), r.links.size()) << r.what << ": links kept, no temporary";
        EXPECT_TRUE(fs::is_symlink(shared / "link0")) << r.what;
    }
}

TEST_F(ContainerFile, KeepsTheOldFilesAccess) {
    const mode_t saved = ::umask(027);
    for (const mode_t mode : {0600, 0640, 0444, 0755}) {
        const fs::path path = dir / ("m" + std::to_string(mode));
        std::ofstream(path) << "old";
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_TRUE(Container::write(path, bytes_of("new"))) << std::oct << mode;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
        EXPECT_EQ(contents(path), "new");
    }
    // A new file gets 0666 under the umask, as before.
    ASSERT_TRUE(Container::write(dir / "fresh", bytes_of("new")));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "fresh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ::umask(saved);

    // Written through a link, the access kept is the target's.
    std::ofstream(dir / "target") << "old";
    ASSERT_EQ(::chmod((dir / "target").c_str(), 0600), 0);
    fs::create_symlink("target", dir / "link");
    ASSERT_TRUE(Container::write(dir / "link", bytes_of("new")));
    ASSERT_EQ(::stat((dir / "target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Owner and group too, where the writer may set them.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((dir / "target").c_str(), 4321, 4322), 0);
        ASSERT_TRUE(Container::write(dir / "link", bytes_of("newer")));
        ASSERT_EQ(::stat((dir / "target").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

TEST_F(ContainerFile, WriterKilledMidWriteLeavesNoTemporary) {
    const fs::path path = dir / "eq.zel";
    ASSERT_TRUE(Container::write(path, bytes_of("the good old file")));
    const BigVector<std::byte> big(1 << 20, std::byte{0x5A});
    for (int kill = 0; kill < 3; ++kill) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Past the size limit the kernel kills the writer inside write(), as SIGKILL would.
            const rlimit none{0, 0}, small{4096, 4096};
            ::setrlimit(RLIMIT_CORE, &none);
            ::signal(SIGXFSZ, SIG_DFL);
            ::setrlimit(RLIMIT_FSIZE, &small);
            (void)Container::write(path, big);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    }
    EXPECT_EQ(contents(path), "the good old file");
    ASSERT_TRUE(Container::write(path, bytes_of("the next save")));
    EXPECT_EQ(names(dir), std::vector<std::string>{"eq.zel"});
}

TEST_F(ContainerFile, RemovesOnlyTheTemporariesOfDeadWriters) {
    const std::string dead = std::to_string(dead_pid()), live = std::to_string(::getpid());
    const std::vector<std::string> stale = {".eq.zel.tmp-" + dead + "-0", ".eq.zel.tmp-" + dead + "-17"};
    const std::vector<std::string> kept = {
        ".eq.zel.tmp-" + live + "-999999",  // this very process is writing it
        ".eq.zel.tmp-1-0",                  // init is alive (and, unless root, cannot be signalled)
        ".eq.zel.tmp-" + dead + "-5",       // locked below: a writer the PID cannot see
        ".eq.zel.tmp-" + dead + "-x",       // not a temporary's name
        ".eq.zel.tmp-" + dead + "-1.bak",
        ".eq.zel.tmp-" + dead,
        ".eq.zel.tmp--1-0",
        "eq.zel.tmp-" + dead + "-0",
        ".other.zel.tmp-" + dead + "-0",    // another file's
        ".eq.zel.tmp-" + dead + "-2.d",     // not a regular file
    };
    for (const auto& name : stale) std::ofstream(dir / name) << "half";
    for (const auto& name : kept) std::ofstream(dir / name) << "keep";
    fs::remove(dir / kept.back());
    fs::create_directory(dir / kept.back());
    const int held = ::open((dir / kept[2]).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    ASSERT_TRUE(Container::write(dir / "eq.zel", bytes_of("new")));
    ::close(held);
    std::vector<std::string> want = kept;
    want.push_back("eq.zel");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names(dir), want);
}

} // namespace
} // namespace zel::rt::detail
