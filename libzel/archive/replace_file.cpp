// Whole-file replacement: readers see the old file or the new one, never a mix, and nothing but a
// regular file is ever replaced.
//
// The path is resolved first. Symlinks are followed, chains and relative links included (a
// relative link is read from the link's own directory), and the link itself is kept: the file it
// names is what gets written. A dangling link is written through, creating the file it names when
// that file's directory exists. What the path finally names must be a regular file or nothing; a
// directory, FIFO, socket or device node is refused and never touched.
//
// The resolution happens here, not in the kernel, so the kernel's guard for shared directories
// (fs.protected_symlinks) never sees it and is applied here instead: a link in a sticky directory
// that everybody may write (/tmp) is followed only when it belongs to the writer or to the
// directory's owner. Anybody else's link there may have been planted to make the writer replace a
// file of the writer's own choosing, so the write is refused, every link of a chain checked alike.
//
// The new contents go to a temporary file in the target's directory, which takes the old file's
// permission bits (and owner and group, where this process may set them; a new file gets 0666
// under the umask), is flushed, and is renamed over the target (atomic within one file system);
// then the directory is flushed. The target is checked again just before the rename, so a node
// put there during the write is not replaced either.
//
// The temporary has no name while it is written (O_TMPFILE), so a writer killed mid-write leaves
// nothing. It is linked as `.NAME.tmp-PID-N` for the rename only; file systems without unnamed
// files get that name from the start. Either way a killed writer may leave such a name behind, so
// each write first removes its target's temporaries whose writer is gone: the PID names no live
// process, and no one holds the file's lock. Every writer holds an exclusive flock on its
// temporary and the kernel drops it when the writer dies, which also protects writers that the PID
// cannot see (another PID namespace or host sharing the directory).
#include "replace_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fd.hpp"

namespace zel::rt::detail {

namespace {

namespace fs = std::filesystem;

// The kernel's own limit on symlinks followed in one lookup (MAXSYMLINKS).
constexpr int max_links = 40;
constexpr int name_attempts = 16;

// Where a write lands: the directory and name of the file, and that file's status if it exists.
struct Target {
    fs::path dir;
    std::string name;
    std::optional<struct stat> existing;
};

// Whether the kernel would follow the link `link` (its status `st`) in a shared directory: it
// lies outside a sticky directory everybody may write, or belongs to the writer or to that
// directory's owner.
bool may_follow(const fs::path& link, const struct stat& st) {
    const fs::path parent = link.parent_path();
    struct stat dir {};
    if (::stat(parent.empty() ? "." : parent.c_str(), &dir) != 0) return false;
    const bool shared = (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
    return !shared || st.st_uid == ::geteuid() || st.st_uid == dir.st_uid;
}

std::expected<Target, errc> resolve(const fs::path& path) {
    fs::path at = path;
    for (int links = 0; links <= max_links; ++links) {
        struct stat st {};
        const bool exists = ::lstat(at.c_str(), &st) == 0;
        if (!exists && errno != ENOENT) return std::unexpected(errc::archive_io);
        if (exists && S_ISLNK(st.st_mode)) {
            if (!may_follow(at, st)) return std::unexpected(errc::archive_io);
            std::error_code ec;
            const fs::path link = fs::read_symlink(at, ec);
            if (ec || link.empty()) return std::unexpected(errc::archive_io);
            // Not normalised: "dir/../x" must mean what the kernel makes of it when dir is a link.
            at = link.is_absolute() ? link : at.parent_path() / link;
            continue;
        }
        if (exists && !S_ISREG(st.st_mode)) return std::unexpected(errc::archive_io);
        Target t{at.parent_path(), at.filename().string(), std::nullopt};
        if (t.name.empty() || t.name == "." || t.name == "..") return std::unexpected(errc::archive_io);
        if (t.dir.empty()) t.dir = ".";
        if (exists) t.existing = st;
        return t;
    }
    return std::unexpected(errc::archive_io);  // a loop, or a chain longer than the kernel follows
}

// Nothing there, or a regular file: what a rename may replace.
bool replaceable(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

std::string temporary_name(const std::string& base) {
    static std::atomic<std::uint64_t> counter{0};
    return "." + base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// The writer's PID in a temporary name of `base`, or nothing when the name is not one: exactly
// `.BASE.tmp-` then two runs of digits joined by a dash.
std::optional<pid_t> writer_of(std::string_view name, const std::string& base) {
    const std::string prefix = "." + base + ".tmp-";
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    const auto digits = [](std::string_view s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos || !digits(name.substr(0, dash)) || !digits(name.substr(dash + 1)))
        return std::nullopt;
    long long pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
    if (ec != std::errc{} || pid <= 0 || pid > INT_MAX) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// Removes the temporary `name` unless a writer still holds its lock; the file unlinked is the one
// examined, not whatever may have taken its name since.
void remove_abandoned(int dir, const std::string& name) {
    Fd f{::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat held {}, named {};
    if (f.fd < 0 || ::fstat(f.fd, &held) != 0 || !S_ISREG(held.st_mode)) return;
    // A file system without locks answers otherwise; then the dead PID alone decides.
    if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return;
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino)
        ::unlinkat(dir, name.c_str(), 0);
}

// Temporaries of `base` left by writers that died before their rename. Only a PID that names no
// process (ESRCH) counts as dead: one that cannot be signalled belongs to someone alive.
void remove_stale_temporaries(int dir, const std::string& base) {
    const int listing = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return;
    DIR* d = ::fdopendir(listing);
    if (!d) {
        ::close(listing);
        return;
    }
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(d)) {
        const auto pid = writer_of(e->d_name, base);
        if (pid && ::kill(*pid, 0) != 0 && errno == ESRCH) stale.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& name : stale) remove_abandoned(dir, name);
}

// Locks the temporary, gives it the old file's access before any byte of the new contents is in
// it, writes and flushes. The owner is kept only where this process may set it (root, or the
// owner keeping a group it belongs to); the permission bits always. Set-id and sticky bits are
// not carried over: the writer may not be the old file's owner.
bool fill(int fd, const Contents& contents, const std::optional<struct stat>& existing) {
    ::flock(fd, LOCK_EX);  // a file system without locks still takes the file
    if (existing) {
        struct stat now {};
        if (::fstat(fd, &now) == 0 && (now.st_uid != existing->st_uid || now.st_gid != existing->st_gid))
            (void)::fchown(fd, existing->st_uid, existing->st_gid);
        if (::fchmod(fd, existing->st_mode & 0777) != 0) return false;
    }
    return contents(fd) && ::fsync(fd) == 0;
}

// Names the unnamed file `fd` `name` in `dir`: directly where this process may (it needs
// CAP_DAC_READ_SEARCH on older kernels), else through its /proc entry.
bool link_unnamed(int fd, int dir, const std::string& name) {
    if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) return false;
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// The new contents, complete and flushed, in the still locked file `tmp` of `dir`; an invalid
// descriptor, with no temporary left, when they could not be written.
Fd stage(int dir, const Target& target, const Contents& bytes, std::string& tmp) {
    if (Fd f{::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666)}; f.fd >= 0) {
        if (!fill(f.fd, bytes, target.existing)) return Fd{};
        for (int attempt = 0; attempt < name_attempts; ++attempt) {
            tmp = temporary_name(target.name);
            if (link_unnamed(f.fd, dir, tmp)) return f;
            if (errno != EEXIST) break;
        }
        // It cannot be named (no /proc, say): write the contents again under a name below.
    }
    // No unnamed files on this file system: the temporary has its name from the start.
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        tmp = temporary_name(target.name);
        Fd f{::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
        if (f.fd < 0) {
            if (errno == EEXIST) continue;
            return Fd{};
        }
        bool filled;
        try {
            filled = fill(f.fd, bytes, target.existing);
        } catch (...) {
            // The contents are made while written (a payload encoded into the file), and making
            // them may throw: the named temporary goes with the failure.
            ::unlinkat(dir, tmp.c_str(), 0);
            throw;
        }
        if (filled) return f;
        ::unlinkat(dir, tmp.c_str(), 0);
        return Fd{};
    }
    return Fd{};
}

} // namespace

bool write_fully(int fd, std::span<const std::byte> bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

std::expected<void, errc> replace_file(const fs::path& path, std::span<const std::byte> bytes) {
    return replace_file(path, [bytes](int fd) { return write_fully(fd, bytes); });
}

std::expected<void, errc> replace_file(const fs::path& path, const Contents& bytes) {
    const auto target = resolve(path);
    if (!target) return std::unexpected(target.error());
    Fd dir{::open(target->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) return std::unexpected(errc::archive_io);
    remove_stale_temporaries(dir.fd, target->name);

    std::string tmp;
    // Held, and so locked, until the temporary's name is gone.
    const Fd f = stage(dir.fd, *target, bytes, tmp);
    if (f.fd < 0) return std::unexpected(errc::archive_io);
    if (!replaceable(dir.fd, target->name) ||
        ::renameat(dir.fd, tmp.c_str(), dir.fd, target->name.c_str()) != 0) {
        ::unlinkat(dir.fd, tmp.c_str(), 0);
        return std::unexpected(errc::archive_io);
    }
    // The data is in place; a directory that cannot be flushed does not undo the rename.
    ::fsync(dir.fd);
    return {};
}

} // namespace zel::rt::detail
