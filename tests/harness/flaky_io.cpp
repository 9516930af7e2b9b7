// SPDX-License-Identifier: MIT
// Preloaded into a program under test, this makes read and write behave as
// the system is allowed to: every other call is interrupted by a signal
// (EINTR) before it does anything, and a write takes at most half of what
// it is given. A program that copies correctly must still deliver every byte.
//
// Only the program's own calls are reached: the C library's stream writes
// through a call of its own that no preload can replace. So that a test can
// tell what was really exercised, the counts of what was done are written at
// exit to the file that FLAKY_IO_REPORT names, as
// "reads interrupted N, writes interrupted N, writes shortened N".

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using Write = ssize_t (*)(int, const void*, size_t);

Write real_write() {
    static const auto function = next<Write>("write");
    return function;
}

// True every other time it is asked: the calls that fail with EINTR.
bool interrupt_this_call() {
    static bool interrupt = false;
    interrupt = !interrupt;
    return interrupt;
}

std::atomic<long> reads_interrupted{0};
std::atomic<long> writes_interrupted{0};
std::atomic<long> writes_shortened{0};

[[gnu::destructor]] void write_report() {
    const char* path = std::getenv("FLAKY_IO_REPORT");
    if (path == nullptr) return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char text[128];
    const int length =
        std::snprintf(text, sizeof text, "reads interrupted %ld, writes interrupted %ld, writes shortened %ld",
                      reads_interrupted.load(), writes_interrupted.load(), writes_shortened.load());
    if (length > 0) (void)real_write()(fd, text, static_cast<size_t>(length));
    close(fd);
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    static const auto real_read = next<ssize_t (*)(int, void*, size_t)>("read");
    if (interrupt_this_call()) {
        ++reads_interrupted;
        errno = EINTR;
        return -1;
    }
    return real_read(fd, buffer, count);
}

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
    if (interrupt_this_call()) {
        ++writes_interrupted;
        errno = EINTR;
        return -1;
    }
    if (count > 1) ++writes_shortened;
    return real_write()(fd, buffer, count > 1 ? count / 2 : count);
}
