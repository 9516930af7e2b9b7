// SPDX-License-Identifier: MIT
// A case in words, and what follows from its values.

#include "case.hpp"

#include <sstream>

#include "harness/run.hpp"
#include "harness/sockets_denied.hpp"

namespace test::explore {
namespace {

// The case's input in words.
void describe_input(const Case& c, std::ostream& out) {
    out << ", input " << word(input_words, c.input);
    // These five inputs are described without a size, so c.size is left out of the text even if
    // the case holds one.
    if (c.input != Input::NullDevice && c.input != Input::Closed && c.input != Input::MissingFile &&
        c.input != Input::Endless && c.input != Input::Directory) {
        out << " of " << c.size << (c.text ? " bytes of text lines" : " bytes");
    }
    // A position is told only when the input is not opened by name: by_name takes precedence, and
    // c.position then goes unmentioned.
    if (c.input == Input::File || c.input == Input::BlockDevice) {
        out << ", read " << (c.by_name ? "by name" : word(position_words, c.position));
    }
    if (c.input_nonblocking()) out << ", non-blocking";
    if (c.standard_input_closed) out << ", standard input closed";
}

// What changes while fanout waits on its FIFO, in words.
void describe_meanwhile(const Meanwhile& m, std::ostream& out) {
    out << "; then a FIFO, and while fanout waits in its open, " << word(change_words, m.change)
        << ", for names after it " << word(later_words, m.later) << ":";
    // One bracket for each later name, in order, so {true, false} reads " [an existing file] [a
    // new file]"; an empty list leaves nothing after the colon.
    for (const bool existing : m.existing) out << (existing ? " [an existing file]" : " [a new file]");
    if (m.named_before) out << ", one more existing there named before the FIFO";
    if (m.between != Between::Nothing) out << ", between them " << word(between_words, m.between);
}

// fanout's names in words, and what changes while it waits on one.
void describe_names(const Case& c, std::ostream& out) {
    out << "; names:";
    if (c.names.empty()) out << " none";
    for (const Name name : c.names) out << " [" << word(name_words, name) << "]";
    if (c.meanwhile) describe_meanwhile(*c.meanwhile, out);
}

// Where /proc is hidden, what is there instead.
const char* proc_words(const Case& c) {
    // Called only once proc_hidden is known to be set; strangers_proc then picks between the two
    // texts and is not told otherwise.
    return c.strangers_proc ? "; a stranger's file system on /proc, its self/fd holding files of its own"
                            : "; /proc hidden";
}

}  // namespace

// Builds one line, clause by clause in a fixed order. Most optional clauses appear only when their
// field departs from the usual, so a clause that is absent tells something too: no "files on"
// means Place::Here, no "run by" means the tests' own user.
std::string describe(const Case& c) {
    std::ostringstream out;
    out << word(program_words, c.program);
    describe_input(c, out);
    out << "; standard output " << word(output_words, c.output) << (c.output_nonblocking() ? ", non-blocking" : "");
    out << "; standard error " << word(error_words, c.error);
    if (c.fanout()) describe_names(c, out);
    if (c.place != Place::Here) out << "; files on " << word(place_words, c.place);
    // std::oct stays in force on the stream until it is undone: without std::dec a size limit of
    // 1024 further on would read 2000. No base prefix is printed, so a umask of 022 reads "umask
    // 22".
    out << "; umask " << std::oct << c.umask << std::dec;
    // Tests whether a limit is set, not its value, so a limit of 0 is still told.
    if (c.size_limit) out << ", file size limit " << *c.size_limit;
    if (c.descriptor_limit) out << ", descriptor limit " << *c.descriptor_limit;
    out << ", SIGPIPE " << (c.ignore_sigpipe ? "ignored" : "default") << ", SIGXFSZ "
        << (c.ignore_sigxfsz ? "ignored" : "default") << (c.stopped ? ", stopped and continued while it runs" : "");
    const Locale& locale = locales.at(c.locale);
    // Quoted, so that an empty value shows as "" and not as a gap.
    out << ", LC_ALL=\"" << locale.all << "\" LC_CTYPE=\"" << locale.ctype << "\" LANG=\"" << locale.lang << "\"";
    if (c.fault) {
        // A persistent fault on the second call reads "#2 on", a single one just "#2".
        out << "; failing " << c.fault->call << " #" << c.fault->occurrence << (c.fault->persistent ? " on" : "")
            << " with " << c.fault->error;
    }
    if (c.watched) out << "; its writes watched by strace";
    if (c.flaky) out << "; its reads and writes interrupted, its writes shortened";
    if (c.runner != Runner::TheTestsUser) out << "; run by " << word(runner_words, c.runner);
    if (c.fanout() && c.owner != Owner::TheRunner)
        out << "; existing files and FIFOs of " << word(owner_words, c.owner);
    if (c.guard) {
        out << "; " << (c.guard->fifos ? "fs.protected_fifos" : "fs.protected_regular") << " set to " << c.guard->value;
    }
    if (c.proc_hidden) out << proc_words(c);
    if (c.sockets != Sockets::Allowed) out << "; " << words(c.sockets);
    // Takes the path from the function that chooses it, so the text names the very spelling the
    // seed picks.
    if (c.closed_one_named) {
        out << "; the closed descriptor named as " << path_of_the_closed_one(c)
            << (c.fanout() ? ", after its other names" : ", its input");
    }
    return out.str();
}

// The build settles the answer first, for an emulator or AddressSanitizer; only without either is
// memcheck asked about at run time.
bool under_a_tool_with_descriptors() {
#if defined(EMULATOR) || defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return under_memcheck();
#endif
}

// Shares no name with failing_name below. A Name not listed gives false, so a new one has to be
// weighed against each of these lists.
bool plain_file(Name name) {
    return name == Name::New || name == Name::Existing || name == Name::ExistingEmpty || name == Name::Hostile ||
           name == Name::NamedEscapes || name == Name::Repeated || name == Name::BelowAPrefix ||
           name == Name::LinkToAnExistingFile || name == Name::LinkFlippedAtItsLook;
}

bool opens_the_input_device(Name name) {
    return name == Name::SecondDeviceNode || name == Name::SymbolicLinkToTheInput || name == Name::DevStdin ||
           name == Name::ProcSelfFd0;
}

bool needs_a_directory_of_its_own(Change change) {
    return change == Change::Mounted || change == Change::LinkFlipped || change == Change::MovedAway ||
           change == Change::Replaced;
}

// /dev/stdin and /proc/self/fd/0 are here as well as in opens_the_input_device: the two answers do
// not exclude each other.
bool failing_name(Name name) {
    return name == Name::Unwritable || name == Name::Directory || name == Name::HostileUnopenable ||
           name == Name::NamedEscapesUnopenable || name == Name::LongerThanAPage || name == Name::TrailingSlash ||
           name == Name::LongerThanTheKernelTakes || name == Name::DevStdin || name == Name::ProcSelfFd0;
}

// The seed's parity picks the spelling, so a case gets the same path at each call: for descriptor
// 1, seed 4 gives /dev/stdout and seed 7 gives /proc/self/fd/1.
std::string path_of_the_closed_one(const Case& c) {
    constexpr std::array dev_names{"/dev/stdin", "/dev/stdout", "/dev/stderr"};
    // Falls back to descriptor 0 when none is named. With an even seed, a number above 2 makes
    // at() throw.
    const int fd = c.closed_one_named.value_or(0);
    return c.seed % 2 == 0 ? dev_names.at(static_cast<std::size_t>(fd)) : "/proc/self/fd/" + std::to_string(fd);
}

bool output_could_feed(const Case& c) {
    return c.output == Output::InputAppended || c.output == Output::InputSharedPosition ||
           c.output == Output::InputAhead || c.output == Output::TheInputFifo;
}

// The answer hangs on the input's kind as well as the name: a hard link to the input counts only
// for a file input, the input FIFO's name only for a pipe, FIFO or endless input, and the two
// standard input paths for either group. With other inputs no name counts.
bool name_could_feed(const Case& c, Name name) {
    const bool to_the_input = name == Name::DevStdin || name == Name::ProcSelfFd0;
    if (c.file_input()) return to_the_input || name == Name::HardLinkToTheInput || name == Name::SymbolicLinkToTheInput;
    if (c.input == Input::Pipe || c.input == Input::Fifo || c.input == Input::Endless) {
        return to_the_input || name == Name::TheInputFifo;
    }
    return false;
}

}  // namespace test::explore
