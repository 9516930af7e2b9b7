// SPDX-License-Identifier: MIT
// The dimensions: one generator each; the meetings, arranged; and a case
// drawn whole, then settled.

#include "dimensions.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <rapidcheck.h>

#include <unistd.h>

#include "harness/files.hpp"
#include "harness/sockets_denied.hpp"
#include "harness/terminal.hpp"
#include "offers.hpp"
#include "settle.hpp"

namespace test::explore {
namespace {

// A value drawn evenly from [min, max) in every case: RapidCheck's own
// inRange draws from less of the range the earlier the case, so that the
// last values of a range were met seldom or never.
template <typename T>
rc::Gen<T> evenly_in(T min, T max) {
    return rc::gen::resize(rc::kNominalSize, rc::gen::inRange<T>(min, max));
}

// A value of an enumeration of `count` values, drawn evenly.
template <typename Enum>
rc::Gen<Enum> evenly_among(std::size_t count) {
    return rc::gen::map(evenly_in<std::size_t>(0, count), [](std::size_t i) { return static_cast<Enum>(i); });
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
                                            {1, Input::Closed},
                                            {1, Input::MissingFile},
                                            {2, Input::Directory}});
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
                                                     {1, Name::Repeated},
                                                     {1, Name::NamedEscapes},
                                                     {1, Name::NamedEscapesUnopenable},
                                                     {1, Name::DanglingLink},
                                                     {1, Name::Deep},
                                                     {1, Name::TrailingSlash},
                                                     {1, Name::LongerThanTheKernelTakes},
                                                     {1, Name::BelowAPrefix},
                                                     {1, Name::LinkToAnExistingFile},
                                                     {1, Name::LinkFlippedAtItsLook}});
    return rc::gen::mapcat(evenly_in<std::size_t>(0, 5),
                           [one](std::size_t count) { return rc::gen::container<std::vector<Name>>(count, one); });
}

rc::Gen<Place> places() {
    return rc::gen::weightedElement<Place>({{4, Place::Here},
                                            {2, Place::SmallTmpfs},
                                            {2, Place::OverlayLower},
                                            {2, Place::StickyDirectory},
                                            {1, Place::SetgidDirectory},
                                            {1, Place::LinkedDirectory},
                                            {1, Place::RootOfItsOwn},
                                            {1, Place::FuseStaleSize},
                                            {1, Place::FuseFailingClose},
                                            {1, Place::FuseShortWrites},
                                            {1, Place::FuseInterruptedWrites},
                                            {2, Place::FuseWriteOnce}});
}

rc::Gen<Runner> runners() {
    return rc::gen::weightedElement<Runner>(
        {{4, Runner::TheTestsUser}, {1, Runner::Nobody}, {1, Runner::NobodyInAUserNamespace}});
}

rc::Gen<Owner> owners() { return rc::gen::weightedElement<Owner>({{2, Owner::TheRunner}, {1, Owner::AnotherUser}}); }

// Off, on for directories anyone may write, and on for those a group may
// write too.
rc::Gen<Guard> guards() {
    return rc::gen::build<Guard>(rc::gen::set(&Guard::fifos, rc::gen::arbitrary<bool>()),
                                 rc::gen::set(&Guard::value, evenly_in(0, 3)));
}

// The owner's writing taken away too (0222, 0277): a new file is still
// written through the open that creates it.
rc::Gen<mode_t> umasks() { return rc::gen::element<mode_t>(022, 077, 0222, 0277); }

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
        {"epoll_create1", {"EMFILE", "ENOMEM"}},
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

// A change of the world while fanout waits on a FIFO, one or two names
// after it, existing or new.
rc::Gen<Meanwhile> changes_meanwhile() {
    return rc::gen::build<Meanwhile>(
        rc::gen::set(&Meanwhile::change, evenly_among<Change>(change_words.size())),
        rc::gen::set(&Meanwhile::later, evenly_among<Later>(later_words.size())),
        rc::gen::set(&Meanwhile::named_before, rc::gen::arbitrary<bool>()),
        rc::gen::set(&Meanwhile::between, evenly_among<Between>(between_words.size())),
        rc::gen::set(&Meanwhile::existing, rc::gen::mapcat(evenly_in<std::size_t>(1, 3), [](std::size_t count) {
            return rc::gen::container<std::vector<bool>>(count, rc::gen::arbitrary<bool>());
        })));
}

rc::Gen<std::optional<Meanwhile>> meanwhiles() {
    return rc::gen::weightedOneOf<std::optional<Meanwhile>>(
        {{9, rc::gen::just(std::optional<Meanwhile>())},
         {1, rc::gen::map(changes_meanwhile(), [](Meanwhile m) { return std::optional<Meanwhile>(std::move(m)); })}});
}

// Most cases run where sockets may be made, as most programs do.
rc::Gen<Sockets> sockets() {
    return rc::gen::weightedElement<Sockets>({{9, Sockets::Allowed},
                                              {1, Sockets::DeniedAsUnsupported},
                                              {1, Sockets::DeniedAsForbidden},
                                              {1, Sockets::UnixDenied}});
}

rc::Gen<Meeting> meetings() {
    return rc::gen::weightedElement<Meeting>({{9, Meeting::None},
                                              {2, Meeting::OutputOnTheInputFifo},
                                              {1, Meeting::SecondNodeForTheInputDevice},
                                              {1, Meeting::HardLinkToTheInputFile},
                                              {1, Meeting::SymbolicLinkToTheInput},
                                              {2, Meeting::OutputAppendedToTheInput},
                                              {2, Meeting::OutputSharingTheInputsPosition},
                                              {2, Meeting::OutputAheadOfTheReading},
                                              {2, Meeting::OutputBehindTheReading},
                                              {2, Meeting::OutputAtTheReading},
                                              {2, Meeting::DescriptorLimitAtTheLastNames},
                                              {2, Meeting::OutputFileWhoseCloseFails},
                                              {2, Meeting::LookAtAClosedDescriptorFails},
                                              {1, Meeting::AnotherUsersFileUnderTheGuard},
                                              {2, Meeting::AnotherUsersFifoUnderTheGuard},
                                              {1, Meeting::AnotherUsersFileAsTheOverflowId},
                                              {1, Meeting::AnotherUsersFileOpenedByName},
                                              {15, Meeting::WorldChangedMeanwhile},
                                              {2, Meeting::SocketsDeniedBesideAClosedDescriptor},
                                              {2, Meeting::ClosedDescriptorNamedByItsPath},
                                              {2, Meeting::EndlessInputEveryDestinationFailing},
                                              {2, Meeting::ExistingFilesBelowPrefixes},
                                              {2, Meeting::TerminalFedFromAPipe}});
}

// fanout, with `name` among its names.
void name_the(Case& c, Name name) {
    c.program = Program::Fanout;
    if (std::ranges::find(c.names, name) == c.names.end()) c.names.push_back(name);
}

// Either program alike, by the seed, for a meeting both meet; a meeting
// that draws something else from the seed's remainder by a divisor takes
// the program from its quotient.
Program program_by_the_seed(const Case& c, unsigned divisor = 1) {
    return c.seed / divisor % 2 == 0 ? Program::Fanout : Program::Showfile;
}

// The program runs as the test's user, with /proc as it is, no size limit
// and nothing changed meanwhile.
void in_the_world_as_it_is(Case& c) {
    c.runner = Runner::TheTestsUser;
    c.proc_hidden = false;
    c.size_limit.reset();
    c.meanwhile.reset();
}

// No preloaded library interrupting calls, no failure on purpose, no
// descriptor limit.
void unhindered(Case& c) {
    c.flaky = false;
    c.fault.reset();
    c.descriptor_limit.reset();
}

// Standard output on the input, `output`: a stored input, read through
// standard input where the output shares its open file description.
void output_on_the_input(Case& c, Output output) {
    c.program = program_by_the_seed(c);
    if (!c.stored_input()) c.input = Input::File;
    c.output = output;
    if (output == Output::InputSharedPosition) c.by_name = false;
}

// fanout, with another user's file or FIFO named in the sticky directory
// and the kernel's guard of such files on.
void guarded(Case& c, Name name) {
    name_the(c, name);
    c.place = Place::StickyDirectory;
    c.owner = Owner::AnotherUser;
    c.guard = Guard{.fifos = name == Name::SlowFifo, .value = 1 + static_cast<int>(c.seed % 2)};
}

// Standard descriptor `fd` closed at start.
void close_standard_descriptor(Case& c, int fd) {
    if (fd == STDIN_FILENO) c.input = Input::Closed;
    if (fd == STDOUT_FILENO) c.output = Output::Closed;
    if (fd == STDERR_FILENO) c.error = Error::Closed;
}

// One standard descriptor closed at start, drawn by the case's seed: the
// input, the output, standard error, or showfile's standard input beside
// the file it names.
void close_a_standard_descriptor(Case& c) {
    if (c.seed % 4 < 3) return close_standard_descriptor(c, static_cast<int>(c.seed % 4));
    c.program = Program::Showfile;
    if (!c.stored_input()) c.input = Input::File;
    c.by_name = true;
    c.standard_input_closed = true;
}

// Makes the dimensions a meeting needs agree.
void arrange(Case& c, Meeting meeting) {
    switch (meeting) {
        case Meeting::None:
            return;
        case Meeting::OutputOnTheInputFifo:
            c.program = program_by_the_seed(c);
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
        case Meeting::DescriptorLimitAtTheLastNames: {
            // Two names of a kind the seed draws, then an existing file, last
            // among fanout's names, where the seed puts the case's files, and
            // a limit that leaves descriptors for all of its files or all but
            // the last: where a look or a reopening could cost one more than
            // a plain open, the last files show it, by either route where a
            // cut empties a file as an open would, and on an overlay's lower
            // layer and the tests' FUSE file system by what they hold.
            constexpr std::array kinds{Name::Existing, Name::SlowFifo, Name::DanglingLink, Name::BelowAPrefix,
                                       Name::Deep};
            constexpr std::array where{Place::Here,          Place::StickyDirectory, Place::LinkedDirectory,
                                       Place::SmallTmpfs,    Place::SetgidDirectory, Place::OverlayLower,
                                       Place::FuseWriteOnce, Place::FuseStaleSize};
            c.program = Program::Fanout;
            c.input = Input::File;
            c.names.insert(c.names.end(), 2, kinds.at(c.seed / 2 % kinds.size()));
            c.names.push_back(Name::Existing);
            c.place = where.at(c.seed / 16 % where.size());
            // The runner's own, or another user's, whose directory is
            // looked at too; in the sticky directory opened by name for the
            // kernel to judge.
            c.owner = c.seed / 128 % 2 == 0 ? Owner::TheRunner : Owner::AnotherUser;
            if (c.place == Place::StickyDirectory) {
                c.owner = Owner::AnotherUser;
                c.guard = Guard{.fifos = false, .value = 0};
            }
            c.descriptor_limit = 3 + c.names.size() - c.seed % 2;
            // Limited, the program runs as the test's user, in the world as it is.
            in_the_world_as_it_is(c);
            return;
        }
        case Meeting::OutputFileWhoseCloseFails:
            // Where only the close tells of a failed write; for each
            // program alike, by the seed.
            c.program = program_by_the_seed(c);
            c.output = Output::File;
            c.place = Place::FuseFailingClose;
            return;
        case Meeting::LookAtAClosedDescriptorFails: {
            // The first look at a closed standard descriptor fails some
            // other way than "closed": the looks at 0, 1 and 2 are the
            // program's first fcntl calls of its own.
            const auto fd = static_cast<int>(c.seed % 3);
            c.program = program_by_the_seed(c, 3);
            close_standard_descriptor(c, fd);
            c.fault = Fault{.call = "fcntl", .occurrence = fd + 1, .error = "EIO"};
            return;
        }
        case Meeting::AnotherUsersFileUnderTheGuard:
            // Named as it is, or through a link in a plain directory, which
            // leads the open there.
            return guarded(c, c.seed / 2 % 2 == 0 ? Name::Existing : Name::LinkToAnExistingFile);
        case Meeting::AnotherUsersFifoUnderTheGuard:
            return guarded(c, Name::SlowFifo);
        case Meeting::AnotherUsersFileAsTheOverflowId:
            // The file's owner shows as the overflow id, which is the id the
            // program runs as there; the file is not its own all the same.
            guarded(c, Name::Existing);
            c.runner = Runner::NobodyInAUserNamespace;
            c.input = Input::File;
            return;
        case Meeting::AnotherUsersFileOpenedByName:
            // Opened by its name, where its entry cannot be opened again:
            // with /proc hidden, or in the sticky directory with the guard off.
            name_the(c, Name::Existing);
            c.input = Input::File;
            c.owner = Owner::AnotherUser;
            if (c.seed % 2 == 0) {
                c.proc_hidden = true;
                c.runner = Runner::TheTestsUser;
            } else {
                c.place = Place::StickyDirectory;
                c.guard = Guard{.fifos = false, .value = 0};
            }
            return;
        case Meeting::WorldChangedMeanwhile:
            // Read from a regular file's start, so that the same case runs
            // through a pipe too, with the same change at the same moment.
            c.program = Program::Fanout;
            c.input = Input::File;
            c.position = Position::Start;
            c.by_name = false;
            if (c.output_on_input() || c.output == Output::TerminalHangingUp) c.output = Output::Pipe;
            c.fault.reset();
            c.meanwhile = *changes_meanwhile();
            return;
        case Meeting::ClosedDescriptorNamedByItsPath:
            // showfile's input can only be its closed standard input; fanout
            // names any of the three after its other names.
            c.closed_one_named = c.fanout() ? static_cast<int>(c.seed % 3) : STDIN_FILENO;
            return close_standard_descriptor(c, *c.closed_one_named);
        case Meeting::EndlessInputEveryDestinationFailing:
            // The destinations are made to fail as the input settles.
            c.input = Input::Endless;
            return;
        case Meeting::ExistingFilesBelowPrefixes: {
            // Existing files where the case's files live and below it, in
            // directories whose names start one another's, each opened again
            // where no guard could apply, the opens watched: the runner's own
            // or another user's, as the seed draws, where they live, right
            // under the program's root among them; a link to one there,
            // which is opened by its name; and one named through a link to
            // its directory, flipped as fanout looks there again.
            constexpr std::array where{Place::Here,
                                       Place::OverlayLower,
                                       Place::StickyDirectory,
                                       Place::LinkedDirectory,
                                       Place::SetgidDirectory,
                                       Place::RootOfItsOwn};
            c.program = Program::Fanout;
            c.input = Input::File;
            name_the(c, Name::Existing);
            c.names.insert(c.names.end(), {Name::BelowAPrefix, Name::BelowAPrefix, Name::LinkToAnExistingFile,
                                           Name::LinkFlippedAtItsLook});
            c.owner = c.seed % 2 == 0 ? Owner::TheRunner : Owner::AnotherUser;
            c.place = where.at(c.seed / 2 % where.size());
            if (c.place == Place::StickyDirectory) {
                c.guard = Guard{.fifos = false, .value = static_cast<int>(c.seed / 16 % 3)};
            }
            c.watched = true;
            in_the_world_as_it_is(c);
            unhindered(c);
            return;
        }
        case Meeting::TerminalFedFromAPipe:
            // showfile owes a terminal each line as it comes, whatever its
            // input: from a pipe, too, whose writer keeps it waiting.
            c.program = Program::Showfile;
            c.input = Input::Pipe;
            c.by_name = false;
            c.text = true;
            c.output = Output::Terminal;
            // Its reads and writes watched, to tell when each line went out.
            in_the_world_as_it_is(c);
            unhindered(c);
            return;
        case Meeting::SocketsDeniedBesideAClosedDescriptor:
            // Where a closed standard descriptor must be parked on something.
            close_a_standard_descriptor(c);
            c.sockets =
                *rc::gen::element(Sockets::DeniedAsUnsupported, Sockets::DeniedAsForbidden, Sockets::UnixDenied);
            return;
    }
}

}  // namespace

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
    c.flaky = *rc::gen::weightedElement<bool>({{3, false}, {1, true}});
    c.standard_input_closed = *rc::gen::weightedElement<bool>({{3, false}, {1, true}});
    c.runner = *runners();
    c.owner = *owners();
    c.guard = *guards();
    c.proc_hidden = *rc::gen::weightedElement<bool>({{7, false}, {1, true}});
    c.strangers_proc = *rc::gen::arbitrary<bool>();
    c.meanwhile = *meanwhiles();
    c.sockets = *sockets();
    arrange(c, meeting);
    settle(c);
    return c;
}

}  // namespace test::explore
