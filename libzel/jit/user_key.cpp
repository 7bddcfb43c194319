// The user's key: the secret under which zel tags the object code it retains and the host
// identities it records. 32 random bytes in a file of mode 0600 that only its owner may read or
// write, made on first need in the user's cache directory (ZEL_KEY_FILE names another file).
// Everything keyed is refused when the key file is missing, unreadable, or readable by anybody
// but its owner.
#include "user_key.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "native/file_bytes.hpp"
#include "zel/sealed_object.hpp"

namespace zel::jit {

using native::Descriptor;
using native::read_exactly;
using native::write_exactly;

namespace {

Refusal refused(std::string text) { return Refusal{errc::jit_object, std::move(text)}; }

std::string errno_text(const std::string& what, int error) { return what + ": " + std::strerror(error); }

/// Creates each missing directory of `path`'s parent, private to the user.
void make_parents(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0700);  // an existing one is fine; errors show at open
}

/// Reads the key, refusing a file that is not a regular file of exactly the key's size, owned
/// by this user and closed to everybody else. Opened without waiting: a FIFO there must be
/// refused, not block the compilation that needs the key.
std::expected<Key, Refusal> read_key(const std::string& path) {
    Descriptor d{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
    if (d.fd < 0) return std::unexpected(refused(errno_text("cannot open the kernel key " + path, errno)));
    struct stat st {};
    if (::fstat(d.fd, &st) != 0) return std::unexpected(refused(errno_text("cannot inspect the kernel key " + path, errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(refused("the kernel key " + path + " is not a regular file"));
    if (st.st_uid != ::geteuid()) return std::unexpected(refused("the kernel key " + path + " belongs to another user"));
    if ((st.st_mode & 077) != 0)
        return std::unexpected(refused("the kernel key " + path + " is open to other users (it must have mode 0600)"));
    if (st.st_size != static_cast<off_t>(key_size))
        return std::unexpected(refused("the kernel key " + path + " does not hold " + std::to_string(key_size) + " bytes"));
    Key key{};
    if (!read_exactly(d.fd, key.data(), key.size()))
        return std::unexpected(refused(errno_text("cannot read the kernel key " + path, errno)));
    return key;
}

/// `n` bytes from the kernel's random source.
bool random_bytes(unsigned char* out, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::getrandom(out, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

/// Makes a new key at `path` unless another process made one first: the key is written to a
/// private temporary file and linked into place, which fails where a key already exists, so
/// every process ends up with the same key.
void create_key(const std::string& path) {
    make_parents(path);
    Key key{};
    if (!random_bytes(key.data(), key.size())) return;
    std::string temporary = path + ".XXXXXX";
    Descriptor d{::mkostemp(temporary.data(), O_CLOEXEC)};  // mode 0600
    if (d.fd < 0) return;
    const bool written = write_exactly(d.fd, key.data(), key.size()) && ::fsync(d.fd) == 0;
    explicit_bzero(key.data(), key.size());
    if (written) (void)::link(temporary.c_str(), path.c_str());
    ::unlink(temporary.c_str());
}

} // namespace

std::expected<Key, Refusal> user_key() {
    auto path = key_path();
    if (!path) return std::unexpected(std::move(path.error()));
    auto key = read_key(*path);
    if (key || ::access(path->c_str(), F_OK) == 0 || errno != ENOENT) return key;
    create_key(*path);
    return read_key(*path);
}


std::expected<std::string, Refusal> key_path() {
    if (const char* named = std::getenv("ZEL_KEY_FILE"); named && *named) {
        if (named[0] != '/') return std::unexpected(refused("ZEL_KEY_FILE must be an absolute path"));
        return std::string(named);
    }
    std::string cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
        cache = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') {
            const passwd* user = ::getpwuid(::geteuid());
            home = user ? user->pw_dir : nullptr;
        }
        if (!home || home[0] != '/') return std::unexpected(refused("no cache directory for the kernel key (set HOME or ZEL_KEY_FILE)"));
        cache = std::string(home) + "/.cache";
    }
    return cache + "/zel/kernel.key";
}

} // namespace zel::jit
