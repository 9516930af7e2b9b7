// SPDX-License-Identifier: MIT
// What holds for both programs alike: they load the C library alone, they
// lose nothing to interrupted calls or short writes, and they leave the
// broken-pipe signal as they found it.

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process.hpp"

namespace test {
namespace {

struct Program {
    const char* name;
    const char* path;
    std::vector<std::string> files;  // named on the command line; each must get the input
    friend void PrintTo(const Program& p, std::ostream* out) { *out << p.name; }
};

class Programs : public ::testing::TestWithParam<Program> {
protected:
    Spec program() const { return spec_in(dir, GetParam().path, GetParam().files); }

    TempDir dir;
};

// The C++ runtime would add most of their start-up time.
TEST_P(Programs, LoadNoCxxRuntime) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtimes bring the C++ runtime with them";
#endif
    if (ldd_tool.missing()) GTEST_SKIP() << ldd_tool.why_missing();
    const Result result = run(tool(ldd_tool, {GetParam().path}));

    EXPECT_EQ(result.out.find("libstdc++"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("libgcc_s"), std::string::npos) << result.out;
#if !defined(STATIC_PROGRAMS)
    EXPECT_NE(result.out.find("libc.so"), std::string::npos) << result.out;
#endif
}

// No process can make the calls of a program without signal handlers fail
// with EINTR, so a preloaded library does it: every other read and write is
// interrupted, and every write takes at most half its bytes.
TEST_P(Programs, LoseNothingToInterruptedCallsOrShortWrites) {
#if defined(STATIC_PROGRAMS)
    GTEST_SKIP() << "a static program cannot have its calls replaced";
#endif
    Spec spec = program();
    preload(spec, FLAKY_IO_PATH);
    const std::string input = random_bytes(100 * KiB + 7);
    const Result result = run(spec, input);

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out == input);
    for (const auto& file : GetParam().files) EXPECT_TRUE(read_file(dir / file) == input) << file;
}

// The broken-pipe signal is left as inherited, so at its default it ends
// the program as soon as it writes to a pipe nobody reads.
TEST_P(Programs, EndByTheDefaultSignalWhenTheirReaderGoesAway) {
    Spec spec = program();
    spec.output = Stream::reader_gone();
    const Result result = run(spec, random_bytes(5000));

    EXPECT_EQ(result.signal, SIGPIPE);
}

// Unmounts a file system when the case ends, however it ends.
struct Unmount {
    explicit Unmount(std::filesystem::path mountpoint) : at(std::move(mountpoint)) {}
    Unmount(const Unmount&) = delete;
    Unmount& operator=(const Unmount&) = delete;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    std::filesystem::path at;
};

// Some file systems tell of a failed write only when the file is closed:
// the programs close what they wrote and report what the close says.
TEST_P(Programs, ReportAWriteThatFailsOnlyAtClose) {
    std::filesystem::create_directory(dir / "mnt");
    Process server(tool(FAILING_CLOSE_FS_PATH, {(dir / "mnt").string()}));
    if (server.receive(6, 10s) != "ready\n") {
        GTEST_SKIP() << "no FUSE file system can be mounted here: " << server.finish().err;
    }
    const Unmount unmount{dir / "mnt"};
    Spec spec = program();
    int output = -1;
    if (GetParam().files.empty()) {
        output = open((dir / "mnt/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(output, 0) << std::strerror(errno);
        spec.output = Stream::from(output);
    } else {
        spec.args.emplace_back("mnt/out");
    }
    const std::string input = random_bytes(5000);
    const Result result = run(spec, input);
    if (output >= 0) close(output);

    const std::string name = GetParam().files.empty() ? "standard output" : "mnt/out";
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, std::string(GetParam().name) + ": " + name + ": Input/output error\n");
    for (const auto& file : GetParam().files) EXPECT_TRUE(read_file(dir / file) == input) << file;
}

INSTANTIATE_TEST_SUITE_P(Both, Programs,
                         ::testing::Values(Program{"fanout", FANOUT_PATH, {"first", "second"}},
                                           Program{"showfile", SHOWFILE_PATH, {}}),
                         case_name);

}  // namespace
}  // namespace test
