// SPDX-License-Identifier: MIT
// What an explorer's case is made of: a value of each dimension of what a
// program meets at run time, the words each value is told in, and what
// follows from them.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

#include "harness/run.hpp"
#include "harness/sockets_denied.hpp"
#include "harness/terminal.hpp"

namespace test::explore {

enum class Program { Fanout, Showfile };
enum class Input {
    File,
    GrowingFile,
    BlockDevice,
    Pipe,
    Fifo,
    Socket,
    Terminal,
    NullDevice,
    Closed,
    MissingFile,
    Endless,
    Directory,
};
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
    NamedEscapes,
    NamedEscapesUnopenable,
    DanglingLink,
    Deep,
    TrailingSlash,
    LongerThanTheKernelTakes,
    BelowAPrefix,
    LinkToAnExistingFile,
    LinkFlippedAtItsLook,
};
// Where fanout's new and existing files live: the tests' FUSE file system
// in each of the modes it can fail in.
enum class Place {
    Here,
    SmallTmpfs,
    OverlayLower,
    StickyDirectory,
    SetgidDirectory,
    LinkedDirectory,
    RootOfItsOwn,
    FuseStaleSize,
    FuseFailingClose,
    FuseShortWrites,
    FuseInterruptedWrites,
    FuseWriteOnce,
};
// Who runs the program: the test's own user; where that is root, nobody
// too, as an ordinary user is, or nobody in a user namespace that maps
// root's ids to nobody's and no others.
enum class Runner { TheTestsUser, Nobody, NobodyInAUserNamespace };
// Who owns the files and FIFOs among fanout's names that exist before it
// runs: whoever runs it, or another user (one a user namespace does not
// map), who lets anyone write them.
enum class Owner { TheRunner, AnotherUser };
// The kernel's guard of sticky directories that a case sets while it runs,
// the suite's lock on the machine's settings held: the guard of regular
// files or of FIFOs, and its value. The other is read as it is.
struct Guard {
    bool fifos = false;
    int value = 0;
};

// What changes in the world while fanout waits in the open of a FIFO among
// its names, whose reader comes only once the change is made, and which
// the names after that FIFO meet: a directory on their way made
// unsearchable to the runner; their directory made sticky, with the
// kernel's guard of regular files set; a file system mounted over it; the
// symbolic link they are named through flipped to another directory;
// their directory moved away, or replaced by a new one; their files
// replaced by others, or removed.
enum class Change { Unsearchable, MadeSticky, Mounted, LinkFlipped, MovedAway, Replaced, FileReplaced, FileRemoved };
// Where the names after the FIFO live: in the FIFO's directory, in another,
// or in the current one.
enum class Later { InTheFifosDirectory, InAnotherDirectory, InTheCurrentDirectory };
// What comes between the FIFO and the names after it: nothing, or a new
// file in the current directory or in yet another.
enum class Between { Nothing, InTheCurrentDirectory, InAnotherDirectory };
struct Meanwhile {
    Change change = Change::FileReplaced;
    Later later = Later::InTheFifosDirectory;
    bool named_before = false;  // an existing file where the later names live, named before the FIFO
    Between between = Between::Nothing;
    std::vector<bool> existing{};  // each name after the FIFO: an existing file, or a new one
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
    DescriptorLimitAtTheLastNames,
    OutputFileWhoseCloseFails,
    LookAtAClosedDescriptorFails,
    AnotherUsersFileUnderTheGuard,
    AnotherUsersFifoUnderTheGuard,
    AnotherUsersFileAsTheOverflowId,
    AnotherUsersFileOpenedByName,
    WorldChangedMeanwhile,
    SocketsDeniedBesideAClosedDescriptor,
    ClosedDescriptorNamedByItsPath,
    EndlessInputEveryDestinationFailing,
    ExistingFilesBelowPrefixes,
    TerminalFedFromAPipe,
};

inline constexpr std::array program_words{"fanout", "showfile"};
inline constexpr std::array input_words{"a regular file",
                                        "an empty file a writer appends to once the program has started",
                                        "a block device (a loop device on a file)",
                                        "a pipe with a paced writer",
                                        "a FIFO",
                                        "a socket",
                                        "a terminal taking lines",
                                        "/dev/null",
                                        "closed",
                                        "a named file that does not exist",
                                        "a pipe whose writer never stops",
                                        "a directory, which opens but cannot be read"};
inline constexpr std::array position_words{"at its start", "in its middle", "at its end"};
inline constexpr std::array output_words{"a pipe with a paced reader",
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
inline constexpr std::array error_words{"a pipe", "a file", "closed", "a pipe whose reader has gone",
                                        "a file at the size limit"};
inline constexpr std::array name_words{"a new file",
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
                                       "the name before it again",
                                       "a name with a tab, a backslash, a line break and a line separator",
                                       "a name with a tab, a backslash, a line break and a line separator that "
                                       "cannot be opened",
                                       "a symbolic link that leads nowhere yet",
                                       "an existing file three directories deep, named through dot-dot and a "
                                       "doubled slash",
                                       "an existing file, named with a trailing slash",
                                       "an existing file named by more bytes than the kernel takes, through dot "
                                       "components",
                                       "an existing file in a directory of its own, whose name starts every "
                                       "such directory's named before it",
                                       "a symbolic link in the test's directory to an existing file where the "
                                       "case's files live",
                                       "an existing file named through a symbolic link to its directory, flipped "
                                       "to another such directory as fanout looks there again"};
inline constexpr std::array place_words{
    "the test's directory",
    "a tmpfs of 256 KiB",
    "an overlay, existing files 2 MiB each in its lower layer, its upper a tmpfs of 1 MiB",
    "a sticky directory anyone may write, root's, below one that is not sticky",
    "a setgid directory of another group",
    "a directory reached through a symbolic link",
    "the test's directory as the program's root, the files named from /",
    "the tests' FUSE file system, which says every file is empty",
    "the tests' FUSE file system, whose every close fails",
    "the tests' FUSE file system, which takes half of each write",
    "the tests' FUSE file system, which fails every other write as interrupted",
    "the tests' FUSE file system, which takes only whole files"};
// The tests' FUSE file system's option for each of its places.
inline constexpr std::array fuse_options{"--stale-size", "--fail-close", "--short-writes", "--interrupted-writes",
                                         "--write-once"};
// The ids a case gives to another user and another group.
inline constexpr uid_t another_user = 4242;
inline constexpr gid_t another_group = 4243;
inline constexpr std::array runner_words{"the test's own user", "nobody", "nobody in a user namespace"};
inline constexpr std::array change_words{"a directory on their way made unsearchable to the runner",
                                         "their directory made sticky, the kernel's guard of regular files set",
                                         "a file system mounted over their directory",
                                         "the symbolic link they are named through flipped to another directory",
                                         "their directory moved away",
                                         "their directory replaced by a new one",
                                         "their files replaced by others",
                                         "their files removed"};
inline constexpr std::array later_words{"in the FIFO's directory", "in another directory", "in the current directory"};
inline constexpr std::array between_words{"nothing", "a new file in the current directory",
                                          "a new file in another directory"};
inline constexpr std::array owner_words{"the program's user", "another user, who lets anyone write them"};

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
inline constexpr std::array locales{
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
    bool by_name = false;                // showfile: the input file is its argument
    bool standard_input_closed = false;  // showfile, its input named: standard input closed all the same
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
    bool flaky = false;    // a preloaded library interrupts its reads and writes and shortens its writes
    Runner runner = Runner::TheTestsUser;
    Owner owner = Owner::TheRunner;
    std::optional<Guard> guard;  // set for the run, in a sticky directory
    bool proc_hidden = false;    // run where /proc is an empty directory
    // With /proc hidden, a stranger's file system there, whose self/fd holds
    // files of its own, named for descriptors.
    bool strangers_proc = false;
    // fanout: names after its others, among them a FIFO it waits on while
    // the world changes.
    std::optional<Meanwhile> meanwhile;
    // A sandbox's filter makes socket(2) fail, for every family or AF_UNIX.
    Sockets sockets = Sockets::Allowed;
    // A standard descriptor closed at start, named by a path that leads to
    // it: one more of fanout's names, or showfile's input.
    std::optional<int> closed_one_named;

    bool fanout() const { return program == Program::Fanout; }
    bool file_input() const { return input == Input::File || input == Input::GrowingFile; }
    // Whether the library that flips a link as fanout looks again where it
    // leads is given to fanout: only where the test's own user runs it, who
    // can reach the library and make the flip; and only where nothing but
    // strace's record stands between them. A wrapper's tools (for a root
    // of its own, or /proc hidden) would load the library too, which they
    // cannot where it is built for another machine; and its own calls
    // would shift the count of fanout's that strace holds or fails.
    bool flips_at_the_look() const {
        return fanout() && runner == Runner::TheTestsUser && !fault && input != Input::GrowingFile && !proc_hidden &&
               place != Place::RootOfItsOwn;
    }
    // Storage with a position of its own, which an output can write back on.
    bool stored_input() const { return file_input() || input == Input::BlockDevice; }
    bool utf8() const { return locales.at(locale).utf8; }
    bool output_on_input() const { return output >= Output::InputAppended && output <= Output::InputAtTheReadPosition; }
    bool terminal_output() const {
        return output == Output::Terminal || output == Output::HungUpTerminal || output == Output::TerminalHangingUp;
    }
    bool on_fuse() const { return place >= Place::FuseStaleSize; }
    // No input to copy: none open, none where it is named, or one that
    // cannot be read.
    bool no_input() const { return input == Input::Closed || input == Input::MissingFile || input == Input::Directory; }
    // Whether standard descriptor `fd` is closed at start.
    bool closed_at_start(int fd) const {
        return (fd == 0 && input == Input::Closed) || (fd == 1 && output == Output::Closed) ||
               (fd == 2 && error == Error::Closed);
    }
    // Where the case's files are in a directory of the test's own making.
    bool plain_directory() const {
        return place == Place::Here || (place >= Place::StickyDirectory && place <= Place::RootOfItsOwn);
    }
    // Standard input and output where the case makes them non-blocking.
    bool input_nonblocking() const { return nonblocking_input && input >= Input::Pipe && input <= Input::Terminal; }
    bool output_nonblocking() const {
        return nonblocking_output &&
               (output == Output::Pipe || output == Output::StallingPipe || output == Output::TheInputFifo);
    }
};

// The case in words, as a failing one is printed.
std::string describe(const Case& c);

// Under qemu-user, memcheck or the sanitizers, the program shares its
// descriptors with a tool that needs some of its own.
bool under_a_tool_with_descriptors();

// A name of a plain file, new or existing, where the case puts its files:
// none of the names that lead elsewhere or cannot be written.
bool plain_file(Name name);

// A name that leads to a block device that is the input opens it anew, at
// its start.
bool opens_the_input_device(Name name);

// A change that moves, replaces or covers the later names' directory, or
// flips the link to it: one the current directory cannot take.
bool needs_a_directory_of_its_own(Change change);

// A name fanout fails to open, or refuses, whatever its input: one that
// cannot be written or made, or one that leads to the input.
bool failing_name(Name name);

// The reasons a reopen of a parked standard descriptor by its path is
// refused for: a socket's, for everyone and root's of the epoll instance
// that stands in for it; that instance's, for anyone else.
inline constexpr std::array parked_reopen_reasons{"No such device or address", "Permission denied"};

// The path a case names its closed standard descriptor by: /dev/stdin,
// /dev/stdout or /dev/stderr, or /proc/self/fd/N, as its seed draws.
std::string path_of_the_closed_one(const Case& c);

// Standard output where it could feed the input: appended to it, sharing
// its position, ahead of where it is read, or the FIFO it is.
bool output_could_feed(const Case& c);

// A name, as made, where it could feed the input: one that leads to the
// input file or to the pipe or FIFO that is the input. One that opens the
// input's device anew writes it from its start, on what was read already.
bool name_could_feed(const Case& c, Name name);

}  // namespace test::explore
