// Timing reports (time_passes) reach standard error through a string. LLVM's own streams on
// descriptor 2 end the process with a fatal error when a write fails, at once or when the stream
// is destroyed at exit (a closed pipe, a full disk, a file-size limit); a report is never worth
// that, so a failed write here is dropped.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>

#include <llvm/Support/raw_ostream.h>

namespace zel::jit::native {

/// Writes what `print` prints into an `llvm::raw_ostream` to standard error, ignoring failure.
template <class Print>
void report_to_stderr(Print&& print) {
    std::string text;
    llvm::raw_string_ostream out(text);
    print(out);
    out.flush();
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace zel::jit::native
