// SPDX-License-Identifier: MIT
// The system calls the programs promise, as strace sees them: the files
// opened with the exact flags and mode before the first read, reads of at
// most 1024 bytes, each chunk passed whole to every destination in order
// before the next read, and showfile's second argument never touched.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness/files.hpp"
#include "harness/kernel_setting.hpp"
#include "harness/outside_tools.hpp"
#include "harness/run.hpp"
#include "harness/strace.hpp"
#include "harness/worlds.hpp"

namespace test {
namespace {

class SystemCalls : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = strace_cannot_trace(FANOUT_PATH))
            GTEST_SKIP() << *reason << "; system calls not checked";
        write_file(dir / "in", random_bytes(10 * KiB));
    }

    // How the input reaches standard input.
    enum class Input { File, Pipe };
    // Where the traced run, strace's and the program's, has its root: the
    // machine's, or the test's directory.
    enum class Root { Machine, TestDirectory };

    // Runs program under strace with the 10 KiB input on standard input and
    // standard output going to a file; returns the calls it made.
    std::vector<Call> trace(const char* program, const std::vector<std::string>& args, Input route = Input::File,
                            Root root = Root::Machine) {
        const Result result = traced_run(program, args, route, root);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_TRUE(same_bytes(read_file(dir / "out"), read_file(dir / "in")));
        return parse_trace(dir / "trace");
    }

    // The same run, judged by the caller.
    Result traced_run(const char* program, const std::vector<std::string>& args, Input route = Input::File,
                      Root root = Root::Machine) {
        const int input = route == Input::File ? open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC) : -1;
        const int output = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        Spec spec = outside_memcheck(strace_tool, {"-o", (dir / "trace").string(), "-s", "32", program});
        spec.args.insert(spec.args.end(), args.begin(), args.end());
        spec.cwd = dir.path();
        if (root == Root::TestDirectory) spec = in_a_root_of_its_own(std::move(spec));
        if (route == Input::File) spec.input = Stream::from(input);
        spec.output = Stream::from(output);
        Result result = run(spec, route == Input::Pipe ? read_file(dir / "in") : "");
        if (input >= 0) close(input);
        close(output);
        return result;
    }

    // The descriptor that the open of `path` with these flags and mode
    // returned, checking that any open of it before was a look, which
    // opens nothing.
    static int opened(const std::vector<Call>& calls, const std::string& path, const std::string& flags_and_mode) {
        const std::string named = "\"" + path + "\", ";
        for (const Call& c : calls) {
            if (c.name != "openat" || c.line.find(named) == std::string::npos) continue;
            if (c.line.find(named + flags_and_mode + ")") != std::string::npos) return static_cast<int>(c.result);
            EXPECT_NE(c.line.find("O_PATH"), std::string::npos) << "opened before with other flags: " << c.line;
        }
        ADD_FAILURE() << path << " was never opened with " << flags_and_mode;
        return -1;
    }

    static std::size_t open_of(const std::vector<Call>& calls, const std::string& path) {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].name == "openat" && calls[i].line.find("\"" + path + "\"") != std::string::npos) return i;
        }
        ADD_FAILURE() << path << " was never opened";
        return calls.size();
    }

    TempDir dir;
};

// The reads of the input and the writes to the destinations, in order; what
// else the program or its C library does between them is its own affair.
std::vector<Call> transfers(const std::vector<Call>& calls, const std::vector<int>& descriptors, std::size_t from) {
    std::vector<Call> kept;
    for (std::size_t i = from; i < calls.size(); ++i) {
        const Call& c = calls[i];
        const bool ours = std::find(descriptors.begin(), descriptors.end(), c.fd) != descriptors.end();
        if ((c.name == "read" || c.name == "write") && ours) kept.push_back(c);
    }
    return kept;
}

TEST_F(SystemCalls, FanoutPassesEachChunkToEveryDestinationInOrderBeforeTheNextRead) {
    const std::vector<Call> calls = trace(FANOUT_PATH, {"a", "b"}, Input::Pipe);
    const int a = opened(calls, "a", "O_WRONLY|O_CREAT|O_TRUNC, 0766");
    const int b = opened(calls, "b", "O_WRONLY|O_CREAT|O_TRUNC, 0766");
    const std::vector<int> destinations{1, a, b};

    // Every file is opened before the first read.
    const std::vector<Call> moves = transfers(calls, {0, 1, a, b}, open_of(calls, "b"));
    long copied = 0;
    std::size_t i = 0;
    for (;;) {
        ASSERT_LT(i, moves.size());
        const Call& read = moves[i++];
        ASSERT_TRUE(read.name == "read" && read.fd == 0) << "expected a read of the input: " << read.line;
        EXPECT_LE(read.asked, 1024) << read.line;
        if (read.result <= 0) break;
        copied += read.result;
        for (const int fd : destinations) {
            ASSERT_LT(i, moves.size());
            const Call& write = moves[i++];
            ASSERT_TRUE(write.name == "write" && write.fd == fd && write.asked == read.result &&
                        write.result == read.result)
                << "expected the whole chunk written to descriptor " << fd << ": " << write.line;
        }
    }
    EXPECT_EQ(copied, 10 * 1024);
    EXPECT_EQ(i, moves.size()) << "moved bytes after the end of the input: " << moves[i].line;
}

// Where the input is a regular file, which emptying a name for it would
// lose, no name is ever opened with O_TRUNC. A new name is created by an
// open that fails where anything is there already, and that very open is
// written; a name that exists is judged first, and what it leads to is
// then opened again through its descriptor, with O_TRUNC, as the open of
// the name would have emptied it. Either way one descriptor is written.
TEST_F(SystemCalls, FanoutCreatesNewFilesAloneAndEmptiesWhatItJudgedByOpeningItAgain) {
    write_file(dir / "existing", "what was there before");
    const std::vector<Call> calls = trace(FANOUT_PATH, {"existing", "new"});
    const int created = opened(calls, "new", "O_WRONLY|O_CREAT|O_EXCL, 0766");
    static const std::regex reopened(R"(^openat\(\d+, "\d+", O_WRONLY\|O_TRUNC\))");
    int emptied = -1;
    for (const Call& c : calls) {
        if (c.line.find("\"existing\"") != std::string::npos || c.line.find("\"new\"") != std::string::npos) {
            EXPECT_EQ(c.line.find("O_TRUNC"), std::string::npos) << c.line;
        }
        EXPECT_NE(c.name, "ftruncate") << c.line;
        if (std::regex_search(c.line, reopened)) {
            EXPECT_EQ(emptied, -1) << "emptied twice: " << c.line;
            emptied = static_cast<int>(c.result);
        }
    }
    ASSERT_GE(emptied, 0) << "the existing file was not emptied by an open with O_TRUNC";
    const std::vector<Call> moves = transfers(calls, {created, emptied}, open_of(calls, "new"));
    EXPECT_EQ(std::count_if(moves.begin(), moves.end(), [&](const Call& c) { return c.fd == created; }), 10)
        << "the new file is written through the open that created it";
    EXPECT_EQ(std::count_if(moves.begin(), moves.end(), [&](const Call& c) { return c.fd == emptied; }), 10);
    EXPECT_TRUE(same_bytes(read_file(dir / "existing"), read_file(dir / "in")));
    EXPECT_TRUE(same_bytes(read_file(dir / "new"), read_file(dir / "in")));
}

// Where the kernel's guard of sticky directories could apply, which only an
// open of the name that may create the file calls on (another user's file
// in a sticky directory: the guard never stands between anyone and their
// own), and where the name is a symbolic link, whose target's directory
// is not looked at, an existing file is opened by its name without
// O_TRUNC, judged, and then cut to length 0: this open is the one written,
// and no name is opened with O_TRUNC. Another user's file is root's to
// make, and is written only with the guard off, which the suite's lock
// holds so for the run; where something outside the suite turns it on
// meanwhile, the run is made again.
TEST_F(SystemCalls, FanoutOpensByNameWhereAGuardCouldApplyAndCutsTheLength) {
    std::filesystem::create_directory(dir / "sticky");
    ASSERT_EQ(chmod((dir / "sticky").c_str(), 01777), 0);
    std::filesystem::create_symlink("target", dir / "link");
    std::vector<std::string> names{"link"};
    std::optional<KernelSetting> guard_off;
    if (geteuid() == 0) {
        guard_off.emplace("/proc/sys/fs/protected_regular", "0");
        if (!guard_off->why_not()) names.emplace_back("sticky/others");
    }
    Result result;
    const auto attempt = [&] {
        write_file(dir / "sticky/others", "what was there before", 0666);
        if (names.size() > 1) {
            ASSERT_EQ(chown((dir / "sticky/others").c_str(), 4242, 4242), 0);
        }
        write_file(dir / "target", "what was there before");
        result = traced_run(FANOUT_PATH, names);
    };
    std::optional<std::string> changed;
    if (guard_off) {
        changed = guard_off->held_through(attempt);
    } else {
        attempt();
    }
    ASSERT_FALSE(changed) << *changed << ", in " << KernelSetting::runs_while_changed << " runs in a row";
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(same_bytes(read_file(dir / "out"), read_file(dir / "in")));
    const std::vector<Call> calls = parse_trace(dir / "trace");
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        int opened = -1;
        for (const Call& c : calls) {
            if (c.name == "openat" && c.line.find("\"" + name + "\", O_WRONLY|O_CREAT, 0766)") != std::string::npos) {
                opened = static_cast<int>(c.result);
            }
            EXPECT_EQ(c.line.find("O_TRUNC"), std::string::npos) << c.line;
        }
        ASSERT_GE(opened, 0) << "not opened by name";
        const auto cut = std::find_if(calls.begin(), calls.end(), [&](const Call& c) {
            return c.name == "ftruncate" && c.line.starts_with("ftruncate(" + std::to_string(opened) + ", 0)");
        });
        EXPECT_NE(cut, calls.end()) << "not cut to length 0";
        EXPECT_TRUE(same_bytes(read_file(dir / (name == "link" ? "target" : name)), read_file(dir / "in")));
    }
}

// Another user's file in a directory that is not sticky, where the guard
// cannot apply, is opened again through its descriptor, with O_TRUNC,
// however its name is spelled: a bare name, in the current directory;
// names whose directories' strings start one another's, each looked up in
// its own; and names right under the root, whose directory is "/", the
// test's directory being the run's root. Its name is never opened for
// writing. Another user's file, and a root of the run's own, are root's
// to make.
TEST_F(SystemCalls, FanoutOpensAgainAnotherUsersFileWhereverItsDirectoryIsNamed) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's files are root's to make";
    const std::vector<std::pair<Root, std::vector<std::string>>> runs{
        {Root::Machine, {"bare", "abc/f", "ab/g", "a/h", "abc/i"}},
        {Root::TestDirectory, {"/top", "/abc/j", "/ab/k", "/next"}}};
    for (const auto& [root, names] : runs) {
        SCOPED_TRACE(root == Root::TestDirectory ? "in a root of its own" : "in the current directory");
        for (const std::string& name : names) {
            const std::filesystem::path file = dir.path() / std::filesystem::path(name).relative_path();
            std::filesystem::create_directories(file.parent_path());
            write_file(file, "what was there before", 0666);
            ASSERT_EQ(chown(file.c_str(), 4242, 4242), 0);
        }
        const std::vector<Call> calls = trace(FANOUT_PATH, names, Input::File, root);
        static const std::regex reopened(R"(^openat\(\d+, "\d+", O_WRONLY\|O_TRUNC\))");
        EXPECT_EQ(std::ranges::count_if(calls, [](const Call& c) { return std::regex_search(c.line, reopened); }),
                  static_cast<long>(names.size()));
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            for (const Call& c : calls) {
                if (c.name == "openat" && c.line.find("\"" + name + "\"") != std::string::npos) {
                    EXPECT_NE(c.line.find("O_PATH"), std::string::npos) << "opened by its name: " << c.line;
                }
                EXPECT_NE(c.name, "ftruncate") << c.line;
            }
            EXPECT_TRUE(
                same_bytes(read_file(dir.path() / std::filesystem::path(name).relative_path()), read_file(dir / "in")));
        }
    }
}

TEST_F(SystemCalls, ShowfileOpensReadOnlyAndReadsChunksIntoTheStream) {
    const std::vector<Call> calls = trace(SHOWFILE_PATH, {"in", "ignored"});
    const int input = opened(calls, "in", "O_RDONLY");
    for (const Call& c : calls) {
        if (c.name != "execve") {
            EXPECT_EQ(c.line.find("\"ignored\""), std::string::npos) << c.line;
        }
    }

    // The stream's buffer is as large as the output prefers, where that is
    // below the library's own default: so are its writes.
    struct stat output {};
    ASSERT_EQ(stat((dir / "out").c_str(), &output), 0);
    const long buffer = std::min<long>(output.st_blksize, BUFSIZ);
    long read_total = 0;
    long write_total = 0;
    for (const Call& c : transfers(calls, {input, 1}, open_of(calls, "in"))) {
        if (c.name == "read") {
            EXPECT_EQ(c.fd, input) << c.line;
            EXPECT_LE(c.asked, 1024) << c.line;
            read_total += c.result;
        } else {
            EXPECT_EQ(c.fd, 1) << c.line;
            EXPECT_LE(c.asked, buffer) << c.line;
            write_total += c.result;
        }
    }
    EXPECT_EQ(read_total, 10 * 1024);
    EXPECT_EQ(write_total, 10 * 1024);
}

// A message reaches standard error in one write, for a name of any length
// up to the longest path, escaped or not, so that it cannot interleave with
// another writer's line.
TEST_F(SystemCalls, EachMessageIsOneWrite) {
    for (const char* program : {FANOUT_PATH, SHOWFILE_PATH}) {
        for (const std::string& name : {std::string(1000, 'n'), std::string(4000, 'n'), std::string(4000, '\x01')}) {
            SCOPED_TRACE(std::string(program) + ", a name of " + std::to_string(name.size()) + " bytes");
            Spec spec = outside_memcheck(
                strace_tool, {"-o", (dir / "trace").string(), "-e", "trace=write", program, "missing/" + name});
            spec.cwd = dir.path();
            const Result result = run(spec);

            EXPECT_EQ(result.exit_code, 1);
            std::vector<Call> messages;
            for (const Call& call : parse_trace(dir / "trace")) {
                if (call.name == "write" && call.fd == 2) messages.push_back(call);
            }
            ASSERT_EQ(messages.size(), 1U) << "the message took more than one write";
            EXPECT_EQ(messages.front().result, static_cast<long>(result.err.size())) << result.err.substr(0, 60);
        }
    }
}

}  // namespace
}  // namespace test
