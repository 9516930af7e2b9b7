// SPDX-License-Identifier: MIT
// showfile as its users meet it: the built program, real bytes, real files.

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness/case_name.hpp"
#include "harness/fail_system.hpp"
#include "harness/files.hpp"
#include "harness/run.hpp"
#include "harness/strace.hpp"
#include "harness/terminal.hpp"
#include "harness/worlds.hpp"

namespace test {
namespace {

class Showfile : public ::testing::Test {
protected:
    Spec showfile(std::vector<std::string> args = {}) const { return spec_in(dir, SHOWFILE_PATH, std::move(args)); }

    // showfile reading a pipe, with standard output on the terminal's screen.
    Spec showfile_on(const Terminal& terminal) const {
        Spec spec = showfile();
        spec.output = Stream::from(terminal.screen());
        return spec;
    }

    TempDir dir;
};

// --- Copying -----------------------------------------------------------------

TEST_F(Showfile, OnlyTheFirstArgumentIsEverLookedAt) {
    write_file(dir / "shown", "first file\n");
    // A reader opening a FIFO with no writer would wait forever.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    const Result result = run(showfile({"shown", "fifo", "missing"}));

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "first file\n");
}

TEST_F(Showfile, TerminalSeesEachLineBeforeTheInputEnds) {
    Terminal terminal;
    Process process(showfile_on(terminal));
    terminal.hand_over_screen();
    process.send("first line\nhalf a line");

    const std::string seen = terminal.read_until("first line\n", 10s);
    EXPECT_NE(seen.find("first line\n"), std::string::npos) << "the line was held back";
    EXPECT_EQ(seen.find("half a line"), std::string::npos) << "a terminal gets whole lines";
    EXPECT_EQ(process.finish().exit_code, 0);
}

// A terminal that hangs up fails every write after: the line that did not
// arrive is reported, not lost in silence.
TEST_F(Showfile, TerminalThatHangsUpIsReported) {
    Terminal terminal;
    Process process(showfile_on(terminal));
    terminal.hand_over_screen();
    process.send("first line\n");
    EXPECT_EQ(terminal.read_until("first line\n", 10s), "first line\n");
    terminal.hang_up();

    const Result result = process.finish({.input = "second line\n"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "showfile: standard output: Input/output error\n");
}

// One write to a terminal that fails while the next would succeed (a line
// unplugged for a moment, an error on one write): the terminal shows what
// came before it and nothing after, never a line beyond a missing one.
TEST_F(Showfile, TerminalWriteThatFailsOnceLeavesAPrefix) {
    if (const auto reason = strace_cannot_inject(SHOWFILE_PATH)) GTEST_SKIP() << *reason;
    Terminal terminal;
    Process process(
        under_strace(showfile_on(terminal), {"-e", "trace=write", "--inject=write:error=EIO:when=2"}, dir / "trace"));
    terminal.hand_over_screen();
    process.send("first line\n");
    EXPECT_EQ(terminal.read_until("first line\n", 10s), "first line\n");
    process.send("second line\n");
    // The failed write ends the copy; a third line would have nowhere to go.
    for (int tries = 0; tries < 1000 && read_file(dir / "trace").find("INJECTED") == std::string::npos; ++tries) {
        std::this_thread::sleep_for(10ms);
    }
    const Result result = without_strace_notes(process.finish({.input = "third line\n"}));

    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "showfile: standard output: Input/output error\n");
    EXPECT_EQ(terminal.read_until("third line\n", 200ms), "first line\n");
}

// A file past 4 GiB is opened and read by name. Reading all of it would
// take most of a minute, so the first bytes are checked and the run ended.
TEST_F(Showfile, ReadsAFilePastFourGiBByName) {
    const std::string head = random_bytes(5000);
    write_file(dir / "big", head);
    std::filesystem::resize_file(dir / "big", std::uintmax_t{4} * 1024 * MiB + 5000);
    Process process(showfile({"big"}));

    EXPECT_TRUE(same_bytes(process.receive(head.size(), 20s).substr(0, head.size()), head));
}

// --- Failing inputs ----------------------------------------------------------

// Runs showfile on an input that gives `data` and then fails: a socket
// whose peer left with data unread resets the connection once what was sent
// has been read.
Result run_on_input_failing_after(const Spec& base, const std::string& data, Stream error) {
    std::array<int, 2> ends{};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) fail_system("socketpair");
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

// With standard output and error on one pipe, what was read comes out before
// the message that tells of the input's failure.
TEST_F(Showfile, FailingInputIsReportedAfterWhatWasReadIsWritten) {
    std::array<int, 2> ends{};
    ASSERT_EQ(pipe2(ends.data(), O_CLOEXEC), 0);
    Descriptor reader(ends[0]);
    Descriptor writer(ends[1]);
    Spec spec = showfile();
    spec.output = Stream::from(writer.get());
    const std::string input = random_bytes(3000);
    const Result result = run_on_input_failing_after(spec, input, Stream::from(writer.get()));
    writer.reset();
    std::string both;
    std::array<char, 4096> buffer{};
    for (ssize_t count = 0; (count = read(reader.get(), buffer.data(), buffer.size())) > 0;) {
        both.append(buffer.data(), static_cast<std::size_t>(count));
    }

    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(same_bytes(both, input + "showfile: standard input: Connection reset by peer\n"));
}

// Each of two failures is told with its own reason.
TEST_F(Showfile, FailingInputAndOutputEachCarryTheirOwnReason) {
    const Descriptor full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    Spec spec = showfile();
    spec.output = Stream::from(full.get());
    const Result result = run_on_input_failing_after(spec, random_bytes(3000), Stream::pipe());

    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err,
              "showfile: standard output: No space left on device\n"
              "showfile: standard input: Connection reset by peer\n");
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

// Another process sharing the output can make it non-blocking: full, it
// is waited on until the slow reader makes room, and nothing the stream
// holds is lost.
TEST_F(Showfile, NonBlockingOutputThatFillsIsWaitedOn) {
    Spec spec = showfile();
    spec.nonblocking_output = true;
    const std::string input = random_bytes(MiB);
    // The reader is far slower than the input: the output pipe fills.
    const Result result = Process(spec).finish({.input = input, .drain = Pace{64 * KiB, 5ms}});

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(result.out, input));
}

// Standard input is not its input when a file is named: closed, it is
// neither read nor reported.
TEST_F(Showfile, ShowsANamedFileWithStandardInputClosed) {
    write_file(dir / "f", "contents of f\n");
    Spec spec = showfile({"f"});
    spec.input = Stream::closed();
    const Result result = run(spec);

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "contents of f\n");
}

// --- Input is output ---------------------------------------------------------

// The file showfile is given by name, and standard output on it too.
struct NamedInput {
    const char* name;
    int output_flags;
    bool output_at_end = false;  // standard output starts at the end of the file
    friend void PrintTo(const NamedInput& c, std::ostream* out) { *out << c.name; }
};

class ShowfileNamedInput : public Showfile, public ::testing::WithParamInterface<NamedInput> {};

// Standard output on the named file would feed it: refused, and the file
// left as it was. (Standard input on it is a table over both programs.)
TEST_P(ShowfileNamedInput, IsRefusedWhereTheOutputWouldFeedIt) {
    write_file(dir / "f", "some text\n");
    const Descriptor output(open((dir / "f").c_str(), GetParam().output_flags | O_CLOEXEC));
    ASSERT_TRUE(output.is_open());
    if (GetParam().output_at_end) lseek(output.get(), 0, SEEK_END);
    Spec spec = showfile({"f"});
    spec.output = Stream::from(output.get());
    const Result result = run(spec);

    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "showfile: f: input file is output file\n");
    EXPECT_EQ(read_file(dir / "f"), "some text\n");
}

INSTANTIATE_TEST_SUITE_P(
    Routes, ShowfileNamedInput,
    ::testing::Values(
        // Appended to, it grows as fast as it is read.
        NamedInput{.name = "Appended", .output_flags = O_WRONLY | O_APPEND},
        // Written past the reading position, it is read back.
        NamedInput{.name = "WrittenPastTheReadPosition", .output_flags = O_WRONLY, .output_at_end = true}),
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
