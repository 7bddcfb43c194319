// Which kernel cache directories are used. A cache entry is object code this process links and
// runs, and opening one is trusted not to block: a directory that anybody but its owner may write,
// or that belongs to another user, could be given entries by someone else (a FIFO whose reader
// never returns, a file of any size, a name made ready for an entry to come), so the cache keeps
// out of it. The rule is the mode and owner alone, sticky or not: a sticky directory still lets
// others create names in it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zel/corelib.hpp"

namespace zel::jit {

namespace {

CacheDirRefusal refusal_of(const struct stat& st) noexcept {
    if (!S_ISDIR(st.st_mode)) return CacheDirRefusal::none;  // no cache there at all
    if (st.st_uid != ::geteuid()) return CacheDirRefusal::owned_by_another_user;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return CacheDirRefusal::writable_by_others;
    return CacheDirRefusal::none;
}

} // namespace

CacheDirRefusal cache_dir_refusal(int dir) noexcept {
    struct stat st {};
    return ::fstat(dir, &st) == 0 ? refusal_of(st) : CacheDirRefusal::none;
}

CacheDirRefusal cache_dir_refusal(const std::string& path) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? refusal_of(st) : CacheDirRefusal::none;
}

std::string_view describe(CacheDirRefusal refusal) noexcept {
    switch (refusal) {
    case CacheDirRefusal::none: return "usable";
    case CacheDirRefusal::writable_by_others: return "writable by others than its owner";
    case CacheDirRefusal::owned_by_another_user: return "owned by another user";
    }
    return "usable";
}

} // namespace zel::jit
