// SPDX-License-Identifier: MIT
// showfile as its users meet it: the built program, real bytes, real files.

#include <array>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process.hpp"

namespace test {
namespace {

class Showfile : public ::testing::Test {
protected:
    Spec showfile(std::vector<std::string> args = {}) const { return spec_in(dir, SHOWFILE_PATH, std::move(args)); }

    TempDir dir;
};

// --- Copying -----------------------------------------------------------------

struct SizeCase {
    std::string name;
    std::size_t size;
    bool from_standard_input;
    friend void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }
};

std::vector<SizeCase> size_cases() {
    std::vector<SizeCase> cases;
    for (const std::size_t size : {0UL, 1UL, 1023UL, 1024UL, 1025UL, 5000UL, 3 * MiB + 5}) {
        cases.push_back({std::to_string(size) + "BytesFromStandardInput", size, true});
        cases.push_back({std::to_string(size) + "BytesFromAFile", size, false});
    }
    return cases;
}

class ShowfileSizes : public Showfile, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ShowfileSizes, OutputIsExactlyTheInput) {
    const SizeCase& c = GetParam();
    const std::string data = random_bytes(c.size);
    Result result;
    if (c.from_standard_input) {
        result = run(showfile(), data);
    } else {
        write_file(dir / "shown", data);
        result = run(showfile({"shown"}), "standard input must not be read");
    }

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.size(), data.size());
    EXPECT_TRUE(same_bytes(result.out, data));
}

INSTANTIATE_TEST_SUITE_P(AroundTheChunkSize, ShowfileSizes, ::testing::ValuesIn(size_cases()), case_name);

TEST_F(Showfile, OnlyTheFirstArgumentIsEverLookedAt) {
    write_file(dir / "shown", "first file\n");
    // A reader opening a FIFO with no writer would wait forever.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    const Result result = run(showfile({"shown", "fifo", "missing"}));

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "first file\n");
}

TEST_F(Showfile, ArgumentsThatLookLikeOptionsAreFileNames) {
    for (const char* name : {"-", "-n", "--help"}) {
        write_file(dir / name, std::string("contents of ") + name);
        const Result result = run(showfile({name}), "standard input must not be read");

        EXPECT_EQ(result.exit_code, 0) << name;
        EXPECT_EQ(result.out, std::string("contents of ") + name);
    }
}

TEST_F(Showfile, NonBlockingInputWithASlowWriterLosesNothing) {
    Spec spec = showfile();
    spec.nonblocking_input = true;
    const std::string input = random_bytes(256 * KiB);
    const Result result = Process(spec).finish({.input = input, .feed = Pace{1000, 1ms}});

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(result.out, input));
}

TEST_F(Showfile, TerminalSeesEachLineBeforeTheInputEnds) {
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const int screen = open(ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(screen, 0);

    Spec spec = showfile();
    spec.output = Stream::from(screen);
    Process process(spec);
    close(screen);
    process.send("first line\nhalf a line");

    std::string seen;
    for (int tries = 0; tries < 1000 && seen.find("first line") == std::string::npos; ++tries) {
        pollfd ready{terminal, POLLIN, 0};
        if (poll(&ready, 1, 10) == 1) {
            char buffer[256];
            const ssize_t count = read(terminal, buffer, sizeof buffer);
            if (count > 0) seen.append(buffer, static_cast<std::size_t>(count));
        }
    }
    EXPECT_NE(seen.find("first line"), std::string::npos) << "the line was held back";
    EXPECT_EQ(seen.find("half a line"), std::string::npos) << "a terminal gets whole lines";

    EXPECT_EQ(process.finish().exit_code, 0);
    close(terminal);
}

// --- Failing inputs ----------------------------------------------------------

// A closed standard input is not /dev/null.
TEST_F(Showfile, ClosedStandardInputReachedByPathIsNotReadable) {
    Spec spec = showfile({"/dev/stdin"});
    spec.input = Stream::closed();
    const Result result = run(spec);

    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "showfile: /dev/stdin: No such device or address\n");
    EXPECT_EQ(result.out, "");
}

// Runs showfile on an input that gives `data` and then fails: a socket
// whose peer left with data unread resets the connection once what was sent
// has been read.
Result run_on_input_failing_after(const Spec& base, const std::string& data, Stream error) {
    std::array<int, 2> ends{};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) throw std::runtime_error("socketpair");
    Descriptor ours(ends[1]);
    const Descriptor theirs(ends[0]);
    if (write(ours.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
        write(theirs.get(), "unread", 6) != 6) {
        throw std::runtime_error("cannot fill the socket");
    }
    ours.reset();  // the peer leaves
    Spec spec = base;
    spec.input = Stream::from(theirs.get());
    spec.error = error;
    return run(spec);
}

// A reader of standard error that has gone costs the message, not what was
// read before the input failed.
TEST_F(Showfile, UndeliverableMessageCostsNothingThatWasRead) {
    const std::string input = random_bytes(3000);
    const Result result = run_on_input_failing_after(showfile(), input, Stream::reader_gone());

    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(same_bytes(result.out, input));
}

TEST_F(Showfile, FailingInputIsReportedAfterWhatWasReadIsWritten) {
    const std::string input = random_bytes(3000);
    const Result result = run_on_input_failing_after(showfile(), input, Stream::pipe());

    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "showfile: standard input: Connection reset by peer\n");
    EXPECT_TRUE(same_bytes(result.out, input));
}

// --- Failing outputs ---------------------------------------------------------

struct FullDiskCase {
    const char* name;
    std::size_t size;
    friend void PrintTo(const FullDiskCase& c, std::ostream* out) { *out << c.name; }
};

class ShowfileFullDisk : public Showfile, public ::testing::WithParamInterface<FullDiskCase> {};

// A short input fails only when the stream is flushed at the end; a long one
// fails while it is being copied.
TEST_P(ShowfileFullDisk, IsReported) {
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    Spec spec = showfile();
    spec.output = Stream::from(full);
    const Result result = run(spec, random_bytes(GetParam().size));
    close(full);

    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "showfile: standard output: No space left on device\n");
}

INSTANTIATE_TEST_SUITE_P(Sizes, ShowfileFullDisk,
                         ::testing::Values(FullDiskCase{"FailsAtTheEnd", 10}, FullDiskCase{"FailsOnTheWay", 100 * KiB}),
                         case_name);

TEST_F(Showfile, StopsReadingOnceItsOutputHasFailed) {
    Spec spec = showfile({"/dev/zero"});
    spec.output = Stream::reader_gone();
    spec.ignore_sigpipe = true;
    const Result result = run(spec);

    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "showfile: standard output: Broken pipe\n");
}

TEST_F(Showfile, NonBlockingOutputThatFillsIsReportedNotHidden) {
    Spec spec = showfile();
    spec.nonblocking_output = true;
    const std::string input = random_bytes(MiB);
    // The reader is far slower than the input: the output pipe fills.
    const Result result = Process(spec).finish({.input = input, .drain = Pace{4096, 5ms}});

    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "showfile: standard output: Resource temporarily unavailable\n");
    EXPECT_TRUE(input.starts_with(result.out)) << "what was delivered is not a prefix of the input";
}

// --- Input is output ---------------------------------------------------------

struct SameFile {
    const char* name;
    bool through_standard_input;
    int output_flags;
    bool output_at_end;  // the output positioned at the end before the run
    std::string contents;
    std::string message;  // empty: the run succeeds
    // Standard input and output are one open file description (<>f >&0).
    bool one_description = false;
    friend void PrintTo(const SameFile& c, std::ostream* out) { *out << c.name; }
};

class ShowfileSameFile : public Showfile, public ::testing::WithParamInterface<SameFile> {};

TEST_P(ShowfileSameFile, NeverReadsBackItsOwnOutput) {
    const SameFile& c = GetParam();
    write_file(dir / "f", c.contents);
    const int output = open((dir / "f").c_str(), c.output_flags | O_CLOEXEC);
    ASSERT_GE(output, 0);
    if (c.output_at_end) lseek(output, 0, SEEK_END);
    const int input = c.one_description ? output : open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(input, 0);

    Spec spec = showfile(c.through_standard_input ? std::vector<std::string>{} : std::vector<std::string>{"f"});
    spec.output = Stream::from(output);
    if (c.through_standard_input) spec.input = Stream::from(input);
    const Result result = run(spec);
    close(output);
    if (input != output) close(input);

    EXPECT_EQ(result.exit_code, c.message.empty() ? 0 : 1);
    EXPECT_EQ(result.err, c.message);
    EXPECT_EQ(read_file(dir / "f"), c.contents);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShowfileSameFile,
                         ::testing::Values(SameFile{"AppendedByName", false, O_WRONLY | O_APPEND, false, "some text\n",
                                                    "showfile: f: input file is output file\n"},
                                           SameFile{"AppendedThroughStandardInput", true, O_WRONLY | O_APPEND, false,
                                                    "some text\n",
                                                    "showfile: standard input: input file is output file\n"},
                                           SameFile{"WrittenPastTheReadPosition", false, O_WRONLY, true, "some text\n",
                                                    "showfile: f: input file is output file\n"},
                                           SameFile{"OneFileDescription", true, O_RDWR, false, random_bytes(5000),
                                                    "showfile: standard input: input file is output file\n", true},
                                           SameFile{"EmptyFileAppended", false, O_WRONLY | O_APPEND, false, "", ""},
                                           SameFile{"OverwrittenInPlace", false, O_WRONLY, false, "some text\n", ""}),
                         case_name);

// Only the very file being read is refused: appending it to another file
// on the same file system is an ordinary copy.
TEST_F(Showfile, AppendingToAnotherFileIsACopy) {
    write_file(dir / "a", "contents of a\n");
    write_file(dir / "b", "contents of b\n");
    const int output = open((dir / "b").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(output, 0);
    Spec spec = showfile({"a"});
    spec.output = Stream::from(output);
    const Result result = run(spec);
    close(output);

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(dir / "b"), "contents of b\ncontents of a\n");
}

}  // namespace
}  // namespace test
