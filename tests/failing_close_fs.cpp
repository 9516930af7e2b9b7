// SPDX-License-Identifier: MIT
// A file system for the tests whose files take every write and then fail
// when they are closed, as NFS, CIFS and FUSE file systems do when a write
// they deferred fails: each flush of a file is answered with EIO.
//
//   failing_close_fs MOUNTPOINT
//
// Mounts itself there (root only), prints "ready" once it serves, and serves
// until it is unmounted or killed. Where it cannot mount, it says why on
// standard error and exits with 77. It speaks the kernel's FUSE protocol
// directly, in a single flat directory, and keeps only names and sizes.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int cannot_mount = 77;

struct File {
    std::uint64_t node = 0;
    std::uint64_t size = 0;
};

class FailingCloseFs {
public:
    explicit FailingCloseFs(int device) : device_(device) {}

    // Answers requests until the file system is unmounted.
    void serve() {
        std::vector<char> request(FUSE_MIN_READ_BUFFER + max_write);
        for (;;) {
            const ssize_t length = read(device_, request.data(), request.size());
            if (length < 0 && (errno == EINTR || errno == ENOENT)) continue;
            if (length < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // unmounted
            fuse_in_header header{};
            std::memcpy(&header, request.data(), sizeof header);
            if (!answer(header, request.data() + sizeof header)) return;
        }
    }

private:
    static constexpr std::uint32_t max_write = 128 * 1024;

    // False when the kernel says the file system is going away.
    bool answer(const fuse_in_header& header, const char* body) {
        switch (header.opcode) {
            case FUSE_INIT: {
                fuse_init_in in{};
                std::memcpy(&in, body, sizeof in);
                fuse_init_out out{};
                out.major = FUSE_KERNEL_VERSION;
                out.minor = std::min<std::uint32_t>(in.minor, FUSE_KERNEL_MINOR_VERSION);
                out.max_readahead = in.max_readahead;
                out.max_write = max_write;
                reply(header, out);
                return true;
            }
            case FUSE_LOOKUP: {
                const auto found = files_.find(body);
                if (found == files_.end()) return fail(header, ENOENT);
                reply(header, entry(found->second));
                return true;
            }
            case FUSE_GETATTR:
            case FUSE_SETATTR: {
                File* file = file_of(header.nodeid);
                if (header.opcode == FUSE_SETATTR && file != nullptr) {
                    fuse_setattr_in in{};
                    std::memcpy(&in, body, sizeof in);
                    if ((in.valid & FATTR_SIZE) != 0) file->size = in.size;
                }
                fuse_attr_out out{};
                out.attr = attributes(header.nodeid, file);
                reply(header, out);
                return true;
            }
            case FUSE_CREATE: {
                File& file = files_[body + sizeof(fuse_create_in)];
                if (file.node == 0) file.node = next_node_++;
                struct {
                    fuse_entry_out entry;
                    fuse_open_out open;
                } out{entry(file), {}};
                reply(header, out);
                return true;
            }
            case FUSE_OPEN:
                reply(header, fuse_open_out{});
                return true;
            case FUSE_WRITE: {
                fuse_write_in in{};
                std::memcpy(&in, body, sizeof in);
                if (File* file = file_of(header.nodeid)) file->size = std::max(file->size, in.offset + in.size);
                fuse_write_out out{};
                out.size = in.size;
                reply(header, out);
                return true;
            }
            case FUSE_FLUSH:
                return fail(header, EIO);  // the whole point
            case FUSE_RELEASE:
                reply(header);
                return true;
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
            case FUSE_INTERRUPT:
                return true;  // no answer expected
            case FUSE_DESTROY:
                reply(header);
                return false;
            default:
                return fail(header, ENOSYS);
        }
    }

    File* file_of(std::uint64_t node) {
        for (auto& [name, file] : files_) {
            if (file.node == node) return &file;
        }
        return nullptr;
    }

    static fuse_attr attributes(std::uint64_t node, const File* file) {
        fuse_attr attr{};
        attr.ino = node;
        attr.mode = file != nullptr ? S_IFREG | 0644 : S_IFDIR | 0755;
        attr.nlink = file != nullptr ? 1 : 2;
        attr.size = file != nullptr ? file->size : 0;
        attr.uid = getuid();
        attr.gid = getgid();
        attr.blksize = 4096;
        return attr;
    }

    static fuse_entry_out entry(const File& file) {
        fuse_entry_out out{};
        out.nodeid = file.node;
        out.attr = attributes(file.node, &file);
        return out;
    }

    template <typename Body>
    void reply(const fuse_in_header& header, const Body& body) {
        std::vector<char> message(sizeof(fuse_out_header) + sizeof body);
        const fuse_out_header out{static_cast<std::uint32_t>(message.size()), 0, header.unique};
        std::memcpy(message.data(), &out, sizeof out);
        std::memcpy(message.data() + sizeof out, &body, sizeof body);
        send(message);
    }

    void reply(const fuse_in_header& header) {
        const fuse_out_header out{sizeof out, 0, header.unique};
        send({reinterpret_cast<const char*>(&out), reinterpret_cast<const char*>(&out) + sizeof out});
    }

    bool fail(const fuse_in_header& header, int error) {
        const fuse_out_header out{sizeof out, -error, header.unique};
        send({reinterpret_cast<const char*>(&out), reinterpret_cast<const char*>(&out) + sizeof out});
        return true;
    }

    void send(const std::vector<char>& message) const {
        // A request interrupted meanwhile is answered into the void: ENOENT.
        [[maybe_unused]] const ssize_t sent = write(device_, message.data(), message.size());
    }

    int device_;
    std::map<std::string, File, std::less<>> files_;
    std::uint64_t next_node_ = FUSE_ROOT_ID + 1;
};

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        (void)std::fprintf(stderr, "usage: failing_close_fs MOUNTPOINT\n");
        return 2;
    }
    const int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device < 0) {
        (void)std::fprintf(stderr, "/dev/fuse: %s\n", std::strerror(errno));
        return cannot_mount;
    }
    const std::string options = "fd=" + std::to_string(device) + ",rootmode=40000,user_id=" + std::to_string(getuid()) +
                                ",group_id=" + std::to_string(getgid());
    if (mount("failing_close_fs", argv[1], "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        (void)std::fprintf(stderr, "mount: %s\n", std::strerror(errno));
        return cannot_mount;
    }
    (void)std::printf("ready\n");
    (void)std::fflush(stdout);
    FailingCloseFs(device).serve();
    return 0;
}
