// SPDX-License-Identifier: MIT
// Preloaded into fanout, this changes the world at one exact moment, as
// another process could, so that a test need not win a race to show what
// the program does then: where the program opens a directory with O_PATH
// (as it does to look again at a name in that directory), and a symbolic
// link named as the directory with ".flip" after it waits beside it, that
// link is first renamed over the directory's name. Each flip is made once,
// since the link it came from is gone; nothing else is touched.

#include <array>
#include <climits>
#include <cstdarg>
#include <cstdio>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Open = int (*)(const char*, int, ...);

// The flip waiting beside `path`, made where `flags` open it as a directory
// to look at.
void flip_if_waiting(const char* path, int flags) {
    if ((flags & O_PATH) == 0 || (flags & O_DIRECTORY) == 0) return;
    std::array<char, PATH_MAX> flip{};
    const int length = std::snprintf(flip.data(), flip.size(), "%s.flip", path);
    if (length < 0 || static_cast<std::size_t>(length) >= flip.size()) return;
    struct stat status {};
    if (lstat(flip.data(), &status) != 0 || !S_ISLNK(status.st_mode)) return;
    (void)rename(flip.data(), path);
}

// The mode an open that may create a file is given.
mode_t mode_of(int flags, va_list arguments) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
}

}  // namespace

// The program may call either name, as it was built: with large files, as
// this project builds, its open is open64. Both symbols are this one
// function, which the declarations of <fcntl.h> would otherwise name
// open64 alone, and both go on to the C library's open64, which differs
// from its open only in taking large files.
extern "C" int open_either_way(const char* path, int flags, ...) __asm__("open");
extern "C" int open_either_way64(const char* path, int flags, ...) __asm__("open64") __attribute__((alias("open")));

int open_either_way(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    flip_if_waiting(path, flags);
    static const auto real_open = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open64"));
    return real_open(path, flags, mode);
}
