// SPDX-License-Identifier: MIT
// Creating or emptying a named file in two steps, with a look between them:
// the name is first looked up without emptying anything, and then the very
// object it led to is opened and emptied, never whatever the name leads to
// a moment later.
//
// The second step is a real open with O_TRUNC of that object, through its
// entry in /proc/self/fd, so that it means all that an open of the name
// with O_TRUNC means: the file's times are marked even when it is empty
// already, a kernel control file (tracefs, /proc, /sys) is cleared by its
// own open, a FUSE or network file system is asked to empty the file
// whatever size it has cached, and an overlay copies a file of its lower
// layer up without its data. Where /proc is not there, the file is opened
// by name without O_TRUNC and, once looked at, cut to length 0: that marks
// the times and reaches the file system, but clears no control file.
#pragma once

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace io {

// Where this process's open descriptors can be opened again: /proc/self/fd,
// held open once it is known to be the kernel's own. -1 where /proc is not
// mounted, or something else is mounted there.
inline int open_reopening_directory() {
    const int fd = open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct statfs system {};
    if (fstatfs(fd, &system) == 0 && system.f_type == PROC_SUPER_MAGIC) return fd;
    close(fd);
    return -1;
}

// The same, opened at the first call and kept. A plain integer, with no
// guard around its first use: the programs are single-threaded, and a
// guarded static would bring in the C++ runtime.
inline int reopening_directory() {
    constexpr int not_yet_opened = -2;
    static int directory = not_yet_opened;
    if (directory == not_yet_opened) directory = open_reopening_directory();
    return directory;
}

// A file or FIFO of another user: the kernel may keep it from being written
// when it sits in a sticky directory that others can write, a protection
// that only an open by name that may create the file calls on.
inline bool guarded_by_sticky_directory(const struct stat& status) {
    return (S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode)) && status.st_uid != geteuid();
}

// The first step: a descriptor of what `name` leads to, with nothing
// emptied, for the caller to look at before open_emptied. Where it can be
// reopened, it is an O_PATH descriptor, which opens nothing: no FIFO waits
// for a reader, no device acts, no file of an overlay's lower layer is
// copied up. Otherwise, and wherever the look finds nothing or a file that
// sticky directories guard, the name is opened for writing as the open with
// O_TRUNC would open it, without O_TRUNC: a new file is created, 0766 less
// the umask, through a dangling symbolic link too, and a name that cannot
// be opened fails with that open's own error.
inline int look_up(const char* name) {
    if (reopening_directory() >= 0) {
        const int found = open(name, O_PATH);
        struct stat status {};
        if (found >= 0 && fstat(found, &status) == 0 && !guarded_by_sticky_directory(status)) return found;
        if (found >= 0) close(found);
    }
    return open(name, O_WRONLY | O_CREAT, 0766);
}

// The second step: opens for writing, and empties, the very object that
// `looked_up` leads to, and lets go of `looked_up`. A FIFO, a device or a
// directory is opened as an open of its name would open it: waiting for a
// reader, acting, or failing. -1, with errno set, when it cannot be opened
// or emptied.
inline int open_emptied(int looked_up) {
    int opened = looked_up;
    if (const int directory = reopening_directory(); directory >= 0) {
        // A descriptor's decimal digits and the terminating zero.
        std::array<char, std::numeric_limits<int>::digits10 + 2> entry{};
        std::to_chars(entry.data(), entry.data() + entry.size() - 1, looked_up);
        opened = openat(directory, entry.data(), O_WRONLY | O_TRUNC);
    } else {
        struct stat status {};
        if (fstat(looked_up, &status) != 0 || (S_ISREG(status.st_mode) && ftruncate(looked_up, 0) != 0)) opened = -1;
    }
    if (opened != looked_up) {
        const int error = errno;
        close(looked_up);
        errno = error;
    }
    return opened;
}

}  // namespace io
