// SPDX-License-Identifier: MIT
// The outside tools the build looked for, and how a test runs one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "harness/run.hpp"

namespace test {

// An outside tool the build looked for: its path, empty where it is
// missing, and the Debian package that brings it.
struct OutsideTool {
    std::string_view path;
    std::string_view package;

    bool missing() const { return path.empty(); }
    std::string why_missing() const {
        return std::string(package) + " is not installed (apt-get install " + std::string(package) + ")";
    }
};

inline constexpr OutsideTool strace_tool{STRACE_PATH, "strace"};
inline constexpr OutsideTool valgrind_tool{VALGRIND_PATH, "valgrind"};
inline constexpr OutsideTool readelf_tool{READELF_PATH, "binutils"};
inline constexpr OutsideTool dpkg_deb_tool{DPKG_DEB_PATH, "dpkg"};
inline constexpr OutsideTool dpkg_architecture_tool{DPKG_ARCHITECTURE_PATH, "dpkg-dev"};
inline constexpr OutsideTool lintian_tool{LINTIAN_PATH, "lintian"};
inline constexpr OutsideTool tar_tool{TAR_PATH, "tar"};
inline constexpr OutsideTool chroot_tool{CHROOT_PATH, "coreutils"};
inline constexpr OutsideTool unshare_tool{UNSHARE_PATH, "util-linux"};
inline constexpr OutsideTool touch_tool{TOUCH_PATH, "coreutils"};
// The tests' own file system, built only where libfuse3 is there to build it.
inline constexpr OutsideTool test_fs_tool{TEST_FS_PATH, "libfuse3-dev fuse3"};

// An outside tool the tests call on: never run under memcheck, whatever
// the suite does.
Spec outside_memcheck(std::string path, std::vector<std::string> args);
Spec outside_memcheck(const OutsideTool& outside, std::vector<std::string> args);

}  // namespace test
