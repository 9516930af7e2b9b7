// SPDX-License-Identifier: MIT
// Every system call a program makes after the C library's start-up, failed
// on purpose by strace, one call and one error at a time. Whatever fails,
// each destination holds a prefix of the input; the status is 0 only when
// every one holds all of it and nothing was said, and otherwise 1, with
// every destination that came out short named, unless the input itself is
// named as failing and every destination holds all that was read. An
// interrupted read or write loses nothing; "would block" on a descriptor that
// is not non-blocking is a failure like any other; and a failed write or
// close of a destination is never hidden.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process.hpp"
#include "strace.hpp"

namespace test {
namespace {

// Errors a kernel can return from the calls these programs make.
constexpr std::array<std::string_view, 9> errors{"EINTR",  "EAGAIN", "EIO",   "ENOSPC", "EBADF",
                                                 "EACCES", "ENOMEM", "EFBIG", "EPIPE"};

// A call the program made: its name, which of the calls of that name it was
// (counted from the start, as strace counts for `when=`), and its line.
struct Target {
    std::string name;
    int occurrence = 0;
    Call call;
};

// A destination as the messages name it, and the file it was written to.
struct Destination {
    std::string name;
    std::string file;
};

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = strace_cannot_inject(FANOUT_PATH)) GTEST_SKIP() << *reason << "; faults not injected";
        write_file(dir / "in", input);
    }

    // Runs program with args under strace, failing what `inject` says
    // (nothing when empty), standard input from the input file and standard
    // output to a file.
    Result run_traced(const char* program, const std::vector<std::string>& args, const std::string& inject) {
        std::vector<std::string> words{"-o", (dir / "trace").string()};
        if (!inject.empty()) words.push_back("--inject=" + inject);
        words.emplace_back(program);
        words.insert(words.end(), args.begin(), args.end());
        Spec spec = outside_memcheck(strace_tool, words);
        spec.cwd = dir.path();
        const int in = open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
        const int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        spec.input = Stream::from(in);
        spec.output = Stream::from(out);
        Result result = run(spec);
        close(in);
        close(out);
        return result;
    }

    // The calls of a clean run from the program's first own call, which
    // checks its standard descriptors, to its exit.
    std::vector<Target> targets(const char* program, const std::vector<std::string>& args) {
        const Result clean = run_traced(program, args, "");
        EXPECT_EQ(clean.exit_code, 0) << clean.err;
        std::vector<Target> found;
        std::map<std::string, int> seen;
        bool started = false;
        for (const Call& call : parse_trace(dir / "trace")) {
            const int occurrence = ++seen[call.name];
            started = started || call.line.starts_with("fcntl(0, F_GETFD)");
            // brk never fails with an error number; exit_group never returns.
            if (!started || call.name == "brk" || call.name == "exit_group") continue;
            found.push_back({call.name, occurrence, call});
        }
        EXPECT_GT(found.size(), 10U) << "the clean run made too few calls to be the program's";
        return found;
    }

    // Fails each target with each error in turn and checks what is left.
    void sweep(const char* program, const std::vector<std::string>& args, const std::string& input_name,
               const std::vector<Destination>& destinations) {
        for (const Target& target : targets(program, args)) {
            for (const std::string_view error : errors) {
                const std::string inject =
                    target.name + ":error=" + std::string(error) + ":when=" + std::to_string(target.occurrence);
                // Nothing left from the run before may pass for this run's copy.
                for (const Destination& destination : destinations) std::filesystem::remove(dir / destination.file);
                const Result result = run_traced(program, args, inject);
                SCOPED_TRACE("failing " + target.call.line.substr(0, 60) + " with " + std::string(error));
                ASSERT_NE(read_file(dir / "trace").find("(INJECTED)"), std::string::npos) << "nothing was failed";
                check(target, error, result, input_name, destinations);
            }
        }
    }

    void check(const Target& target, std::string_view error, const Result& result, const std::string& input_name,
               const std::vector<Destination>& destinations) const {
        ASSERT_EQ(result.signal, 0);
        const auto named = [&](const std::string& name) {
            return result.err.find(": " + name + ": ") != std::string::npos;
        };
        const bool input_failed = named(input_name);
        std::optional<std::size_t> read_before_failing;  // what every destination not named holds
        bool all_whole = true;
        for (const Destination& destination : destinations) {
            const std::string held =
                std::filesystem::exists(dir / destination.file) ? read_file(dir / destination.file) : std::string();
            EXPECT_TRUE(input.starts_with(held)) << destination.name << " holds what is not a prefix of the input";
            all_whole = all_whole && held.size() == input.size();
            if (held.size() == input.size() || named(destination.name)) continue;
            EXPECT_TRUE(input_failed) << destination.name << " came out short and was not named: " << result.err;
            if (!read_before_failing) read_before_failing = held.size();
            EXPECT_EQ(held.size(), *read_before_failing) << destination.name << " lacks some of what was read";
        }
        if (result.exit_code == 0) {
            EXPECT_TRUE(all_whole && result.err.empty()) << "status 0 after a loss or a message: " << result.err;
        } else {
            EXPECT_EQ(result.exit_code, 1) << result.err;
            EXPECT_NE(result.err, "") << "status 1 with nothing said";
        }

        // Not through the C library's stream, which takes an interrupted
        // write as a failure.
        const bool own_call = target.name == "read" || (target.name == "write" && program_writes_directly);
        const bool retried = own_call && error == "EINTR";
        if (retried) {
            EXPECT_EQ(result.exit_code, 0) << "an interrupted call lost something: " << result.err;
        }
        // A destination whose write or close failed may still hold all of
        // the input, but the failure is told all the same.
        if ((target.name == "close" || target.name == "write") && !retried) {
            EXPECT_EQ(result.exit_code, 1) << "a failed " << target.name << " went unreported";
        }
    }

    const std::string input = random_bytes(2600);  // three chunks, the last one short
    bool program_writes_directly = true;
    TempDir dir;
};

TEST_F(Faults, FanoutNeverLosesDataQuietly) {
    sweep(FANOUT_PATH, {"a", "b"}, "standard input", {{"standard output", "out"}, {"a", "a"}, {"b", "b"}});
}

// showfile writes through the C library's stream, which takes an
// interrupted write as a failure: that is reported, not retried.
TEST_F(Faults, ShowfileNeverLosesDataQuietly) {
    program_writes_directly = false;
    sweep(SHOWFILE_PATH, {"in"}, "in", {{"standard output", "out"}});
}

}  // namespace
}  // namespace test
