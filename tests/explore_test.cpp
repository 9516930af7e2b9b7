// SPDX-License-Identifier: MIT
// The explorer: random compositions of what the programs meet at run time,
// each run as a user runs it and checked against the promises the README
// makes, never against the code's own logic.
//
// Each dimension of what a program meets (its input, its standard output
// and error, fanout's names, the process, system calls failed on purpose) is
// one named generator of its values. Each promise is one function that reads
// a finished case (bytes, files, messages, status) and says what broke. A
// failing case is shrunk by RapidCheck to a small one and printed in words,
// with the RC_PARAMS that replay it.
//
// EXPLORE_CASES sets how many cases a run tries; RC_PARAMS, when it is set,
// is RapidCheck's own and wins.

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidcheck.h>

#include "process.hpp"
#include "strace.hpp"

namespace test {
namespace {

// --- What a case is made of --------------------------------------------------

enum class Program { Fanout, Showfile };
enum class Input { File, GrowingFile, BlockDevice, Pipe, Fifo, Socket, Terminal, NullDevice, Closed };
enum class Position { Start, Middle, End };
enum class Output {
    Pipe,
    StallingPipe,
    File,
    InputAppended,
    InputSharedPosition,
    InputAhead,
    InputBehind,
    InputAtTheReadPosition,
    FullDevice,
    Closed,
    ReaderGone,
    Terminal,
    HungUpTerminal,
    TerminalHangingUp,
    TheInputFifo,
};
enum class Error { Pipe, File, Closed, ReaderGone, FileAtTheSizeLimit };
enum class Name {
    New,
    Existing,
    ExistingEmpty,
    HardLinkToTheInput,
    SymbolicLinkToTheInput,
    DevStdin,
    ProcSelfFd0,
    TheInputFifo,
    Directory,
    Unwritable,
    Hostile,
    HostileUnopenable,
    LongerThanAPage,
    SlowFifo,
    SecondDeviceNode,
    Repeated,
};
// Where fanout's new and existing files live: the tests' FUSE file system
// in each of the modes it can fail in.
enum class Place {
    Here,
    SmallTmpfs,
    OverlayLower,
    FuseStaleSize,
    FuseFailingClose,
    FuseShortWrites,
    FuseInterruptedWrites,
};

// Where two or more dimensions must agree for a route to be taken: drawn
// first, and the dimensions then made to agree, so that each is met often
// rather than by the chance that independent draws agree.
enum class Meeting {
    None,
    OutputOnTheInputFifo,
    SecondNodeForTheInputDevice,
    HardLinkToTheInputFile,
    SymbolicLinkToTheInput,
    OutputAppendedToTheInput,
    OutputSharingTheInputsPosition,
    OutputAheadOfTheReading,
    OutputBehindTheReading,
    OutputAtTheReading,
};

constexpr std::array program_words{"fanout", "showfile"};
constexpr std::array input_words{"a regular file",
                                 "an empty file a writer appends to once the program has started",
                                 "a block device (a loop device on a file)",
                                 "a pipe with a paced writer",
                                 "a FIFO",
                                 "a socket",
                                 "a terminal taking lines",
                                 "/dev/null",
                                 "closed"};
constexpr std::array position_words{"at its start", "in its middle", "at its end"};
constexpr std::array output_words{"a pipe with a paced reader",
                                  "a pipe whose reader stalls, then drains",
                                  "a file of its own",
                                  "the input file, appended to",
                                  "the input file, through the input's own open file description",
                                  "the input file, ahead of the reading position",
                                  "the input file, behind the reading position",
                                  "the input file, at the reading position",
                                  "/dev/full",
                                  "closed",
                                  "a pipe whose reader has gone",
                                  "a terminal",
                                  "a terminal whose other end has hung up",
                                  "a terminal whose other end hangs up once some of the copy has arrived",
                                  "the FIFO that is the input"};
constexpr std::array error_words{"a pipe", "a file", "closed", "a pipe whose reader has gone",
                                 "a file at the size limit"};
constexpr std::array name_words{"a new file",
                                "an existing file",
                                "an existing empty file",
                                "a hard link to the input",
                                "a symbolic link to the input",
                                "/dev/stdin",
                                "/proc/self/fd/0",
                                "the FIFO that is the input",
                                "a directory",
                                "a path that cannot be written",
                                "a name with hostile bytes",
                                "a name with hostile bytes that cannot be opened",
                                "a name longer than a page",
                                "a FIFO whose reader is slow for its first chunk, then fast",
                                "a second device node for the input's device",
                                "the name before it again"};
constexpr std::array place_words{"the test's directory",
                                 "a tmpfs of 256 KiB",
                                 "an overlay, existing files 2 MiB each in its lower layer, its upper a tmpfs of 1 MiB",
                                 "the tests' FUSE file system, which says every file is empty",
                                 "the tests' FUSE file system, whose every close fails",
                                 "the tests' FUSE file system, which takes half of each write",
                                 "the tests' FUSE file system, which fails every other write as interrupted"};
// The tests' FUSE file system's option for each of its places.
constexpr std::array fuse_options{"--stale-size", "--fail-close", "--short-writes", "--interrupted-writes"};

template <typename Enum, std::size_t N>
const char* word(const std::array<const char*, N>& words, Enum value) {
    return words.at(static_cast<std::size_t>(value));
}

// A locale as the environment gives it, each of LC_ALL, LC_CTYPE and LANG
// set (empty is as good as unset), and whether it makes messages go to a
// terminal that takes UTF-8. Names of locales this machine lacks count too:
// the name is all the programs go by.
struct Locale {
    const char* all;
    const char* ctype;
    const char* lang;
    bool utf8;
};
constexpr std::array locales{
    Locale{"C.UTF-8", "", "", true},
    Locale{"C", "", "", false},
    Locale{"C.utf8", "", "", true},
    Locale{"", "C.UTF-8", "C", true},
    Locale{"", "", "en_US.UTF-8", true},
    Locale{"C", "", "C.UTF-8", false},
    Locale{"", "de_DE.ISO-8859-1", "C.UTF-8", false},
    Locale{"", "", "fr_FR", false},
    Locale{"", "", "", false},
    // A modifier after the character set says nothing of it.
    Locale{"", "", "de_DE.UTF-8@euro", true},
    Locale{"", "C.utf8@x", "", true},
    Locale{"de_DE@euro", "", "C.UTF-8", false},
};

// A system call the program makes, failed on purpose by strace.
struct Fault {
    std::string call;
    int occurrence = 1;  // which of the program's own calls of that name, from 1
    std::string error;
    bool persistent = false;  // that call and every later one of the name
};

struct Case {
    Program program = Program::Fanout;
    Input input = Input::Pipe;
    std::size_t size = 0;
    unsigned seed = 0;
    bool text = false;  // lines of text, rather than bytes of every value
    Position position = Position::Start;
    bool by_name = false;  // showfile: the input file is its argument
    bool nonblocking_input = false;
    Output output = Output::Pipe;
    bool nonblocking_output = false;
    Error error = Error::Pipe;
    std::vector<Name> names;  // fanout's
    Place place = Place::Here;
    mode_t umask = 022;
    std::optional<std::size_t> size_limit;
    std::optional<rlim_t> descriptor_limit;
    bool ignore_sigpipe = false;
    bool ignore_sigxfsz = false;
    bool stopped = false;    // stopped and continued while it runs
    std::size_t locale = 0;  // in locales
    std::optional<Fault> fault;
    bool watched = false;  // strace records every write the program makes

    bool fanout() const { return program == Program::Fanout; }
    bool file_input() const { return input == Input::File || input == Input::GrowingFile; }
    // Storage with a position of its own, which an output can write back on.
    bool stored_input() const { return file_input() || input == Input::BlockDevice; }
    bool utf8() const { return locales.at(locale).utf8; }
    bool output_on_input() const { return output >= Output::InputAppended && output <= Output::InputAtTheReadPosition; }
    bool terminal_output() const {
        return output == Output::Terminal || output == Output::HungUpTerminal || output == Output::TerminalHangingUp;
    }
    bool on_fuse() const { return place >= Place::FuseStaleSize; }
};

// The case's input in words.
void describe_input(const Case& c, std::ostream& out) {
    out << ", input " << word(input_words, c.input);
    if (c.input != Input::NullDevice && c.input != Input::Closed) {
        out << " of " << c.size << (c.text ? " bytes of text lines" : " bytes");
    }
    if (c.input == Input::File || c.input == Input::BlockDevice) {
        out << ", read " << (c.by_name ? "by name" : word(position_words, c.position));
    }
    if (c.nonblocking_input && c.input >= Input::Pipe && c.input <= Input::Terminal) {
        out << ", non-blocking";
    }
}

// The case in words, as a failing one is printed.
std::string describe(const Case& c) {
    std::ostringstream out;
    out << word(program_words, c.program);
    describe_input(c, out);
    const bool output_pipe =
        c.output == Output::Pipe || c.output == Output::StallingPipe || c.output == Output::TheInputFifo;
    out << "; standard output " << word(output_words, c.output)
        << (c.nonblocking_output && output_pipe ? ", non-blocking" : "");
    out << "; standard error " << word(error_words, c.error);
    if (c.fanout()) {
        out << "; names:";
        if (c.names.empty()) out << " none";
        for (const Name name : c.names) out << " [" << word(name_words, name) << "]";
    }
    if (c.place != Place::Here) out << "; files on " << word(place_words, c.place);
    out << "; umask " << std::oct << c.umask << std::dec;
    if (c.size_limit) out << ", file size limit " << *c.size_limit;
    if (c.descriptor_limit) out << ", descriptor limit " << *c.descriptor_limit;
    out << ", SIGPIPE " << (c.ignore_sigpipe ? "ignored" : "default") << ", SIGXFSZ "
        << (c.ignore_sigxfsz ? "ignored" : "default") << (c.stopped ? ", stopped and continued while it runs" : "");
    const Locale& locale = locales.at(c.locale);
    out << ", LC_ALL=\"" << locale.all << "\" LC_CTYPE=\"" << locale.ctype << "\" LANG=\"" << locale.lang << "\"";
    if (c.fault) {
        out << "; failing " << c.fault->call << " #" << c.fault->occurrence << (c.fault->persistent ? " on" : "")
            << " with " << c.fault->error;
    }
    if (c.watched) out << "; its writes watched by strace";
    return out.str();
}

// Under qemu-user, memcheck or the sanitizers, the program shares its
// descriptors with a tool that needs some of its own.
bool under_a_tool_with_descriptors() {
#if defined(EMULATOR) || defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return under_memcheck();
#endif
}

// --- What this machine offers ------------------------------------------------

struct Offers {
    bool strace = false;  // strace can fail and delay calls here
    std::string why_not_strace;
    bool mounts = false;  // file systems can be mounted for a case
    std::string why_not_mounts;
    bool fuse = false;  // and the tests' FUSE file system among them
    std::string why_not_fuse;
    bool loop = false;  // a loop device can be made
    std::string why_not_loop;
    // How many calls of each name the C library makes before the program's
    // own first one, for each program: a fault counts from there.
    std::map<Program, std::map<std::string, int>> start_up_calls;
};

// Whether strace can fail calls here, and where each program's own calls
// begin.
void look_for_strace(Offers& o) {
    if (const auto reason = strace_cannot_inject(FANOUT_PATH)) {
        o.why_not_strace = *reason;
        return;
    }
    o.strace = true;
    for (const Program program : {Program::Fanout, Program::Showfile}) {
        const TempDir dir;
        const char* path = program == Program::Fanout ? FANOUT_PATH : SHOWFILE_PATH;
        (void)run(under_strace(spec_in(dir, path), {}, dir / "trace"));
        for (const Call& call : parse_trace(dir / "trace")) {
            if (call.line.starts_with("fcntl(0, F_GETFD)")) break;
            ++o.start_up_calls[program][call.name];
        }
    }
}

void look_for_mounts(Offers& o) {
    const TempDir probe;
    if (mount("tmpfs", probe.path().c_str(), "tmpfs", 0, "size=64k") == 0) {
        o.mounts = true;
        umount2(probe.path().c_str(), MNT_DETACH);
    } else {
        o.why_not_mounts = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
        return;
    }
    const TestFs fuse(probe.path(), {});
    o.fuse = !fuse.why_not();
    o.why_not_fuse = fuse.why_not().value_or("");
}

void look_for_loop_devices(Offers& o) {
    const TempDir probe;
    write_file(probe / "sectors", std::string(512, 's'));
    const LoopDevice loop(probe / "sectors");
    o.loop = loop.why_not().empty();
    o.why_not_loop = loop.why_not();
}

const Offers& offers() {
    static const Offers found = [] {
        Offers o;
        look_for_strace(o);
        look_for_mounts(o);
        look_for_loop_devices(o);
        // Named once, so that no dimension is left out silently.
        if (!o.loop) {
            std::cout << "explorer: not composed here: a block device as the input (" << o.why_not_loop << ")\n";
        }
        if (!o.mounts) {
            std::cout << "explorer: not composed here: named files on other file systems (" << o.why_not_mounts
                      << ")\n";
        } else if (!o.fuse) {
            std::cout << "explorer: not composed here: named files on the tests' FUSE file system (" << o.why_not_fuse
                      << ")\n";
        }
        if (!o.strace) {
            std::cout << "explorer: not composed here: system calls failed on purpose, and an input that grows "
                         "while the program waits ("
                      << o.why_not_strace << ")\n";
        }
        if (under_a_tool_with_descriptors()) {
            std::cout << "explorer: not composed under qemu-user, memcheck or the sanitizers: descriptor limits (the "
                         "tool needs "
                         "descriptors of its own); under memcheck, a closed standard error\n";
        }
        return o;
    }();
    return found;
}

// --- The dimensions: one generator each --------------------------------------

// A value drawn evenly from [min, max) in every case: RapidCheck's own
// inRange draws from less of the range the earlier the case, so that the
// last values of a range were met seldom or never.
template <typename T>
rc::Gen<T> evenly_in(T min, T max) {
    return rc::gen::resize(rc::kNominalSize, rc::gen::inRange<T>(min, max));
}

rc::Gen<Program> programs() { return rc::gen::element(Program::Fanout, Program::Showfile); }

rc::Gen<Input> inputs() {
    return rc::gen::weightedElement<Input>({{5, Input::File},
                                            {2, Input::GrowingFile},
                                            {1, Input::BlockDevice},
                                            {4, Input::Pipe},
                                            {1, Input::Fifo},
                                            {1, Input::Socket},
                                            {1, Input::Terminal},
                                            {1, Input::NullDevice},
                                            {1, Input::Closed}});
}

// Near multiples of the chunk size often, a few MiB now and then.
rc::Gen<std::size_t> sizes() {
    const auto near_chunks =
        rc::gen::map(rc::gen::pair(evenly_in(0, 6), evenly_in(-2, 3)), [](std::pair<int, int> chunks_and_offset) {
            const int size = chunks_and_offset.first * 1024 + chunks_and_offset.second;
            return static_cast<std::size_t>(std::max(size, 0));
        });
    return rc::gen::weightedOneOf<std::size_t>({{6, near_chunks},
                                                {3, rc::gen::inRange<std::size_t>(0, 64 * KiB)},
                                                {1, rc::gen::inRange<std::size_t>(0, 3 * MiB)}});
}

rc::Gen<Position> positions() { return rc::gen::element(Position::Start, Position::Middle, Position::End); }

rc::Gen<Output> outputs() {
    return rc::gen::weightedElement<Output>({{4, Output::Pipe},
                                             {1, Output::StallingPipe},
                                             {2, Output::File},
                                             {1, Output::InputAppended},
                                             {1, Output::InputSharedPosition},
                                             {1, Output::InputAhead},
                                             {1, Output::InputBehind},
                                             {1, Output::InputAtTheReadPosition},
                                             {1, Output::FullDevice},
                                             {1, Output::Closed},
                                             {1, Output::ReaderGone},
                                             {1, Output::TheInputFifo},
                                             {3, Output::Terminal},
                                             {1, Output::HungUpTerminal},
                                             {1, Output::TerminalHangingUp}});
}

rc::Gen<Error> errors() {
    return rc::gen::weightedElement<Error>({{6, Error::Pipe},
                                            {1, Error::File},
                                            {1, Error::Closed},
                                            {1, Error::ReaderGone},
                                            {1, Error::FileAtTheSizeLimit}});
}

rc::Gen<std::vector<Name>> names() {
    const auto one = rc::gen::weightedElement<Name>({{4, Name::New},
                                                     {2, Name::Existing},
                                                     {1, Name::ExistingEmpty},
                                                     {1, Name::HardLinkToTheInput},
                                                     {1, Name::SymbolicLinkToTheInput},
                                                     {1, Name::DevStdin},
                                                     {1, Name::ProcSelfFd0},
                                                     {1, Name::TheInputFifo},
                                                     {1, Name::Directory},
                                                     {1, Name::Unwritable},
                                                     {1, Name::Hostile},
                                                     {1, Name::HostileUnopenable},
                                                     {1, Name::LongerThanAPage},
                                                     {2, Name::SlowFifo},
                                                     {1, Name::SecondDeviceNode},
                                                     {1, Name::Repeated}});
    return rc::gen::mapcat(evenly_in<std::size_t>(0, 5),
                           [one](std::size_t count) { return rc::gen::container<std::vector<Name>>(count, one); });
}

rc::Gen<Place> places() {
    return rc::gen::weightedElement<Place>({{4, Place::Here},
                                            {2, Place::SmallTmpfs},
                                            {2, Place::OverlayLower},
                                            {1, Place::FuseStaleSize},
                                            {1, Place::FuseFailingClose},
                                            {1, Place::FuseShortWrites},
                                            {1, Place::FuseInterruptedWrites}});
}

rc::Gen<mode_t> umasks() { return rc::gen::element<mode_t>(022, 077); }

rc::Gen<std::optional<std::size_t>> size_limits() {
    return rc::gen::weightedOneOf<std::optional<std::size_t>>(
        {{3, rc::gen::just(std::optional<std::size_t>())},
         {1, rc::gen::map(rc::gen::inRange<std::size_t>(0, 8 * KiB),
                          [](std::size_t limit) { return std::optional<std::size_t>(limit); })}});
}

// From the fewest that let the dynamic loader open the C library.
rc::Gen<std::optional<rlim_t>> descriptor_limits() {
    return rc::gen::weightedOneOf<std::optional<rlim_t>>(
        {{5, rc::gen::just(std::optional<rlim_t>())},
         {1, rc::gen::map(evenly_in<rlim_t>(4, 10), [](rlim_t limit) { return std::optional<rlim_t>(limit); })}});
}

// The calls the programs make after start-up, each with errors it can return.
rc::Gen<std::optional<Fault>> faults() {
    struct Errors {
        const char* call;
        std::vector<std::string> errors;
    };
    // Reads and writes, which every chunk makes, come up three times as often.
    // close is left out: strace fails a call by never making it, and a close
    // that a kernel fails still lets the descriptor go (a failure reported
    // only at close has its own test, on the tests' own file system).
    static const std::vector<Errors> calls{
        {"read", {"EINTR", "EIO", "EAGAIN"}},
        {"read", {"EINTR", "EIO", "EAGAIN"}},
        {"read", {"EINTR", "EIO", "EAGAIN"}},
        {"write", {"EINTR", "EIO", "ENOSPC", "EAGAIN", "EFBIG"}},
        {"write", {"EINTR", "EIO", "ENOSPC", "EAGAIN", "EFBIG"}},
        {"write", {"EINTR", "EIO", "ENOSPC", "EAGAIN", "EFBIG"}},
        {"openat", {"EACCES", "EIO", "EMFILE", "ENOSPC"}},
        {"newfstatat", {"EIO", "EOVERFLOW"}},
        {"lseek", {"EIO", "EOVERFLOW"}},
        {"fcntl", {"EIO", "EBADF"}},
        {"ftruncate", {"EIO", "EPERM"}},
        {"socket", {"EMFILE", "ENOMEM"}},
        {"poll", {"EINTR", "ENOMEM"}},
    };
    const auto fault = rc::gen::mapcat(rc::gen::elementOf(calls), [](const Errors& call) {
        return rc::gen::build<Fault>(rc::gen::set(&Fault::call, rc::gen::just(std::string(call.call))),
                                     rc::gen::set(&Fault::occurrence, evenly_in(1, 4)),
                                     rc::gen::set(&Fault::error, rc::gen::elementOf(call.errors)),
                                     rc::gen::set(&Fault::persistent, rc::gen::arbitrary<bool>()));
    });
    return rc::gen::weightedOneOf<std::optional<Fault>>(
        {{2, rc::gen::just(std::optional<Fault>())},
         {1, rc::gen::map(fault, [](Fault f) { return std::optional<Fault>(std::move(f)); })}});
}

rc::Gen<Meeting> meetings() {
    return rc::gen::weightedElement<Meeting>({{9, Meeting::None},
                                              {1, Meeting::OutputOnTheInputFifo},
                                              {1, Meeting::SecondNodeForTheInputDevice},
                                              {1, Meeting::HardLinkToTheInputFile},
                                              {1, Meeting::SymbolicLinkToTheInput},
                                              {1, Meeting::OutputAppendedToTheInput},
                                              {1, Meeting::OutputSharingTheInputsPosition},
                                              {1, Meeting::OutputAheadOfTheReading},
                                              {1, Meeting::OutputBehindTheReading},
                                              {1, Meeting::OutputAtTheReading}});
}

// fanout, with `name` among its names.
void name_the(Case& c, Name name) {
    c.program = Program::Fanout;
    if (std::ranges::find(c.names, name) == c.names.end()) c.names.push_back(name);
}

// Standard output on the input, `output`: a stored input, read through
// standard input where the output shares its open file description.
void output_on_the_input(Case& c, Output output) {
    if (!c.stored_input()) c.input = Input::File;
    c.output = output;
    if (output == Output::InputSharedPosition) c.by_name = false;
}

// Makes the dimensions a meeting needs agree.
void arrange(Case& c, Meeting meeting) {
    switch (meeting) {
        case Meeting::None:
            return;
        case Meeting::OutputOnTheInputFifo:
            c.input = Input::Fifo;
            c.output = Output::TheInputFifo;
            return;
        case Meeting::SecondNodeForTheInputDevice:
            c.input = Input::BlockDevice;
            return name_the(c, Name::SecondDeviceNode);
        case Meeting::HardLinkToTheInputFile:
            if (!c.file_input()) c.input = Input::File;
            return name_the(c, Name::HardLinkToTheInput);
        case Meeting::SymbolicLinkToTheInput:
            if (!c.stored_input()) c.input = Input::File;
            return name_the(c, Name::SymbolicLinkToTheInput);
        case Meeting::OutputAppendedToTheInput:
            return output_on_the_input(c, Output::InputAppended);
        case Meeting::OutputSharingTheInputsPosition:
            return output_on_the_input(c, Output::InputSharedPosition);
        case Meeting::OutputAheadOfTheReading:
            return output_on_the_input(c, Output::InputAhead);
        case Meeting::OutputBehindTheReading:
            return output_on_the_input(c, Output::InputBehind);
        case Meeting::OutputAtTheReading:
            return output_on_the_input(c, Output::InputAtTheReadPosition);
    }
}

void settle(Case& c);

// One case: the meeting first, then a value of each dimension, made to
// agree where the meeting needs it, then made consistent where one
// dimension has no meaning beside another.
Case a_case() {
    const Meeting meeting = *meetings();
    Case c;
    c.program = *programs();
    c.input = *inputs();
    c.size = *sizes();
    c.seed = *rc::gen::arbitrary<unsigned>();
    c.text = *rc::gen::weightedElement<bool>({{3, false}, {1, true}});
    c.position = *positions();
    c.by_name = *rc::gen::arbitrary<bool>();
    c.nonblocking_input = *rc::gen::weightedElement<bool>({{3, false}, {1, true}});
    c.output = *outputs();
    c.nonblocking_output = *rc::gen::weightedElement<bool>({{3, false}, {1, true}});
    c.error = *errors();
    c.names = *names();
    c.place = *places();
    c.umask = *umasks();
    c.size_limit = *size_limits();
    c.descriptor_limit = *descriptor_limits();
    c.ignore_sigpipe = *rc::gen::arbitrary<bool>();
    c.ignore_sigxfsz = *rc::gen::arbitrary<bool>();
    c.stopped = *rc::gen::weightedElement<bool>({{3, false}, {1, true}});
    c.locale = *evenly_in<std::size_t>(0, locales.size());
    c.fault = *faults();
    c.watched = *rc::gen::arbitrary<bool>();
    arrange(c, meeting);
    settle(c);
    return c;
}

// Makes a case consistent where one dimension has no meaning beside another,
// or where this machine cannot offer it.
// A name of a plain file, new or existing, where the case puts its files:
// none of the names that lead elsewhere or cannot be written.
bool plain_file(Name name) {
    return name == Name::New || name == Name::Existing || name == Name::ExistingEmpty || name == Name::Hostile ||
           name == Name::Repeated;
}

// A name that leads to a block device that is the input opens it anew, at
// its start.
bool opens_the_input_device(Name name) {
    return name == Name::SecondDeviceNode || name == Name::SymbolicLinkToTheInput || name == Name::DevStdin ||
           name == Name::ProcSelfFd0;
}

// Standard output where it could feed the input: appended to it, sharing
// its position, ahead of where it is read, or the FIFO it is.
bool output_could_feed(const Case& c) {
    return c.output == Output::InputAppended || c.output == Output::InputSharedPosition ||
           c.output == Output::InputAhead || c.output == Output::TheInputFifo;
}

// A name, as made, where it could feed the input: one that leads to the
// input file or to the pipe or FIFO that is the input. One that opens the
// input's device anew writes it from its start, on what was read already.
bool name_could_feed(const Case& c, Name name) {
    const bool to_the_input = name == Name::DevStdin || name == Name::ProcSelfFd0;
    if (c.file_input()) return to_the_input || name == Name::HardLinkToTheInput || name == Name::SymbolicLinkToTheInput;
    if (c.input == Input::Pipe || c.input == Input::Fifo) return to_the_input || name == Name::TheInputFifo;
    return false;
}

// A loop device holds whole sectors of its file, and is written ahead of
// where it is read only up to its end. A name that opens it anew writes the
// copy back on it from its start: standard output then writes elsewhere, so
// that one overlay is judged at a time.
void settle_block_device(Case& c) {
    c.size -= c.size % 512;
    if (c.output == Output::InputAhead && (c.position == Position::End || c.size == 0)) {
        c.output = Output::InputAtTheReadPosition;
    }
    if (c.output_on_input() && std::ranges::any_of(c.names, opens_the_input_device)) c.output = Output::File;
}

// Where one dimension has no meaning beside another.
void settle_dimensions(Case& c) {
    if (!c.stored_input()) c.by_name = false;
    if (!c.fanout()) c.names.clear();
    // Only new and existing files live where the case puts them, standard
    // output's own among them.
    if (std::ranges::none_of(c.names, plain_file) && c.output != Output::File) c.place = Place::Here;
    if (c.fanout()) c.by_name = false;
    if ((c.input != Input::File && c.input != Input::BlockDevice) || c.by_name) c.position = Position::Start;
    if (c.input == Input::BlockDevice) settle_block_device(c);
    if (c.input == Input::NullDevice || c.input == Input::Closed) c.text = false;
    // A FIFO or socket is filled before the program starts: what its buffer holds.
    if (c.input == Input::Fifo || c.input == Input::Socket) c.size = std::min<std::size_t>(c.size, 60000);
    if (c.input == Input::GrowingFile) c.size = std::max<std::size_t>(c.size, 1);
    // A terminal taking lines reads text; ^D would end it early.
    if (c.input == Input::Terminal) {
        c.text = true;
        c.size = std::min<std::size_t>(c.size, 256 * KiB);
    }
    if (c.output_on_input() && !c.stored_input()) c.output = Output::File;
    if (c.output == Output::TheInputFifo && c.input != Input::Fifo) c.output = Output::File;
    if (c.output == Output::InputSharedPosition && c.by_name) c.output = Output::InputAtTheReadPosition;
    if (c.error == Error::FileAtTheSizeLimit && !c.size_limit) c.size_limit = 4 * KiB;
}

// The growing input's first read is held by a rule of strace's own, which
// a failed read would take the place of.
void settle_growing_input(Case& c) {
    if (c.fault && c.fault->call == "read") c.fault.reset();
    c.size_limit.reset();
    if (c.error == Error::FileAtTheSizeLimit) c.error = Error::File;
}

// Where strace, or this machine, cannot run the case as drawn: strace
// needs descriptors of its own, and the growing input's cue needs a trace.
void settle_tools(Case& c) {
    if (c.input == Input::GrowingFile && !offers().strace) c.input = Input::File;
    if (c.input == Input::BlockDevice && !offers().loop) c.input = Input::File;
    if (!offers().mounts || (c.on_fuse() && !offers().fuse)) c.place = Place::Here;
    if (!offers().strace || under_memcheck()) c.fault.reset();
    if (c.input == Input::GrowingFile) settle_growing_input(c);
    if (under_a_tool_with_descriptors()) c.descriptor_limit.reset();
    // strace needs five descriptors to start; the program it starts holds
    // then as many as it would untraced.
    if ((c.fault || c.input == Input::GrowingFile) && c.descriptor_limit) {
        c.descriptor_limit = std::max<rlim_t>(*c.descriptor_limit, 5);
    }

    // memcheck does not start with standard error closed.
    if (under_memcheck() && c.error == Error::Closed) c.error = Error::Pipe;
    // An interrupted call, or "would block" where poll says ready, can only
    // come once or twice in a real run; for ever, it would be retried for ever.
    if (c.fault && c.fault->persistent &&
        (c.fault->error == "EINTR" || (c.fault->error == "EAGAIN" && (c.nonblocking_input || c.nonblocking_output)))) {
        c.fault->persistent = false;
    }
}

// Writes to a terminal are always watched where they can be, others where
// the case drew it; strace's record, and its descriptors, must fit the
// case's limits, and a case that strace runs otherwise is not watched.
void settle_watching(Case& c) {
    if (c.output == Output::Terminal || c.output == Output::TerminalHangingUp) c.watched = true;
    c.watched = c.watched && offers().strace && !under_memcheck() && !c.size_limit && !c.descriptor_limit && !c.fault &&
                c.input != Input::GrowingFile;
    // A traced program is stopped by its tracer's rules, not the case's.
    if (c.fault || c.input == Input::GrowingFile || c.watched) c.stopped = false;
    // Traced, a terminal typed at a line at a time stops the program at
    // every line: a shorter text says as much, in a fraction of the time.
    if (c.input == Input::Terminal && (c.fault || c.watched)) c.size = std::min<std::size_t>(c.size, 32 * KiB);
}

void settle(Case& c) {
    settle_tools(c);
    settle_dimensions(c);
    settle_watching(c);
    // Traced, a program's ignored signals still stop it for its tracer: the
    // kernel's copy-up of an overlay file, cut short by the SIGXFSZ that a
    // size limit raises, is then restarted for ever.
    if (c.fault && c.size_limit && c.place == Place::OverlayLower) c.place = Place::Here;
}

// --- The world a case sets up ------------------------------------------------

// A destination, as the promises see it.
struct Destination {
    std::string subject;  // what a message names it by, as a message shows it
    // What it holds after the run; nullopt where that cannot be read back.
    std::function<std::optional<std::string>()> held{};
    std::optional<std::string> before{};  // what it held before, where it existed
    std::filesystem::path file{};         // a named file: where it is
    bool any_message_names_it = false;    // showfile's output: a refusal names the input
    bool close_fails = false;             // where every close fails: a message names it, whatever it holds
};

// Reads a FIFO that the program names, slow for the first chunk it takes
// and fast after it, as a destination on a busy machine may be; until the
// program has ended and let go of it. Its buffer is a page, so that a
// program with more than a page to write meets the stall.
class SlowReader {
public:
    explicit SlowReader(const std::filesystem::path& fifo)
        : fifo_(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), thread_([this] { read_all(); }) {
        (void)fcntl(fifo_.get(), F_SETPIPE_SZ, 4096);
    }
    SlowReader(const SlowReader&) = delete;
    SlowReader& operator=(const SlowReader&) = delete;
    ~SlowReader() { finish(); }

    // What arrived, once the program has ended.
    const std::string& finish() {
        program_ended_ = true;
        if (thread_.joinable()) thread_.join();
        return arrived_;
    }

private:
    void read_all() {
        std::array<char, 4096> chunk{};
        bool stalled = false;
        for (;;) {
            pollfd ready{fifo_.get(), POLLIN, 0};
            const bool waiting = poll(&ready, 1, 10) == 1 && (ready.revents & POLLIN) != 0;
            // The first chunk waits, and the program with it once the
            // buffer is full.
            if (waiting && !std::exchange(stalled, true)) std::this_thread::sleep_for(300ms);
            const bool ended = program_ended_;
            const ssize_t count = read(fifo_.get(), chunk.data(), chunk.size());
            if (count > 0) {
                arrived_.append(chunk.data(), static_cast<std::size_t>(count));
            } else if (ended) {
                return;  // drained after the program let go
            } else if (count == 0) {
                std::this_thread::sleep_for(5ms);  // not yet opened by the program
            }
        }
    }

    Descriptor fifo_;
    std::string arrived_;
    std::atomic<bool> program_ended_ = false;
    std::thread thread_;
};

// Everything a case sets up, and what the promises need to judge it.
struct World {
    TempDir dir;
    // Where fanout's files live: the prefix of their names, where those that
    // exist before the run are made, and what is mounted for them, unmounted
    // before the directory goes.
    std::string place_prefix;
    std::filesystem::path made_at;
    std::string overlay_options;
    std::vector<std::unique_ptr<Unmount>> mounts;
    std::optional<TestFs> fuse;
    std::optional<LoopDevice> loop;  // the input, where it is a block device on the file in
    std::string stored = "in";       // the input's name, where it is stored: a device's is whole
    Spec spec;
    std::vector<Descriptor> handed_over;  // the test's own copies, closed once the program has started
    std::string fed;                      // written into a pipe input
    std::string grown;                    // appended while the program waits
    bool appended = false;                // and it was
    std::string copied;                   // what the program is to copy
    std::string input_subject = "standard input";
    std::optional<std::string> input_before;     // the input file before the run
    std::optional<std::size_t> written_back_at;  // where standard output writes back on the input file
    std::vector<Destination> destinations;
    std::vector<std::unique_ptr<SlowReader>> slow_readers;  // of fanout's FIFOs
    bool messages_seen = true;                              // standard error can be read back
    Pace drain{};
    std::filesystem::file_time_type started{};  // just before the program started
    std::optional<Terminal> terminal;           // standard output's, where it is one
    std::optional<Terminal> keyboard;           // standard input's, where it is one
    std::string on_terminal;                    // what arrived there
    Result result;
    std::size_t processes_left = 0;  // of the test's own, once the case was over
    // Each subject a message may name, and whether what it names could feed
    // the input, and so be refused as an output that would.
    std::map<std::string, bool> could_feed;
};

// How much of the copy the input file holds laid over itself where the
// output writes back on it: the bytes of that prefix of the copy, or
// nullopt where the file is anything but its old bytes with a prefix of the
// copy laid over them there.
std::optional<std::string> laid_over(const World& w, const std::string& now) {
    const std::string& before = *w.input_before;
    if (!w.written_back_at) return now == before ? std::optional<std::string>("") : std::nullopt;
    const std::size_t at = *w.written_back_at;
    if (now.size() != before.size()) return std::nullopt;
    std::size_t laid = 0;
    while (laid < w.copied.size() && now[at + laid] == w.copied[laid]) ++laid;
    // Where the copy happens to match the old bytes, the longest prefix is
    // taken; what follows must be the old bytes.
    for (std::size_t i = 0; i < now.size(); ++i) {
        if ((i < at || i >= at + laid) && now[i] != before[i]) return std::nullopt;
    }
    return w.copied.substr(0, laid);
}

// The bytes at path, or nullopt where there is no regular file.
std::optional<std::string> file_bytes(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    return read_file(path);
}

Stream handed(World& world, int fd) {
    world.handed_over.emplace_back(fd);
    return Stream::from(fd);
}

// The case's input: bytes of every value, zero bytes among them, with a
// line break every 256 bytes or so; or lines of text a few dozen bytes
// long, as a terminal mostly shows.
std::string input_bytes(const Case& c) {
    if (!c.text) return random_bytes(c.size, c.seed);
    std::string text = random_bytes(c.size, c.seed);
    for (char& ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        ch = byte % 40 == 0 ? '\n' : static_cast<char>(' ' + byte % 95);
    }
    return text;
}

// An input stored in the file in, or on a block device on it, read from
// where the case says.
void set_up_stored_input(const Case& c, World& w) {
    const std::filesystem::path in = w.dir / "in";
    const std::string contents = c.input == Input::GrowingFile ? "" : input_bytes(c);
    write_file(in, contents);
    if (c.input == Input::BlockDevice) {
        w.loop.emplace(in);
        if (!w.loop->why_not().empty()) throw std::runtime_error(w.loop->why_not());
        w.stored = w.loop->path();
    }
    if (c.input == Input::GrowingFile) w.grown = input_bytes(c);
    const std::string at_run = c.input == Input::GrowingFile ? w.grown : contents;
    w.input_before = at_run;
    std::size_t position = 0;
    if (c.position == Position::Middle) position = contents.size() / 2;
    if (c.position == Position::End) position = contents.size();
    w.copied = at_run.substr(position);
    if (c.by_name) {
        w.spec.args = {w.stored};
        w.input_subject = w.stored;
        w.fed = "standard input is not the input";
        return;
    }
    const int flags = c.output == Output::InputSharedPosition ? O_RDWR : O_RDONLY;
    const int fd = open((w.dir / w.stored).c_str(), flags | O_CLOEXEC);
    lseek(fd, static_cast<off_t>(position), SEEK_SET);
    w.spec.input = handed(w, fd);
}

void set_up_input(const Case& c, World& w) {
    switch (c.input) {
        case Input::File:
        case Input::GrowingFile:
        case Input::BlockDevice:
            set_up_stored_input(c, w);
            break;
        case Input::Pipe:
            w.fed = input_bytes(c);
            w.copied = w.fed;
            w.spec.nonblocking_input = c.nonblocking_input;
            break;
        case Input::Fifo: {
            w.copied = input_bytes(c);
            w.spec.input = handed(w, fifo_holding(w.dir / "p", w.copied, c.nonblocking_input).release());
            break;
        }
        case Input::Socket: {
            w.copied = input_bytes(c);
            std::array<int, 2> ends{};
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data());
            const Descriptor ours(ends[0]);
            [[maybe_unused]] const ssize_t filled = write(ours.get(), w.copied.data(), w.copied.size());
            shutdown(ours.get(), SHUT_WR);
            if (c.nonblocking_input) fcntl(ends[1], F_SETFL, O_NONBLOCK);
            w.spec.input = handed(w, ends[1]);
            break;
        }
        case Input::Terminal:
            w.copied = input_bytes(c);
            w.keyboard.emplace(TerminalMode::Lines);
            if (c.nonblocking_input) fcntl(w.keyboard->screen(), F_SETFL, O_NONBLOCK);
            w.spec.input = Stream::from(w.keyboard->screen());
            break;
        case Input::NullDevice:
            w.spec.input = handed(w, open("/dev/null", O_RDONLY | O_CLOEXEC));
            break;
        case Input::Closed:
            w.spec.input = Stream::closed();
            break;
    }
}

void set_up_output(const Case& c, World& w) {
    Destination output{.subject = "standard output", .any_message_names_it = !c.fanout()};
    // showfile names its input where it refuses its output.
    w.could_feed[c.fanout() ? "standard output" : w.input_subject] = output_could_feed(c);
    const std::filesystem::path in = w.dir / w.stored;
    const std::size_t position = w.input_before ? w.input_before->size() - w.copied.size() : 0;
    switch (c.output) {
        case Output::Pipe:
        case Output::StallingPipe:
            w.spec.nonblocking_output = c.nonblocking_output;
            if (c.output == Output::StallingPipe) w.drain = Pace({{4 * KiB, 300ms}, {MiB, 0ms}, {MiB, 0ms}});
            output.held = [&w] { return std::optional<std::string>(w.result.out); };
            break;
        case Output::File:
            // Where the case's files live: opened by open_output_in_the_place.
            output.held = [&w] { return file_bytes(w.dir / w.place_prefix / "out"); };
            output.close_fails = c.place == Place::FuseFailingClose;
            break;
        case Output::InputAppended:
        case Output::InputAhead:
        case Output::InputBehind:
        case Output::InputAtTheReadPosition: {
            const int flags = c.output == Output::InputAppended ? O_WRONLY | O_APPEND : O_WRONLY;
            const int fd = open(in.c_str(), flags | O_CLOEXEC);
            std::size_t writing = position;
            if (c.output == Output::InputAhead) writing = position + 1 + c.seed % 4096;
            // A device has no position past its end.
            if (c.input == Input::BlockDevice) writing = std::min(writing, w.input_before->size());
            if (c.output == Output::InputBehind)
                writing = position - std::min<std::size_t>(position, 1 + c.seed % 4096);
            if (lseek(fd, static_cast<off_t>(writing), SEEK_SET) < 0) {
                throw std::runtime_error(std::string("lseek: ") + std::strerror(errno));
            }
            w.spec.output = handed(w, fd);
            // Written behind or at the reading position, each chunk lands on
            // bytes already read: the file ends as the copy, or a prefix of
            // it, laid over it there. A block device takes no appending: it
            // is written at the position, here the reading position.
            const bool appended_to_a_device = c.output == Output::InputAppended && c.input == Input::BlockDevice;
            if (c.output == Output::InputBehind || c.output == Output::InputAtTheReadPosition || appended_to_a_device) {
                w.written_back_at = writing;
            }
            output.held = [&w] { return laid_over(w, read_file(w.dir / "in")); };
            break;
        }
        case Output::InputSharedPosition:
            w.spec.output = w.spec.input;
            output.held = [&w] { return laid_over(w, read_file(w.dir / "in")); };
            break;
        case Output::FullDevice:
            w.spec.output = handed(w, open("/dev/full", O_WRONLY | O_CLOEXEC));
            output.held = [] { return std::optional<std::string>(""); };
            break;
        case Output::Closed:
            w.spec.output = Stream::closed();
            output.held = [] { return std::optional<std::string>(""); };
            break;
        case Output::ReaderGone:
            w.spec.output = Stream::reader_gone();
            output.held = [] { return std::optional<std::string>(""); };
            break;
        case Output::TheInputFifo: {
            // Its reader is the program's input, so it opens without waiting.
            const int fd = open((w.dir / "p").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (!c.nonblocking_output) fcntl(fd, F_SETFL, 0);
            w.spec.output = handed(w, fd);
            // What the program writes there it would read again itself.
            output.held = [] { return std::optional<std::string>(""); };
            break;
        }
        case Output::Terminal:
        case Output::HungUpTerminal:
        case Output::TerminalHangingUp:
            w.terminal.emplace();
            w.spec.output = Stream::from(w.terminal->screen());
            output.held = [&w] { return std::optional<std::string>(w.on_terminal); };
            // Hung up before the program starts, every write it makes there
            // fails, as a closed session's does: each must be reported.
            if (c.output == Output::HungUpTerminal) w.terminal->hang_up();
            // Hung up while it writes, what its last writes left in the
            // terminal's buffer is lost with no one to tell: the screen
            // cannot be judged, only the rest of the run.
            if (c.output == Output::TerminalHangingUp) output.held = [] { return std::optional<std::string>(); };
            break;
    }
    w.destinations.push_back(std::move(output));
}

void set_up_error(const Case& c, World& w) {
    switch (c.error) {
        case Error::Pipe:
            break;
        case Error::File:
            w.spec.error = handed(w, open((w.dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            // Under a size limit, a message may not fit.
            w.messages_seen = !c.size_limit;
            break;
        case Error::Closed:
            w.spec.error = Stream::closed();
            w.messages_seen = false;
            break;
        case Error::ReaderGone:
            w.spec.error = Stream::reader_gone();
            w.messages_seen = false;
            break;
        case Error::FileAtTheSizeLimit:
            write_file(w.dir / "err", std::string(*c.size_limit, 'm'));
            w.spec.error = handed(w, open((w.dir / "err").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
            w.messages_seen = false;
            break;
    }
}

// A name as the world makes it: the path given, how a message shows it,
// what the file held before, and whether it is a destination of its own
// (not where it leads to the input, which the input's own promise covers).
struct MadeName {
    std::string path;
    std::string shown{};
    std::optional<std::string> before{};
    bool destination = true;
};

// A file that exists before the run, where the case's files live; last
// changed long ago, so that a run that empties it shows.
MadeName existing_file(World& w, const std::string& name, const std::string& contents) {
    write_file(w.made_at / name, contents);
    std::filesystem::last_write_time(w.made_at / name,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 10));
    return {.path = w.place_prefix + name, .before = contents};
}

// What an existing file holds: on an overlay's lower layer, more than its
// upper layer could take, so that copying its data up would show.
std::string existing_contents(const Case& c, const std::string& number) {
    return c.place == Place::OverlayLower ? std::string(2 * MiB, 'o') : "what e" + number + " held\n";
}

MadeName make_name(Name name, const std::string& number, const Case& c, World& w) {
    switch (name) {
        case Name::New:
        case Name::Repeated:
            break;
        case Name::Existing:
            return existing_file(w, "e" + number, existing_contents(c, number));
        case Name::ExistingEmpty:
            return existing_file(w, "e" + number, "");
        case Name::HardLinkToTheInput:
            std::filesystem::create_hard_link(w.dir / "in", w.dir / ("h" + number));
            return {.path = "h" + number, .destination = false};
        case Name::SymbolicLinkToTheInput:
            std::filesystem::create_symlink(w.stored, w.dir / ("s" + number));
            return {.path = "s" + number, .destination = false};
        case Name::SecondDeviceNode: {
            struct stat device {};
            if (stat(w.stored.c_str(), &device) != 0 ||
                mknod((w.dir / ("d" + number)).c_str(), S_IFBLK | 0600, device.st_rdev) != 0) {
                throw std::runtime_error(std::string("mknod: ") + std::strerror(errno));
            }
            return {.path = "d" + number, .destination = false};
        }
        case Name::DevStdin:
            return {.path = "/dev/stdin", .destination = false};
        case Name::ProcSelfFd0:
            return {.path = "/proc/self/fd/0", .destination = false};
        case Name::TheInputFifo:
            return {.path = "p", .destination = false};
        case Name::Directory:
            return {.path = "."};
        case Name::LongerThanAPage:
            return {.path = std::string(5000, 'l') + number};
        case Name::SlowFifo:
            if (mkfifo((w.dir / ("f" + number)).c_str(), 0644) != 0) {
                throw std::runtime_error(std::string("mkfifo: ") + std::strerror(errno));
            }
            w.slow_readers.push_back(std::make_unique<SlowReader>(w.dir / ("f" + number)));
            return {.path = "f" + number};
        case Name::Unwritable:
            return {.path = "missing/u" + number};
        case Name::Hostile:
        case Name::HostileUnopenable: {
            // Escape and all else below 0x20, and from 0x80 up a well-formed
            // sequence that an 8-bit terminal would take 0x9b of as a control.
            const std::string raw = "x\x1b[1m\xc3\x9b";
            const std::string shown = c.utf8() ? "x\\x1b[1m\xc3\x9b" : R"(x\x1b[1m\xc3\x9b)";
            const std::string within = name == Name::Hostile ? w.place_prefix : "missing/";
            return {.path = within + raw + number, .shown = within + shown + number};
        }
    }
    return {.path = w.place_prefix + "n" + number};
}

// A name as the case's input lets it be made: one that would lead to an
// input that is not there is a new file. A link leads to the input only
// where it is stored; a hard link to a block device's file would lead past
// it.
Name as_made(Name name, const Case& c) {
    const bool no_such_input = (name == Name::HardLinkToTheInput && !c.file_input()) ||
                               (name == Name::SymbolicLinkToTheInput && !c.stored_input()) ||
                               (name == Name::SecondDeviceNode && c.input != Input::BlockDevice) ||
                               (name == Name::TheInputFifo && c.input != Input::Fifo);
    return no_such_input ? Name::New : name;
}

// fanout's names, each a destination unless it leads to the input itself.
void set_up_names(const Case& c, World& w) {
    std::optional<Destination> previous;
    std::string previous_path;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
        const Name name = as_made(c.names[i], c);
        if (name == Name::Repeated && previous) {
            w.spec.args.push_back(previous_path);
            w.destinations.push_back(*previous);
            continue;
        }
        const MadeName made = make_name(name, std::to_string(i), c, w);
        w.spec.args.push_back(made.path);
        w.could_feed[made.shown.empty() ? made.path : made.shown] = name_could_feed(c, name);
        // Opened anew, a block device is written from its start: each chunk
        // lands on bytes already read, as the rule lets it.
        if (c.input == Input::BlockDevice && opens_the_input_device(name)) w.written_back_at = 0;
        if (!made.destination) continue;
        Destination destination{.subject = made.shown.empty() ? made.path : made.shown, .before = made.before};
        if (name == Name::SlowFifo) {
            // Named twice, a FIFO would take each chunk twice: the name
            // after it is a new file instead.
            destination.held = [reader = w.slow_readers.back().get()] { return reader->finish(); };
            w.destinations.push_back(destination);
            previous.reset();
            continue;
        }
        if (name != Name::Directory) destination.file = w.dir / made.path;
        destination.close_fails = c.place == Place::FuseFailingClose && made.path.starts_with(w.place_prefix);
        destination.held = [&w, path = made.path, name]() -> std::optional<std::string> {
            if (name == Name::Directory) return "";
            return file_bytes(w.dir / path).value_or("");
        };
        w.destinations.push_back(destination);
        previous = destination;
        previous_path = made.path;
    }
}

// Mounts what the case's files live on; an overlay's lower layer, and the
// directory the FUSE file system serves, are filled first and mounted by
// mount_the_place once the names are made.
void set_up_place(const Case& c, World& w) {
    w.made_at = w.dir.path();
    if (c.place == Place::Here) return;
    const auto mounted = [&w](const char* type, const std::filesystem::path& at, const std::string& options) {
        std::filesystem::create_directories(at);
        if (mount(type, at.c_str(), type, 0, options.c_str()) != 0) {
            throw std::runtime_error(std::string("cannot mount ") + type + ": " + std::strerror(errno));
        }
        w.mounts.push_back(std::make_unique<Unmount>(at));
    };
    w.place_prefix = "fs/";
    w.made_at = w.dir / "fs";
    if (c.on_fuse()) {
        std::filesystem::create_directories(w.made_at);
        return;
    }
    if (c.place == Place::SmallTmpfs) {
        mounted("tmpfs", w.made_at, "size=256k");
        return;
    }
    const std::filesystem::path layers = w.dir / "layers";
    mounted("tmpfs", layers / "upper", "size=1m");
    for (const char* layer : {"lower", "upper/data", "upper/work"}) std::filesystem::create_directories(layers / layer);
    std::filesystem::create_directories(w.made_at);
    w.made_at = layers / "lower";
    w.overlay_options = "lowerdir=" + (layers / "lower").string() + ",upperdir=" + (layers / "upper/data").string() +
                        ",workdir=" + (layers / "upper/work").string();
}

void mount_the_place(const Case& c, World& w) {
    if (c.on_fuse()) {
        const auto mode = static_cast<std::size_t>(c.place) - static_cast<std::size_t>(Place::FuseStaleSize);
        w.fuse.emplace(w.made_at, std::vector<std::string>{fuse_options.at(mode)});
        if (w.fuse->why_not()) throw std::runtime_error(*w.fuse->why_not());
        return;
    }
    if (w.overlay_options.empty()) return;
    if (mount("overlay", (w.dir / "fs").c_str(), "overlay", 0, w.overlay_options.c_str()) != 0) {
        throw std::runtime_error(std::string("cannot mount an overlay: ") + std::strerror(errno));
    }
    w.mounts.push_back(std::make_unique<Unmount>(w.dir / "fs"));
}

// Standard output as a file lives where the case's files do, once that is
// mounted.
void open_output_in_the_place(const Case& c, World& w) {
    if (c.output != Output::File) return;
    const std::filesystem::path out = w.dir / w.place_prefix / "out";
    w.spec.output = handed(w, open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

void set_up_process(const Case& c, World& w) {
    w.spec.umask = c.umask;
    // With no limit of the case's own, one far above any input, so that a
    // program feeding its own input stops there rather than at a full disk.
    w.spec.limits.emplace_back(RLIMIT_FSIZE, c.size_limit.value_or(16 * MiB));
    if (c.descriptor_limit) w.spec.limits.emplace_back(RLIMIT_NOFILE, *c.descriptor_limit);
    w.spec.ignore_sigpipe = c.ignore_sigpipe;
    w.spec.ignore_sigxfsz = c.ignore_sigxfsz;
    const Locale& locale = locales.at(c.locale);
    w.spec.environment = {std::string("LC_ALL=") + locale.all, std::string("LC_CTYPE=") + locale.ctype,
                          std::string("LANG=") + locale.lang};
}

// Types text at a terminal taking lines, as fast as the program reads it,
// and then ^D (twice after a line left open: once to end that line, once
// for the end); and reads what the program writes to that terminal, as its
// user would see it, until the program has ended.
class Typist {
public:
    Typist(const Terminal& keyboard, const std::string& text)
        : keys_(text + (text.empty() || text.ends_with('\n') ? "\x04" : "\x04\x04")),
          thread_([this, fd = keyboard.other_end()] { type(fd); }) {}
    Typist(const Typist&) = delete;
    Typist& operator=(const Typist&) = delete;
    ~Typist() {
        program_ended_ = true;
        thread_.join();
    }

private:
    void type(int fd) {
        fcntl(fd, F_SETFL, O_NONBLOCK);
        std::array<char, 4096> shown{};
        for (std::size_t typed = 0; !program_ended_;) {
            const bool more_to_type = typed < keys_.size();
            pollfd ready{fd, static_cast<short>(POLLIN | (more_to_type ? POLLOUT : 0)), 0};
            if (poll(&ready, 1, 20) != 1) continue;
            if ((ready.revents & POLLIN) != 0) (void)read(fd, shown.data(), shown.size());
            if (!more_to_type || (ready.revents & POLLOUT) == 0) continue;
            const ssize_t count = write(fd, keys_.data() + typed, keys_.size() - typed);
            if (count > 0) typed += static_cast<std::size_t>(count);
        }
    }

    std::string keys_;
    std::atomic<bool> program_ended_ = false;
    std::thread thread_;
};

// Stops the program with SIGSTOP and continues it with SIGCONT, as a
// user's ^Z and fg would, again and again from its start until it has
// ended or ten rounds have passed; through a descriptor of that very
// process, which no other can take the place of. The system calls
// themselves: this C library declares no C++ wrappers.
class Pauser {
public:
    explicit Pauser(pid_t pid) : process_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {
        if (!process_.is_open()) throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(errno));
        thread_ = std::thread([this] {
            for (int round = 0; round < 10; ++round) {
                if (syscall(SYS_pidfd_send_signal, process_.get(), SIGSTOP, nullptr, 0) != 0) return;
                std::this_thread::sleep_for(20ms);
                (void)syscall(SYS_pidfd_send_signal, process_.get(), SIGCONT, nullptr, 0);
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    Pauser(const Pauser&) = delete;
    Pauser& operator=(const Pauser&) = delete;
    ~Pauser() { thread_.join(); }

private:
    Descriptor process_;
    std::thread thread_;
};

// How long a case may take: 5 s, and 5 ms for each chunk the program reads
// (a terminal typed at gives a line, a few dozen bytes, to each read);
// wider where everything is slower, where strace stops the program at each
// call, and where a file system takes each chunk in several writes.
std::chrono::milliseconds bound(const Case& c) {
    const std::size_t chunk = c.input == Input::Terminal ? 32 : 1024;
    auto limit = std::chrono::milliseconds(5000 + 5 * static_cast<long>(c.size / chunk));
#if defined(EMULATOR)
    limit *= 5;
#endif
    if (under_memcheck()) limit *= 10;
    if (c.watched || c.fault) limit *= 3;
    if (c.place == Place::FuseShortWrites || c.place == Place::FuseInterruptedWrites) limit *= 2;
    return limit;
}

// How many calls of a name the C library makes before the program's own.
int own_calls_from(const Case& c, const std::string& call) {
    const auto& before_own = offers().start_up_calls.at(c.program);
    return before_own.contains(call) ? before_own.at(call) : 0;
}

// strace's option that fails the case's call.
std::string injected(const Case& c) {
    return "--inject=" + c.fault->call + ":error=" + c.fault->error +
           ":when=" + std::to_string(own_calls_from(c, c.fault->call) + c.fault->occurrence) +
           (c.fault->persistent ? "+" : "");
}

// Runs the case's program with strace recording its writes, and its reads
// too where a promise asks when a line read was written.
Result run_watched(const Case& c, World& w, const Finish& how) {
    const bool reads = !c.fanout() && c.output == Output::Terminal;
    Process process(under_strace(w.spec, {"-e", reads ? "trace=read,write" : "trace=write"}, w.dir / "writes"));
    w.handed_over.clear();
    return without_strace_notes(process.finish(how));
}

void run_case(const Case& c, World& w) {
    w.spec = spec_in(w.dir, c.fanout() ? FANOUT_PATH : SHOWFILE_PATH);
    set_up_input(c, w);
    set_up_output(c, w);
    set_up_error(c, w);
    set_up_place(c, w);
    set_up_names(c, w);
    mount_the_place(c, w);
    open_output_in_the_place(c, w);
    set_up_process(c, w);
    const Finish how{.input = w.fed, .drain = w.drain, .timeout = bound(c), .overrun_fails_case = false};
    w.started = std::filesystem::file_time_type::clock::now();
    // What arrives on a terminal is read as it comes, until the program and
    // the test have both let go of it.
    std::thread screen_reader;
    if (c.output == Output::Terminal)
        screen_reader = std::thread([&w] { w.on_terminal = w.terminal->read_to_the_end(); });
    // Or read until some of the copy has arrived (half of it, 16 KiB at
    // most), or until nothing more comes, and then hung up.
    if (c.output == Output::TerminalHangingUp) {
        screen_reader = std::thread([&w] {
            (void)w.terminal->read_until(w.copied.substr(0, std::min<std::size_t>(w.copied.size() / 2, 16 * KiB)));
            w.terminal->hang_up();
        });
    }
    std::optional<Typist> typist;
    if (w.keyboard) typist.emplace(*w.keyboard, w.copied);

    if (c.input == Input::GrowingFile) {
        // Held at its first read of the input, its own first read, while a
        // writer appends; with a call failed on purpose beside it.
        const int first_read = own_calls_from(c, "read") + 1;
        std::vector<std::string> options{"-e", "trace=read" + (c.fault ? "," + c.fault->call : ""),
                                         "--inject=read:delay_enter=100000:when=" + std::to_string(first_read)};
        if (c.fault) options.push_back(injected(c));
        w.result = run_traced_meanwhile(
            w.spec, options, w.dir / "trace", "read(",
            [&w] {
                const Descriptor writer(open((w.dir / "in").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
                w.appended = write(writer.get(), w.grown.data(), w.grown.size()) > 0;
            },
            how, first_read);
        // The test's own copies go once the program is over: one on a FUSE
        // file system would keep it mounted.
        w.handed_over.clear();
        // A program that gave up before it read never saw the input grow.
        if (!w.appended) {
            w.copied.clear();
            w.input_before = "";
        }
    } else if (c.fault) {
        Process process(under_strace(w.spec, {injected(c)}, "/dev/null"));
        w.handed_over.clear();
        w.result = process.finish(how);
    } else if (c.watched) {
        w.result = run_watched(c, w, how);
    } else {
        Process process(w.spec);
        w.handed_over.clear();
        std::optional<Pauser> pauser;
        if (c.stopped) pauser.emplace(process.pid());
        w.result = process.finish(how);
    }
    typist.reset();
    for (const auto& reader : w.slow_readers) reader->finish();
    // Unmounted, the FUSE file system leaves its files where it served them;
    // what was written to a block device is read back from its file.
    if (w.fuse) (void)w.fuse->finish();
    if (w.loop) w.loop->flush();
    if (w.terminal) {
        w.terminal->hand_over_screen();
        if (screen_reader.joinable()) screen_reader.join();
    }
    if (c.error == Error::File) {
        w.result.err = read_file(w.dir / "err");
        w.result = without_strace_notes(w.result);
    }
    // A write failed on purpose may be the one a message was to take: then
    // only the status tells.
    if (c.fault && c.fault->call == "write") w.messages_seen = false;
    w.processes_left = child_processes();
}

// --- The promises: each reads a finished case and says what broke -----------

using Broken = std::vector<std::string>;

std::vector<std::string> message_lines(const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool named(const Case& c, const World& w, const std::string& subject) {
    const std::string prefix = std::string(word(program_words, c.program)) + ": " + subject + ": ";
    return std::ranges::any_of(message_lines(w.result.err),
                               [&](const std::string& line) { return line.starts_with(prefix); });
}

// The program ends, within a bound that grows with the input.
void ends_in_time(const Case& c, const World& w, Broken& broken) {
    if (w.result.signal == SIGKILL) {
        broken.push_back("still running after " + std::to_string(bound(c).count()) + " ms");
    }
}

// Only a signal it inherited at its default may end it: SIGPIPE from a
// reader gone, SIGXFSZ from the size limit.
bool ended_by_an_inherited_signal(const Case& c, const World& w) {
    return (w.result.signal == SIGPIPE && !c.ignore_sigpipe && c.output == Output::ReaderGone) ||
           (w.result.signal == SIGXFSZ && !c.ignore_sigxfsz);
}

void ends_only_as_promised(const Case& c, const World& w, Broken& broken) {
    if (w.result.signal != 0 && w.result.signal != SIGKILL && !ended_by_an_inherited_signal(c, w)) {
        broken.push_back("ended by signal " + std::to_string(w.result.signal));
    }
    if (w.result.signal == 0 && w.result.exit_code != 0 && w.result.exit_code != 1) {
        broken.push_back("exit status " + std::to_string(w.result.exit_code));
    }
}

// Each message is one line, starts with the program's name, and shows its
// subject escaped: no control byte, and on a terminal that does not take
// UTF-8, no byte from 0x80 up.
void messages_are_single_escaped_lines(const Case& c, const World& w, Broken& broken) {
    if (!w.messages_seen || w.result.err.empty()) return;
    if (!w.result.err.ends_with('\n')) broken.push_back("a message does not end its line");
    const std::string prefix = std::string(word(program_words, c.program)) + ": ";
    for (const std::string& line : message_lines(w.result.err)) {
        if (!line.starts_with(prefix) || line.find(": ", prefix.size()) == std::string::npos) {
            broken.push_back("not a message line: " + line);
        }
        for (const char ch : line) {
            const auto byte = static_cast<unsigned char>(ch);
            if (byte < 0x20 || byte == 0x7f || (!c.utf8() && byte >= 0x80)) {
                broken.push_back("a raw byte " + std::to_string(byte) + " in: " + line);
                break;
            }
        }
    }
}

// The exit status is 1 if and only if a message was printed.
void status_tells_of_messages(const World& w, Broken& broken) {
    if (!w.messages_seen || w.result.signal != 0) return;
    if ((w.result.exit_code == 1) != !w.result.err.empty()) {
        broken.push_back("exit status " + std::to_string(w.result.exit_code) + " with messages: " + w.result.err);
    }
}

// The input's bytes are as they were, unless an output the rules allow
// wrote the copy back on bytes already read.
void input_is_whole(const World& w, Broken& broken) {
    if (!w.input_before || w.result.signal == SIGKILL) return;
    const std::string now = read_file(w.dir / "in");
    if (!laid_over(w, now)) {
        broken.push_back("the input file changed: " + std::to_string(w.input_before->size()) + " bytes became " +
                         std::to_string(now.size()));
    }
}

// Each destination holds the whole input; or an exact prefix of it, or what
// it held before, with a message naming it (or the input, which then failed
// for all alike). Nothing is lost quietly, not even by a close that fails
// once the bytes are written.
void destinations_hold_the_input_or_say_so(const Case& c, const World& w, Broken& broken) {
    if (w.result.signal == SIGKILL) return;
    const bool signalled = ended_by_an_inherited_signal(c, w);
    // The input failing, or a closed standard descriptor that could not be
    // set aside at start, fails the run for every destination alike.
    const bool parking_failed =
        c.fault && c.fault->call == "socket" &&
        (named(c, w, "standard input") || named(c, w, "standard output") || named(c, w, "standard error"));
    const bool input_failed = named(c, w, w.input_subject) || parking_failed;
    for (const Destination& destination : w.destinations) {
        const std::optional<std::string> held = destination.held();
        if (!held || (*held == w.copied && !destination.close_fails)) continue;
        const bool prefix = w.copied.starts_with(*held);
        const bool unchanged = held == destination.before;
        if (!prefix && !unchanged) {
            broken.push_back(destination.subject + " holds " + std::to_string(held->size()) +
                             " bytes that are neither the input, a prefix of it, nor what it held");
            continue;
        }
        if (signalled) continue;
        const bool said = !w.messages_seen                   ? w.result.exit_code == 1
                          : destination.any_message_names_it ? !w.result.err.empty()
                                                             : named(c, w, destination.subject) || input_failed;
        if (!said) {
            broken.push_back(destination.subject + " holds " + std::to_string(held->size()) + " of " +
                             std::to_string(w.copied.size()) + " bytes, and nothing says so");
        }
    }
}

// A terminal is written in pieces no larger than its blocks (or a chunk),
// so that a long line shows as it comes rather than when a larger buffer
// fills.
void terminal_writes_fit_its_blocks(const World& w, Broken& broken) {
    if (!w.terminal || w.terminal->other_end() < 0 || !std::filesystem::exists(w.dir / "writes")) return;
    struct stat screen {};
    if (stat(ptsname(w.terminal->other_end()), &screen) != 0) return;
    const long block = std::max<long>(static_cast<long>(screen.st_blksize), 1024);
    for (const Call& call : parse_trace(w.dir / "writes")) {
        if (call.name == "write" && call.fd == STDOUT_FILENO && call.asked > block) {
            broken.push_back("a write of " + std::to_string(call.asked) + " bytes to a terminal whose blocks are " +
                             std::to_string(block));
            return;
        }
    }
}

// A write to standard output that strace saw fail, other than for a moment,
// is told of: where a terminal hangs up while the program writes, what
// arrived cannot say whether the program met it, but the trace can.
void failed_writes_are_told(const Case& c, const World& w, Broken& broken) {
    if (!std::filesystem::exists(w.dir / "writes") || w.result.signal != 0) return;
    for (const Call& call : parse_trace(w.dir / "writes")) {
        if (call.name != "write" || call.fd != STDOUT_FILENO || call.result >= 0) continue;
        // What strace says after the bytes: "-1 EIO (Input/output error)".
        const std::string said = call.line.substr(call.line.rfind(" = ") + 3);
        if (said.find("EAGAIN") != std::string::npos || said.find("EINTR") != std::string::npos) continue;
        if (w.messages_seen ? !named(c, w, "standard output") : w.result.exit_code != 1) {
            broken.push_back("a write to standard output failed, and nothing says so: " + said);
        }
        return;
    }
}

// Only what could feed the input is refused as what would: a destination
// behind the reading position, at it through an open file description of
// its own, or on another object altogether is written, never refused.
void refuses_only_what_could_feed(const Case& c, const World& w, Broken& broken) {
    if (!w.messages_seen) return;
    const std::string prefix = std::string(word(program_words, c.program)) + ": ";
    constexpr std::string_view refusal = ": input file is output file";
    for (const std::string& line : message_lines(w.result.err)) {
        if (!line.starts_with(prefix) || !line.ends_with(refusal)) continue;
        const std::string subject = line.substr(prefix.size(), line.size() - prefix.size() - refusal.size());
        const auto could_feed = w.could_feed.find(subject);
        if (could_feed == w.could_feed.end() || !could_feed->second) {
            broken.push_back(subject + " was refused, and cannot feed the input");
        }
    }
}

// A message names what failed: a standard descriptor closed at start (the
// input only where there is an output to copy to), and the input where the
// first look at it failed.
void messages_name_what_failed(const Case& c, const World& w, Broken& broken) {
    if (!w.messages_seen || w.result.signal != 0) return;
    const auto named_where = [&](bool failed, const std::string& subject, const char* what) {
        if (failed && !named(c, w, subject)) broken.push_back(std::string(what) + ", and no message names " + subject);
    };
    named_where(c.output == Output::Closed && !c.fault, "standard output", "standard output was closed");
    named_where(c.input == Input::Closed && c.output != Output::Closed && !c.fault, "standard input",
                "standard input was closed");
    const bool first_look_failed = c.fault && c.fault->call == "newfstatat" && c.fault->occurrence == 1;
    named_where(first_look_failed, w.input_subject, "the first look at the input failed");
}

// The writes strace saw the program make to a descriptor.
std::vector<Call> writes_to(const World& w, int fd) {
    std::vector<Call> writes;
    if (!std::filesystem::exists(w.dir / "writes")) return writes;
    for (const Call& call : parse_trace(w.dir / "writes")) {
        if (call.name == "write" && call.fd == fd) writes.push_back(call);
    }
    return writes;
}

// Each message goes out whole in one write of its own, so that the
// messages of programs that share a terminal never mix within a line.
void each_message_is_one_write(const World& w, Broken& broken) {
    if (!w.messages_seen) return;
    std::vector<long> written;
    for (const Call& call : writes_to(w, STDERR_FILENO)) {
        if (call.result != call.asked) return;  // cut short: the file it went to was full
        written.push_back(call.asked);
    }
    std::vector<long> lines;
    for (const std::string& line : message_lines(w.result.err)) lines.push_back(static_cast<long>(line.size()) + 1);
    if (std::filesystem::exists(w.dir / "writes") && written != lines) {
        broken.push_back(std::to_string(lines.size()) + " messages went out in " + std::to_string(written.size()) +
                         " writes");
    }
}

// The size of showfile's stream buffer on its standard output: the C
// library's own, or the size the output prefers where that is smaller.
std::optional<long> stream_buffer(const Case& c, const World& w) {
    struct stat status {};
    if (c.output == Output::Terminal) {
        if (!w.terminal || stat(ptsname(w.terminal->other_end()), &status) != 0) return std::nullopt;
    } else if (c.output == Output::File && !c.on_fuse()) {
        if (stat((w.dir / w.place_prefix / "out").c_str(), &status) != 0) return std::nullopt;
    } else if (c.output == Output::Pipe || c.output == Output::StallingPipe) {
        std::array<int, 2> ends{};
        if (pipe2(ends.data(), O_CLOEXEC) != 0) return std::nullopt;
        const Descriptor reader(ends[0]);
        const Descriptor writer(ends[1]);
        if (fstat(writer.get(), &status) != 0) return std::nullopt;
    } else {
        return std::nullopt;
    }
    return status.st_blksize > 0 ? std::min<long>(BUFSIZ, status.st_blksize) : BUFSIZ;
}

// On a terminal, showfile's stream shows a line as soon as it has it: where
// the first bytes it reads hold a line break, all up to the last of them is
// written before it reads again.
void terminal_lines_show_at_once(const Case& c, const World& w, Broken& broken) {
    if (c.fanout() || c.output != Output::Terminal || !std::filesystem::exists(w.dir / "writes")) return;
    int start_up_reads = own_calls_from(c, "read");
    std::optional<std::size_t> first_lines;  // the first read's bytes, up to its last line break
    std::size_t written = 0;
    for (const Call& call : parse_trace(w.dir / "writes")) {
        if (call.name == "read" && start_up_reads-- > 0) continue;
        if (call.name == "write" && call.fd == STDOUT_FILENO && call.result > 0) {
            written += static_cast<std::size_t>(call.result);
        }
        if (call.name != "read" || call.result < 0 || (!first_lines && call.result == 0)) continue;
        if (first_lines) {
            if (written < *first_lines) {
                broken.push_back("read again with " + std::to_string(*first_lines - written) +
                                 " bytes of whole lines not yet on the terminal");
            }
            return;
        }
        const std::size_t line_break = w.copied.substr(0, static_cast<std::size_t>(call.result)).rfind('\n');
        if (line_break == std::string::npos) return;
        first_lines = line_break + 1;
    }
}

// showfile's stream writes whole buffers, and on a terminal whole lines: each
// of its writes but the last fills the buffer, or on a terminal ends a
// line. A write cut short is finished by those after it, which count with
// it.
void stream_writes_are_whole(const Case& c, const World& w, Broken& broken) {
    if (c.fanout()) return;
    const std::optional<long> buffer = stream_buffer(c, w);
    if (!buffer) return;
    std::vector<std::pair<std::size_t, long>> flushes;  // where in the copy each begins, and its size
    std::size_t at = 0;
    long left = 0;
    for (const Call& call : writes_to(w, STDOUT_FILENO)) {
        if (left == 0) {
            flushes.emplace_back(at, call.asked);
            left = call.asked;
        }
        if (call.result <= 0) continue;  // interrupted or not ready: made again
        left -= call.result;
        at += static_cast<std::size_t>(call.result);
    }
    for (std::size_t i = 0; i + 1 < flushes.size(); ++i) {
        const auto [from, size] = flushes[i];
        const bool ends_a_line = c.output == Output::Terminal &&
                                 from + static_cast<std::size_t>(size) <= w.copied.size() &&
                                 w.copied[from + static_cast<std::size_t>(size) - 1] == '\n';
        if (size != *buffer && !ends_a_line) {
            broken.push_back("a write of " + std::to_string(size) + " bytes from a stream whose buffer holds " +
                             std::to_string(*buffer) + (c.output == Output::Terminal ? ", ending no line" : ""));
            return;
        }
    }
}

// Whether a file was modified by the run: the file system's clock is
// coarse, but a second's slack still tells the run from long ago.
bool modified_by_the_run(const World& w, const std::filesystem::path& file) {
    std::error_code error;
    const auto modified = std::filesystem::last_write_time(file, error);
    return !error && modified >= w.started - std::chrono::seconds(1);
}

// A run that went well emptied every file named, and an open that empties
// a file marks it as modified, even one that was empty and stays so.
void emptied_files_are_marked(const World& w, Broken& broken) {
    if (w.result.signal != 0 || w.result.exit_code != 0) return;
    for (const Destination& destination : w.destinations) {
        if (!destination.file.empty() && !modified_by_the_run(w, destination.file)) {
            broken.push_back(destination.subject + " was emptied but is not marked as modified");
        }
    }
}

// Whether the case's files could fill what they live on: each takes the
// input in whole pages and a page more; half of it is left for the file
// system's own.
bool place_fills(const Case& c) {
    if (c.place == Place::Here || c.on_fuse()) return false;
    const std::size_t capacity = c.place == Place::SmallTmpfs ? 256 * KiB : MiB;
    const std::size_t each = (c.size + 4 * KiB - 1) / (4 * KiB) * (4 * KiB) + 4 * KiB;
    const std::size_t files = c.names.size() + (c.output == Output::File ? 1 : 0);
    return files * each > capacity / 2;
}

// Whether anything in a case stands in the way of a whole copy: a fault, a
// limit, no input, or a destination that is full, closed, gone, cannot be
// written or leads to the input itself.
bool something_in_the_way(const Case& c) {
    const bool output_in_the_way = c.output_on_input() || c.output == Output::FullDevice ||
                                   c.output == Output::Closed || c.output == Output::ReaderGone ||
                                   c.output == Output::TheInputFifo || c.output == Output::HungUpTerminal ||
                                   c.output == Output::TerminalHangingUp;
    const bool name_in_the_way =
        !std::ranges::all_of(c.names, [](Name name) { return plain_file(name) || name == Name::SlowFifo; });
    return c.fault || c.size_limit || c.descriptor_limit || c.input == Input::Closed || output_in_the_way ||
           name_in_the_way || place_fills(c) || c.place == Place::FuseFailingClose;
}

// Where nothing stands in the way, the run succeeds and every destination
// holds the whole input: a refusal or a failure there is needless, even
// where a message owns up to it.
void no_needless_failure(const Case& c, const World& w, Broken& broken) {
    if (something_in_the_way(c) || w.result.signal == SIGKILL) return;
    if (w.result.signal != 0 || w.result.exit_code != 0) {
        broken.push_back("failed with nothing in its way: status " + std::to_string(w.result.exit_code) + ", signal " +
                         std::to_string(w.result.signal));
    }
    for (const Destination& destination : w.destinations) {
        const std::optional<std::string> held = destination.held();
        if (held && *held != w.copied) {
            broken.push_back(destination.subject + " holds " + std::to_string(held->size()) + " of " +
                             std::to_string(w.copied.size()) + " bytes with nothing in the way");
        }
    }
}

// Nothing the case started is there once it is over: a program left
// running (one whose strace was stopped, say) would go on feeding its own
// input, filling a disk or holding a mount, in the cases after it.
void nothing_outlives_the_case(const World& w, Broken& broken) {
    if (w.result.left_behind) broken.push_back("a process of the program's was still there after it ended");
    if (w.processes_left > 0) {
        broken.push_back(std::to_string(w.processes_left) + " processes of the case were still there after it");
    }
}

Broken broken_promises(const Case& c, const World& w) {
    Broken broken;
    ends_in_time(c, w, broken);
    ends_only_as_promised(c, w, broken);
    messages_are_single_escaped_lines(c, w, broken);
    status_tells_of_messages(w, broken);
    input_is_whole(w, broken);
    destinations_hold_the_input_or_say_so(c, w, broken);
    emptied_files_are_marked(w, broken);
    terminal_writes_fit_its_blocks(w, broken);
    failed_writes_are_told(c, w, broken);
    no_needless_failure(c, w, broken);
    nothing_outlives_the_case(w, broken);
    refuses_only_what_could_feed(c, w, broken);
    messages_name_what_failed(c, w, broken);
    each_message_is_one_write(w, broken);
    stream_writes_are_whole(c, w, broken);
    terminal_lines_show_at_once(c, w, broken);
    return broken;
}

// The same case with the same bytes through a pipe, where its input is a
// regular file or block device read from its start and no route but the
// input's differs: nothing is failed on purpose (the routes make different
// calls), no descriptor limit is met (a file input needs descriptors to
// look with), no terminal hangs up at a moment that timing alone decides,
// and no name leads to the input itself, which the rule judges by what it
// is (an empty file is let be, a pipe never).
std::optional<Case> through_a_pipe(const Case& c) {
    if ((c.input != Input::File && c.input != Input::BlockDevice) || c.by_name || c.position != Position::Start ||
        c.output_on_input() || c.fault || c.descriptor_limit || c.output == Output::TerminalHangingUp) {
        return std::nullopt;
    }
    if (std::ranges::any_of(c.names, [](Name name) {
            return name == Name::HardLinkToTheInput || name == Name::SymbolicLinkToTheInput || name == Name::DevStdin ||
                   name == Name::ProcSelfFd0 || name == Name::SecondDeviceNode;
        })) {
        return std::nullopt;
    }
    Case piped = c;
    piped.input = Input::Pipe;
    piped.nonblocking_input = false;
    return piped;
}

// The same case with standard output a pipe, where it is a terminal: the
// same bytes arrive whether they are written line by line or in blocks.
std::optional<Case> to_a_pipe(const Case& c) {
    if (c.output != Output::Terminal || c.fault || c.input == Input::GrowingFile) return std::nullopt;
    Case piped = c;
    piped.output = Output::Pipe;
    piped.nonblocking_output = false;
    return piped;
}

// What a finished case left, in words: its status, its messages, and what
// each destination holds and whether the run marked it.
std::string outcome(const World& w) {
    std::ostringstream out;
    out << "status " << w.result.exit_code << ", signal " << w.result.signal << ", messages:\n" << w.result.err;
    for (const Destination& destination : w.destinations) {
        const std::optional<std::string> held = destination.held();
        out << destination.subject << ": ";
        if (!held) {
            out << "not to be read back";
        } else {
            out << held->size() << " bytes, " << (*held == w.copied ? "the input" : "not the input")
                << (held == destination.before ? ", as before" : "");
        }
        if (!destination.file.empty()) out << (modified_by_the_run(w, destination.file) ? ", marked" : ", unmarked");
        out << "\n";
    }
    return out.str();
}

// The same bytes give the same result by every route: an input that is a
// regular file or a pipe, an output that is a terminal or a pipe.
void same_result_by_every_route(const std::string& route, const World& one, const World& other, Broken& broken) {
    const std::string one_ended = outcome(one);
    const std::string other_ended = outcome(other);
    if (one_ended != other_ended) {
        broken.push_back(route + " end apart; as drawn:\n" + one_ended + "the other way:\n" + other_ended);
    }
}

// --- What a run reached -------------------------------------------------------

// The meetings a case reached, as it was drawn and settled, each in words
// with the program that met it.
std::vector<std::string> meetings_reached(const Case& c) {
    const std::string program = std::string(word(program_words, c.program)) + ": ";
    const auto named = [&c](Name name) { return std::ranges::find(c.names, name) != c.names.end(); };
    std::vector<std::string> reached;
    if (c.input == Input::Fifo && c.output == Output::TheInputFifo) {
        reached.push_back(program + "standard output on the FIFO that is the input");
    }
    if (c.input == Input::BlockDevice && named(Name::SecondDeviceNode)) {
        reached.push_back(program + "a second node for the input's device");
    }
    if (c.file_input() && named(Name::HardLinkToTheInput)) reached.push_back(program + "a hard link to the input file");
    if (c.stored_input() && named(Name::SymbolicLinkToTheInput)) {
        reached.push_back(program + "a symbolic link to the input");
    }
    if (c.stored_input() && c.output_on_input()) {
        reached.push_back(program + "standard output on " + word(output_words, c.output));
    }
    return reached;
}

// Every meeting the explorer names that this machine can offer: a run of
// the fixed seed must reach each often.
std::vector<std::string> named_meetings() {
    std::vector<std::string> meetings;
    for (const std::string program : program_words) {
        meetings.push_back(program + ": standard output on the FIFO that is the input");
        for (const Output output : {Output::InputAppended, Output::InputSharedPosition, Output::InputAhead,
                                    Output::InputBehind, Output::InputAtTheReadPosition}) {
            meetings.push_back(program + ": standard output on " + word(output_words, output));
        }
    }
    if (offers().loop) meetings.emplace_back("fanout: a second node for the input's device");
    meetings.emplace_back("fanout: a hard link to the input file");
    meetings.emplace_back("fanout: a symbolic link to the input");
    return meetings;
}

// How many cases of a run took each value of each dimension, and reached
// each meeting.
class Coverage {
public:
    void count(const Case& c) {
        const auto yes_no = [](bool yes) { return yes ? "yes" : "no"; };
        ++values_["program"][word(program_words, c.program)];
        ++values_["input"][word(input_words, c.input)];
        if (c.stored_input()) ++values_["reading position"][c.by_name ? "by name" : word(position_words, c.position)];
        ++values_["standard output"][word(output_words, c.output)];
        ++values_["standard error"][word(error_words, c.error)];
        for (const Name name : c.names) ++values_["name"][word(name_words, name)];
        ++values_["place"][word(place_words, c.place)];
        ++values_["umask"][c.umask == 022 ? "022" : "077"];
        ++values_["file size limit"][yes_no(c.size_limit.has_value())];
        ++values_["descriptor limit"][c.descriptor_limit ? std::to_string(*c.descriptor_limit) : "none"];
        ++values_["SIGPIPE ignored"][yes_no(c.ignore_sigpipe)];
        ++values_["SIGXFSZ ignored"][yes_no(c.ignore_sigxfsz)];
        ++values_["stopped and continued"][yes_no(c.stopped)];
        const Locale& locale = locales.at(c.locale);
        ++values_["locale"][std::string("LC_ALL=") + locale.all + " LC_CTYPE=" + locale.ctype + " LANG=" + locale.lang];
        ++values_["failed call"]
                 [c.fault ? c.fault->call + " " + c.fault->error + (c.fault->persistent ? " on" : "") : "none"];
        ++values_["writes watched"][yes_no(c.watched)];
        for (const std::string& meeting : meetings_reached(c)) ++meetings_[meeting];
    }

    int reached(const std::string& meeting) const {
        const auto found = meetings_.find(meeting);
        return found == meetings_.end() ? 0 : found->second;
    }

    void print(std::ostream& out) const {
        out << "What the explorer reached, in cases drawn (shrinking included):\n";
        for (const auto& [dimension, values] : values_) {
            out << "  " << dimension << ":\n";
            for (const auto& [value, count] : values) out << "    " << count << "  " << value << "\n";
        }
        out << "  meetings:\n";
        for (const std::string& meeting : named_meetings())
            out << "    " << reached(meeting) << "  " << meeting << "\n";
    }

private:
    std::map<std::string, std::map<std::string, int>> values_;
    std::map<std::string, int> meetings_;
};

Coverage& coverage() {
    static Coverage counted;
    return counted;
}

// Whether this run is the suite's own, from the fixed seed, which prints
// what it reached; and whether it is that seed's whole run, which must
// reach each named meeting often. Set by main.
bool suite_run = false;
bool fixed_seed_run = false;

void keeps_the_promises() {
    const Case c = a_case();
    coverage().count(c);
    RC_LOG() << "case: " << describe(c) << "\n";
    World world;
    run_case(c, world);
    Broken broken = broken_promises(c, world);
    for (const auto& [route, other_way] : {std::pair{"an input file and a pipe", through_a_pipe(c)},
                                           std::pair{"an output terminal and a pipe", to_a_pipe(c)}}) {
        if (!other_way) continue;
        RC_LOG() << "compared with: " << describe(*other_way) << "\n";
        World other;
        run_case(*other_way, other);
        same_result_by_every_route(route, world, other, broken);
    }
    for (const std::string& promise : broken) RC_LOG() << "broken: " << promise << "\n";
    RC_LOG() << "status " << world.result.exit_code << ", signal " << world.result.signal << ", messages:\n"
             << world.result.err;
    RC_ASSERT(broken.empty());
}

// Every case keeps the promises; and the fixed seed's run reaches each
// meeting the explorer names five times at least, so that none is named
// and never met.
TEST(Explorer, EveryCaseKeepsThePromises) {
    const bool kept = rc::check("every case the explorer draws keeps the promises", keeps_the_promises);
    if (suite_run) coverage().print(std::cout);
    EXPECT_TRUE(kept);
    if (!fixed_seed_run) return;
    for (const std::string& meeting : named_meetings()) {
        EXPECT_GE(coverage().reached(meeting), 5) << meeting << ": reached too seldom to find what it hides";
    }
}

}  // namespace
}  // namespace test

// RapidCheck takes its settings from RC_PARAMS when it first looks: unless
// the caller set them, a fixed seed and a number of cases that suits where
// it runs, fewer where everything is slower.
int main(int argc, char* argv[]) {
    if (std::getenv("RC_PARAMS") == nullptr) {
        int cases = 800;
#if defined(EMULATOR)
        cases = 40;
#endif
        if (test::under_memcheck()) cases = 15;
        if (const char* asked = std::getenv("EXPLORE_CASES")) cases = static_cast<int>(std::strtol(asked, nullptr, 10));
        test::suite_run = true;
        test::fixed_seed_run = cases >= 800;
        const std::string params = "max_success=" + std::to_string(cases) + " seed=20261214";
        setenv("RC_PARAMS", params.c_str(), 1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
