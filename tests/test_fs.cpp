// SPDX-License-Identifier: MIT
// A file system for the tests, with the faults of real ones on demand:
//
//   test_fs [--fail-close] [--fail-truncate] [--stale-size] MOUNTPOINT
//
// --fail-close     every close of a file fails with EIO, as NFS, CIFS and
//                  FUSE file systems fail it when a write they deferred
//                  fails;
// --fail-truncate  emptying a file or changing its size fails with EIO, as
//                  a server that refuses it would;
// --stale-size     every file is said to be empty, whatever it holds, as a
//                  size cached by a network or FUSE file system can be out
//                  of date, and the kernel asks again at every look.
//
// Mounts itself there (through fusermount3 where it is not root), prints
// "ready" once it serves, and serves until it is unmounted or killed; then
// it prints each file's true size, "PATH SIZE" a line. Where it cannot
// mount, libfuse says why on standard error and it exits non-zero. One flat
// directory; only names and sizes are kept.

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
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fuse3/fuse.h>
#include <sys/stat.h>

namespace {

struct Faults {
    bool fail_close = false;
    bool fail_truncate = false;
    bool stale_size = false;
};

Faults faults;

std::map<std::string, off_t>& files() {
    static std::map<std::string, off_t> sizes;
    return sizes;
}

int get_attributes(const char* path, struct stat* status, fuse_file_info* /*file*/) {
    *status = {};
    if (std::strcmp(path, "/") == 0) {
        status->st_mode = S_IFDIR | 0755;
        status->st_nlink = 2;
        return 0;
    }
    const auto file = files().find(path);
    if (file == files().end()) return -ENOENT;
    status->st_mode = S_IFREG | 0644;
    status->st_nlink = 1;
    status->st_size = faults.stale_size ? 0 : file->second;
    return 0;
}

int create_file(const char* path, mode_t /*mode*/, fuse_file_info* /*file*/) {
    files()[path] = 0;
    return 0;
}

int open_file(const char* path, fuse_file_info* file) {
    const auto found = files().find(path);
    if (found == files().end()) return -ENOENT;
    if ((file->flags & O_TRUNC) == 0) return 0;
    if (faults.fail_truncate) return -EIO;
    found->second = 0;
    return 0;
}

int truncate_file(const char* path, off_t size, fuse_file_info* /*file*/) {
    const auto found = files().find(path);
    if (found == files().end()) return -ENOENT;
    if (faults.fail_truncate) return -EIO;
    found->second = size;
    return 0;
}

int write_file(const char* path, const char* /*bytes*/, size_t size, off_t offset, fuse_file_info* /*file*/) {
    off_t& length = files()[path];
    length = std::max(length, offset + static_cast<off_t>(size));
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

void ending(void* /*private_data*/) {
    for (const auto& [path, size] : files()) std::printf("%s %lld\n", path.c_str(), static_cast<long long>(size));
    (void)std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    for (; !arguments.empty() && arguments.front().starts_with("--"); arguments.erase(arguments.begin())) {
        if (arguments.front() == "--fail-close") {
            faults.fail_close = true;
        } else if (arguments.front() == "--fail-truncate") {
            faults.fail_truncate = true;
        } else if (arguments.front() == "--stale-size") {
            faults.stale_size = true;
        } else {
            break;
        }
    }
    if (arguments.size() != 1) {
        (void)std::fputs("usage: test_fs [--fail-close] [--fail-truncate] [--stale-size] MOUNTPOINT\n", stderr);
        return 2;
    }
    fuse_operations operations{};
    operations.getattr = get_attributes;
    operations.create = create_file;
    operations.open = open_file;
    operations.truncate = truncate_file;
    operations.write = write_file;
    operations.flush = flush_file;
    operations.init = serving;
    operations.destroy = ending;
    // In the foreground and on one thread, so that it ends with its process.
    char name[] = "test_fs";
    char foreground[] = "-f";
    char single_thread[] = "-s";
    char* fuse_arguments[] = {name, foreground, single_thread, argv[argc - 1], nullptr};
    return fuse_main(4, fuse_arguments, &operations, nullptr);
}
