// SPDX-License-Identifier: MIT
// A file system for the tests whose files take every write and then fail
// when they are closed, as NFS, CIFS and FUSE file systems do when a write
// they deferred fails: each flush of a file is answered with EIO.
//
//   failing_close_fs MOUNTPOINT
//
// Mounts itself there (through fusermount3 where it is not root), prints
// "ready" once it serves, and serves until it is unmounted or killed. Where
// it cannot mount, libfuse says why on standard error and it exits non-zero.
// One flat directory; only names and sizes are kept.

#define FUSE_USE_VERSION 31

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <fuse3/fuse.h>
#include <sys/stat.h>

namespace {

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
    status->st_size = file->second;
    return 0;
}

int create_file(const char* path, mode_t /*mode*/, fuse_file_info* /*file*/) {
    files()[path] = 0;
    return 0;
}

int open_file(const char* path, fuse_file_info* file) {
    const auto found = files().find(path);
    if (found == files().end()) return -ENOENT;
    if ((file->flags & O_TRUNC) != 0) found->second = 0;
    return 0;
}

int truncate_file(const char* path, off_t size, fuse_file_info* /*file*/) {
    const auto found = files().find(path);
    if (found == files().end()) return -ENOENT;
    found->second = size;
    return 0;
}

int write_file(const char* path, const char* /*bytes*/, size_t size, off_t offset, fuse_file_info* /*file*/) {
    off_t& length = files()[path];
    length = std::max(length, offset + static_cast<off_t>(size));
    return static_cast<int>(size);
}

// What the file system is for: every close of every file fails.
int flush_file(const char* /*path*/, fuse_file_info* /*file*/) { return -EIO; }

void* serving(fuse_conn_info* /*connection*/, fuse_config* /*config*/) {
    (void)std::puts("ready");
    (void)std::fflush(stdout);
    return nullptr;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        (void)std::fputs("usage: failing_close_fs MOUNTPOINT\n", stderr);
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
    // In the foreground and on one thread, so that it ends with its process.
    char name[] = "failing_close_fs";
    char foreground[] = "-f";
    char single_thread[] = "-s";
    char* arguments[] = {name, foreground, single_thread, argv[1], nullptr};
    return fuse_main(4, arguments, &operations, nullptr);
}
