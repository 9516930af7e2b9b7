// SPDX-License-Identifier: MIT
// Preloaded into a program under test, this makes read and write behave as
// the system is allowed to: every other call is interrupted by a signal
// (EINTR) before it does anything, and a write takes at most half of what
// it is given. A program that copies correctly must still deliver every byte.

#include <cerrno>
#include <cstddef>

#include <dlfcn.h>
#include <unistd.h>

namespace {

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// True every other time it is asked: the calls that fail with EINTR.
bool interrupt_this_call() {
    static bool interrupt = false;
    interrupt = !interrupt;
    return interrupt;
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    static const auto real_read = next<ssize_t (*)(int, void*, size_t)>("read");
    if (interrupt_this_call()) {
        errno = EINTR;
        return -1;
    }
    return real_read(fd, buffer, count);
}

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
    static const auto real_write = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (interrupt_this_call()) {
        errno = EINTR;
        return -1;
    }
    return real_write(fd, buffer, count > 1 ? count / 2 : count);
}
