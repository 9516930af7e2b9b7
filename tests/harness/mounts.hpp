// SPDX-License-Identifier: MIT
// File systems and devices a case mounts or attaches, undone when it ends:
// any mount, the tests' own FUSE file system, a loop device.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness/files.hpp"
#include "harness/run.hpp"

namespace test {

// Unmounts a file system when the case ends, however it ends.
class Unmount {
public:
    explicit Unmount(std::filesystem::path mountpoint) : at_(std::move(mountpoint)) {}
    Unmount(const Unmount&) = delete;
    Unmount& operator=(const Unmount&) = delete;
    ~Unmount();

private:
    std::filesystem::path at_;
};

// The tests' own FUSE file system, mounted at `mountpoint` with the faults
// asked for (`--fail-close`, `--fail-truncate`, `--stale-size`,
// `--short-writes`, `--interrupted-writes`, `--write-once`) and served until `finish`, or
// the end of the case, unmounts it. It serves the files `mountpoint` held,
// and `finish` leaves them there as they then are.
class TestFs {
public:
    TestFs(std::filesystem::path mountpoint, std::vector<std::string> faults);
    TestFs(const TestFs&) = delete;
    TestFs& operator=(const TestFs&) = delete;
    ~TestFs();

    // Why it does not serve here, where it does not.
    const std::optional<std::string>& why_not() const { return why_not_; }
    // Unmounts it and waits until its files are left where it served them:
    // then each file's true size, "PATH SIZE" a line.
    std::string finish();

private:
    std::filesystem::path at_;
    std::optional<Process> server_;
    std::optional<std::string> why_not_;
};

// A loop device on a file of the test's own, detached when the case ends.
class LoopDevice {
public:
    explicit LoopDevice(const std::filesystem::path& backing);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    // Why no loop device could be made here; empty when one was.
    const std::string& why_not() const { return why_not_; }
    const std::string& path() const { return path_; }
    // Passes what was written to the device on to its file.
    void flush() const;

private:
    void fail(const std::string& what);

    std::string path_;
    Descriptor device_;
    bool attached_ = false;
    std::string why_not_;
};

}  // namespace test
