// SPDX-License-Identifier: MIT
// The system calls themselves, as strace sees them: chunks of at most 1024
// bytes, each passed on to every destination in order before the next read,
// the files opened with the exact flags, and nothing else in the copy loop.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process.hpp"
#include "strace.hpp"

namespace test {
namespace {

class SystemCalls : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "the sanitizer runtimes make calls of their own and do not run under ptrace";
#endif
        if (under_memcheck()) GTEST_SKIP() << "memcheck would make system calls of its own among the program's";
        if (const auto reason = strace_unusable(FANOUT_PATH)) GTEST_SKIP() << *reason << "; system calls not checked";
        write_file(dir / "in", random_bytes(10 * KiB));
    }

    // Runs program under strace with the 10 KiB input on standard input and
    // standard output going to a file; returns the calls it made.
    std::vector<Call> trace(const char* program, const std::vector<std::string>& args) {
        const int input = open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
        const int output = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        Spec spec = tool(strace_tool, {"-o", (dir / "trace").string(), "-s", "32", program});
        spec.args.insert(spec.args.end(), args.begin(), args.end());
        spec.cwd = dir.path();
        spec.input = Stream::from(input);
        spec.output = Stream::from(output);
        const Result result = run(spec);
        close(input);
        close(output);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_TRUE(read_file(dir / "out") == read_file(dir / "in"));
        return parse_trace(dir / "trace");
    }

    // The descriptor an open of `path` returned, checking its flags and mode.
    static int opened(const std::vector<Call>& calls, const std::string& path, const std::string& flags_and_mode) {
        const std::size_t i = open_of(calls, path);
        if (i == calls.size()) return -1;
        EXPECT_NE(calls[i].line.find("\"" + path + "\", " + flags_and_mode + ")"), std::string::npos) << calls[i].line;
        return static_cast<int>(calls[i].result);
    }

    static std::size_t open_of(const std::vector<Call>& calls, const std::string& path) {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].name == "openat" && calls[i].line.find("\"" + path + "\"") != std::string::npos) return i;
        }
        ADD_FAILURE() << path << " was never opened";
        return calls.size();
    }

    // The first read of fd after the call at `after`.
    static std::size_t first_read_of(const std::vector<Call>& calls, int fd, std::size_t after) {
        for (std::size_t i = after + 1; i < calls.size(); ++i) {
            if (calls[i].name == "read" && calls[i].fd == fd) return i;
        }
        ADD_FAILURE() << "descriptor " << fd << " was never read";
        return calls.size();
    }

    TempDir dir;
};

TEST_F(SystemCalls, FanoutPassesEachChunkToEveryDestinationInOrderBeforeTheNextRead) {
    const std::vector<Call> calls = trace(FANOUT_PATH, {"a", "b"});
    const int a = opened(calls, "a", "O_WRONLY|O_CREAT|O_TRUNC, 0766");
    const int b = opened(calls, "b", "O_WRONLY|O_CREAT|O_TRUNC, 0766");
    const std::vector<int> destinations{1, a, b};

    std::size_t i = first_read_of(calls, 0, open_of(calls, "b"));
    long copied = 0;
    for (;;) {
        ASSERT_LT(i, calls.size());
        const Call& read = calls[i++];
        ASSERT_TRUE(read.name == "read" && read.fd == 0) << "expected a read of the input: " << read.line;
        EXPECT_LE(read.asked, 1024) << read.line;
        if (read.result <= 0) break;
        copied += read.result;
        for (const int fd : destinations) {
            ASSERT_LT(i, calls.size());
            const Call& write = calls[i++];
            ASSERT_TRUE(write.name == "write" && write.fd == fd && write.asked == read.result &&
                        write.result == read.result)
                << "expected the whole chunk written to descriptor " << fd << ": " << write.line;
        }
    }
    EXPECT_EQ(copied, 10 * 1024);
    // Then each destination is closed, where a late failure can still be seen.
    for (const int fd : destinations) {
        ASSERT_LT(i, calls.size());
        EXPECT_TRUE(calls[i].line.starts_with("close(" + std::to_string(fd) + ")")) << calls[i].line;
        ++i;
    }
    ASSERT_LT(i, calls.size());
    EXPECT_EQ(calls[i].name, "exit_group") << "a call after the copy: " << calls[i].line;
}

TEST_F(SystemCalls, ShowfileOpensReadOnlyAndReadsChunksIntoTheStream) {
    const std::vector<Call> calls = trace(SHOWFILE_PATH, {"in", "ignored"});
    const int input = opened(calls, "in", "O_RDONLY");
    for (const Call& c : calls) {
        if (c.name != "execve") {
            EXPECT_EQ(c.line.find("\"ignored\""), std::string::npos) << c.line;
        }
    }

    // Before its first write the stream sets itself up: it looks at the
    // output and allocates its buffer. After that only reads and writes.
    const std::vector<std::string> stream_setup{"newfstatat", "fstat", "getrandom", "brk", "mmap"};
    bool written = false;
    long read_total = 0;
    long write_total = 0;
    std::size_t i = first_read_of(calls, input, open_of(calls, "in"));
    for (; i < calls.size() && calls[i].name != "exit_group"; ++i) {
        const Call& c = calls[i];
        if (c.name == "read") {
            EXPECT_EQ(c.fd, input) << c.line;
            EXPECT_LE(c.asked, 1024) << c.line;
            read_total += c.result;
        } else if (c.name == "write") {
            EXPECT_EQ(c.fd, 1) << c.line;
            write_total += c.result;
            written = true;
        } else if (c.name == "close") {
            EXPECT_TRUE(c.line.starts_with("close(1)")) << "only the output is closed: " << c.line;
        } else {
            EXPECT_TRUE(!written && std::find(stream_setup.begin(), stream_setup.end(), c.name) != stream_setup.end())
                << "a call in the copy loop: " << c.line;
        }
    }
    EXPECT_LT(i, calls.size()) << "no exit_group";
    EXPECT_EQ(read_total, 10 * 1024);
    EXPECT_EQ(write_total, 10 * 1024);
}

}  // namespace
}  // namespace test
