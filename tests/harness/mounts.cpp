// SPDX-License-Identifier: MIT
#include "harness/mounts.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "harness/outside_tools.hpp"

namespace test {

Unmount::~Unmount() { umount2(at_.c_str(), MNT_DETACH); }

TestFs::TestFs(std::filesystem::path mountpoint, std::vector<std::string> faults) : at_(std::move(mountpoint)) {
    if (test_fs_tool.missing()) {
        why_not_ = test_fs_tool.why_missing();
        return;
    }
    faults.push_back(at_.string());
    server_.emplace(outside_memcheck(test_fs_tool, std::move(faults)));
    if (server_->receive(6, 10s) == "ready\n") return;
    // A server that mounted but cannot serve is let go of, and stopped.
    umount2(at_.c_str(), MNT_DETACH);
    std::string said = server_->finish({.timeout = 2s, .overrun_fails_case = false}).err;
    while (said.ends_with('\n')) said.pop_back();
    why_not_ = "no FUSE file system can be mounted here: " + said;
#if defined(EMULATOR) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    *why_not_ +=
        " (under qemu-user, a big-endian server reads FUSE's messages in the kernel's byte order, which "
        "qemu does not translate)";
#endif
    server_.reset();
}

TestFs::~TestFs() {
    if (server_) umount2(at_.c_str(), MNT_DETACH);
}

std::string TestFs::finish() {
    if (!server_) return {};
    umount2(at_.c_str(), MNT_DETACH);
    std::string sizes = server_->finish().out;
    server_.reset();
    return sizes.starts_with("ready\n") ? sizes.substr(6) : sizes;
}

LoopDevice::LoopDevice(const std::filesystem::path& backing) {
    const Descriptor control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    const Descriptor file(open(backing.c_str(), O_RDWR | O_CLOEXEC));
    // Another test may take the free device between asking and attaching
    // (EBUSY), or be letting it go, which refuses every open meanwhile
    // (ENXIO): either way another free device is asked for.
    for (int attempt = 0; attempt < 10 && !attached_; ++attempt) {
        const int number = control.is_open() ? ioctl(control.get(), LOOP_CTL_GET_FREE) : -1;
        if (number < 0) {
            fail("/dev/loop-control");
            return;
        }
        path_ = "/dev/loop" + std::to_string(number);
        device_ = Descriptor(open(path_.c_str(), O_RDWR | O_CLOEXEC));
        attached_ = device_.is_open() && ioctl(device_.get(), LOOP_SET_FD, file.get()) == 0;
        if (!attached_ && errno != EBUSY && errno != ENXIO) break;
    }
    if (!attached_) fail(path_);
}

LoopDevice::~LoopDevice() {
    if (attached_) ioctl(device_.get(), LOOP_CLR_FD, 0);
}

void LoopDevice::flush() const { (void)fsync(device_.get()); }

void LoopDevice::fail(const std::string& what) {
    why_not_ =
        "no loop device can be made here (it needs root and /dev/loop-control): " + what + ": " + std::strerror(errno);
}
}  // namespace test
