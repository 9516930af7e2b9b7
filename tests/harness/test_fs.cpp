// SPDX-License-Identifier: MIT
// A file system for the tests, with the faults of real ones on demand:
//
//   test_fs [--fail-close] [--fail-truncate] [--stale-size]
//           [--short-writes] [--interrupted-writes] [--write-once] MOUNTPOINT
//
// --fail-close          every close of a file fails with EIO, as NFS, CIFS
//                       and FUSE file systems fail it when a write they
//                       deferred fails;
// --fail-truncate       emptying a file or changing its size fails with EIO,
//                       as a server that refuses it would;
// --stale-size          every file is said to be empty, whatever it holds, as
//                       a size cached by a network or FUSE file system can be
//                       out of date, and the kernel asks again at every look;
// --short-writes        every write takes half of what it is given, a byte at
//                       least, as a server short of room for the moment may;
// --interrupted-writes  every other write takes nothing and fails with EINTR,
//                       as a server interrupted while it waited may;
// --write-once          an existing file opened for writing without being
//                       emptied by that open fails with EPERM, as a server
//                       that takes only whole files (an object store) does.
//
// It serves the regular files that MOUNTPOINT holds when it mounts there,
// with their owners, mounts itself there (through fusermount3 where it is
// not root), prints "ready" once it serves, and serves until it is unmounted or killed. Then
// it leaves in MOUNTPOINT each file as it then is (its bytes, mode and time
// of last change) and prints each file's true size, "PATH SIZE" a line.
// Where it cannot mount, libfuse says why on standard error and it exits
// non-zero. One flat directory.

// It hands libfuse3 a struct stat, so it is built with the library's time_t,
// which Debian 12 leaves at the C library's default: on a 32-bit target the
// build's 64-bit times would lay the struct out otherwise (on MIPS its mode
// too), and every file would be an I/O error.
#undef _TIME_BITS
#define FUSE_USE_VERSION 31

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Faults {
    bool fail_close = false;
    bool fail_truncate = false;
    bool stale_size = false;
    bool short_writes = false;
    bool interrupted_writes = false;
    bool write_once = false;
};

Faults faults;

struct File {
    std::string bytes{};
    mode_t mode = 0644;
    timespec changed{};  // the time of the last change to its bytes
    uid_t owner = 0;
    gid_t group = 0;
};

std::map<std::string, File>& files() {
    static std::map<std::string, File> served;
    return served;
}

timespec now() {
    timespec time{};
    (void)clock_gettime(CLOCK_REALTIME, &time);
    return time;
}

File* find(const char* path) {
    const auto found = files().find(path);
    return found == files().end() ? nullptr : &found->second;
}

int get_attributes(const char* path, struct stat* status, fuse_file_info* /*file*/) {
    *status = {};
    if (std::strcmp(path, "/") == 0) {
        status->st_mode = S_IFDIR | 0755;
        status->st_nlink = 2;
        return 0;
    }
    const File* file = find(path);
    if (file == nullptr) return -ENOENT;
    status->st_mode = S_IFREG | file->mode;
    status->st_nlink = 1;
    status->st_uid = file->owner;
    status->st_gid = file->group;
    status->st_size = faults.stale_size ? 0 : static_cast<off_t>(file->bytes.size());
    status->st_mtim = file->changed;
    status->st_ctim = file->changed;
    return 0;
}

int create_file(const char* path, mode_t mode, fuse_file_info* /*file*/) {
    const fuse_context* caller = fuse_get_context();
    files()[path] = File{.mode = mode & 07777, .changed = now(), .owner = caller->uid, .group = caller->gid};
    return 0;
}

// Changes a file's size, as emptying it or cutting it to length does.
int resize(const char* path, off_t size) {
    File* file = find(path);
    if (file == nullptr) return -ENOENT;
    if (faults.fail_truncate) return -EIO;
    file->bytes.resize(static_cast<std::size_t>(size));
    file->changed = now();
    return 0;
}

int open_file(const char* path, fuse_file_info* file) {
    if (find(path) == nullptr) return -ENOENT;
    const bool emptied = (file->flags & O_TRUNC) != 0;
    if (faults.write_once && (file->flags & O_ACCMODE) != O_RDONLY && !emptied) return -EPERM;
    return emptied ? resize(path, 0) : 0;
}

int truncate_file(const char* path, off_t size, fuse_file_info* /*file*/) { return resize(path, size); }

int change_mode(const char* path, mode_t mode, fuse_file_info* /*file*/) {
    File* file = find(path);
    if (file == nullptr) return -ENOENT;
    file->mode = mode & 07777;
    return 0;
}

int change_times(const char* path, const timespec times[2], fuse_file_info* /*file*/) {
    File* file = find(path);
    if (file == nullptr) return -ENOENT;
    if (times[1].tv_nsec != UTIME_OMIT) file->changed = times[1].tv_nsec == UTIME_NOW ? now() : times[1];
    return 0;
}

int read_file(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* /*file*/) {
    const File* file = find(path);
    if (file == nullptr) return -ENOENT;
    const auto at = static_cast<std::size_t>(offset);
    if (at >= file->bytes.size()) return 0;
    const std::size_t count = std::min(size, file->bytes.size() - at);
    (void)file->bytes.copy(buffer, count, at);
    return static_cast<int>(count);
}

int write_file(const char* path, const char* bytes, size_t size, off_t offset, fuse_file_info* /*file*/) {
    static bool interrupt_next = true;
    if (faults.interrupted_writes && std::exchange(interrupt_next, !interrupt_next)) return -EINTR;
    if (faults.short_writes && size > 1) size /= 2;
    File& file = files()[path];
    const auto at = static_cast<std::size_t>(offset);
    if (file.bytes.size() < at + size) file.bytes.resize(at + size);
    file.bytes.replace(at, size, bytes, size);
    file.changed = now();
    return static_cast<int>(size);
}

int flush_file(const char* /*path*/, fuse_file_info* /*file*/) { return faults.fail_close ? -EIO : 0; }

void* serving(fuse_conn_info* /*connection*/, fuse_config* config) {
    // A size said once would otherwise be believed for a second.
    if (faults.stale_size) config->attr_timeout = 0;
    (void)std::puts("ready");
    (void)std::fflush(stdout);
    return nullptr;
}

// The regular files a directory holds, to be served.
void take_files_from(const std::filesystem::path& directory) {
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (!entry.is_regular_file()) continue;
        struct stat status {};
        if (stat(entry.path().c_str(), &status) != 0) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        File file{.bytes = std::string(std::istreambuf_iterator<char>(in), {}),
                  .mode = status.st_mode & 07777,
                  .changed = status.st_mtim,
                  .owner = status.st_uid,
                  .group = status.st_gid};
        files()["/" + entry.path().filename().string()] = std::move(file);
    }
}

// Leaves each file in the directory it was mounted on, now that the mount is
// gone; a file it cannot leave there is said to hold no bytes.
void leave_files_in(const std::filesystem::path& directory) {
    for (auto& [path, file] : files()) {
        const std::filesystem::path left = directory / path.substr(1);
        std::ofstream out(left, std::ios::binary | std::ios::trunc);
        out.write(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
        out.close();
        const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, file.changed};
        if (!out || chmod(left.c_str(), file.mode) != 0 || utimensat(AT_FDCWD, left.c_str(), times, 0) != 0) {
            (void)std::fprintf(stderr, "test_fs: cannot leave %s: %s\n", left.c_str(), std::strerror(errno));
        }
    }
}

void print_sizes() {
    for (const auto& [path, file] : files()) std::printf("%s %zu\n", path.c_str(), file.bytes.size());
    (void)std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::map<std::string_view, bool Faults::*> options{{"--fail-close", &Faults::fail_close},
                                                             {"--fail-truncate", &Faults::fail_truncate},
                                                             {"--stale-size", &Faults::stale_size},
                                                             {"--short-writes", &Faults::short_writes},
                                                             {"--interrupted-writes", &Faults::interrupted_writes},
                                                             {"--write-once", &Faults::write_once}};
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    for (; !arguments.empty() && options.contains(arguments.front()); arguments.erase(arguments.begin())) {
        faults.*options.at(arguments.front()) = true;
    }
    if (arguments.size() != 1 || arguments.front().starts_with("--")) {
        (void)std::fputs(
            "usage: test_fs [--fail-close] [--fail-truncate] [--stale-size] [--short-writes] "
            "[--interrupted-writes] [--write-once] MOUNTPOINT\n",
            stderr);
        return 2;
    }
    const std::filesystem::path mountpoint(arguments.front());
    take_files_from(mountpoint);
    fuse_operations operations{};
    operations.getattr = get_attributes;
    operations.create = create_file;
    operations.open = open_file;
    operations.truncate = truncate_file;
    operations.chmod = change_mode;
    operations.utimens = change_times;
    operations.read = read_file;
    operations.write = write_file;
    operations.flush = flush_file;
    operations.init = serving;
    // In the foreground and on one thread, so that it ends with its process.
    char name[] = "test_fs";
    char foreground[] = "-f";
    char single_thread[] = "-s";
    char* fuse_arguments[] = {name, foreground, single_thread, argv[argc - 1], nullptr};
    const int status = fuse_main(4, fuse_arguments, &operations, nullptr);
    if (status != 0) return status;
    leave_files_in(mountpoint);
    print_sizes();
    return 0;
}
