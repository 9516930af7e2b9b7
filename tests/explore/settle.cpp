// SPDX-License-Identifier: MIT
// How a drawn case is settled: each rule with the reason for it.

#include "settle.hpp"

#include <algorithm>
#include <optional>

#include <unistd.h>

#include "harness/files.hpp"
#include "harness/run.hpp"
#include "harness/sockets_denied.hpp"
#include "harness/terminal.hpp"
#include "offers.hpp"

namespace test::explore {
namespace {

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

// fanout names no input; showfile reads a named one only where it is
// stored, or a directory, and has its standard input closed beside a named
// input only.
void settle_named_input(Case& c) {
    if (c.input == Input::MissingFile && c.fanout()) c.input = Input::File;
    if ((!c.stored_input() && c.input != Input::Directory) || c.fanout()) c.by_name = false;
    if (!c.by_name) c.standard_input_closed = false;
}

// Where one dimension has no meaning beside another.
void settle_dimensions(Case& c) {
    settle_named_input(c);
    if (!c.fanout()) c.names.clear();
    // Only new and existing files live where the case puts them, standard
    // output's own among them.
    if (std::ranges::none_of(c.names, plain_file) && c.output != Output::File) c.place = Place::Here;
    if ((c.input != Input::File && c.input != Input::BlockDevice) || c.by_name) c.position = Position::Start;
    if (c.input == Input::BlockDevice) settle_block_device(c);
    if (c.input == Input::NullDevice || c.input == Input::Closed || c.input == Input::MissingFile ||
        c.input == Input::Directory) {
        c.text = false;
        c.size = 0;
    }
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
        // Preloaded, the library would interrupt strace's own calls too, and a
        // static program takes no preloaded library.
#if defined(STATIC_PROGRAMS)
    c.flaky = false;
#endif
    if (c.fault || c.input == Input::GrowingFile) c.flaky = false;
    c.watched = c.watched && !c.flaky && offers().strace && !under_memcheck() && !c.size_limit && !c.descriptor_limit &&
                !c.fault && c.input != Input::GrowingFile && c.runner == Runner::TheTestsUser && !c.proc_hidden;
    // A traced program is stopped by its tracer's rules, not the case's.
    if (c.fault || c.input == Input::GrowingFile || c.watched) c.stopped = false;
    // Traced, a terminal typed at a line at a time stops the program at
    // every line: a shorter text says as much, in a fraction of the time.
    if (c.input == Input::Terminal && (c.fault || c.watched)) c.size = std::min<std::size_t>(c.size, 32 * KiB);
    // With every write halved and every other one interrupted, a chunk
    // takes a score of writes: a few MiB would be a hundred thousand, and
    // tell no more than 256 KiB.
    if (c.flaky) c.size = std::min<std::size_t>(c.size, 256 * KiB);
}

// A root of the case's own is set by a wrapper, as root, before strace or
// the program starts: the program runs in it as the test's user, with
// /proc as it is. The wrapper's own tools take no preloaded library, no
// descriptor limit, no peer changing the world, and no trace's cue.
void settle_a_root_of_its_own(Case& c) {
    if (!offers().own_roots || c.runner != Runner::TheTestsUser || c.proc_hidden) {
        c.place = Place::Here;
        return;
    }
    c.flaky = false;
    c.descriptor_limit.reset();
    c.meanwhile.reset();
    if (c.input == Input::GrowingFile) c.input = Input::File;
}

// Who runs the program and owns its files: only root can run it as
// another, give a file to another, hide /proc or set a guard. nobody
// reaches only the directory of the test's own that it is given: not the
// build (the library a flaky case preloads), nor strace's record, nor a
// mount, nor a device node. A program wrapped in a namespace is not traced,
// nor limited below what the wrapper needs.
void settle_users(Case& c) {
    const bool root = geteuid() == 0;
    if (!root) c.runner = Runner::TheTestsUser;
    if (c.runner == Runner::NobodyInAUserNamespace && !offers().user_namespaces) c.runner = Runner::TheTestsUser;
    if (!root || !offers().proc_hiding) c.proc_hidden = false;
    if (!root) c.owner = Owner::TheRunner;
    if (c.runner != Runner::TheTestsUser) {
        if (!c.plain_directory()) c.place = Place::Here;
        if (c.input == Input::BlockDevice) c.input = Input::File;
        c.proc_hidden = false;
    }
    if (c.runner != Runner::TheTestsUser || c.proc_hidden) {
        if (c.input == Input::GrowingFile) c.input = Input::File;
        c.fault.reset();
        c.watched = false;
        c.flaky = false;
        c.descriptor_limit.reset();
    }
    // Hidden, /proc cannot reopen a file to empty it: one on an overlay's
    // lower layer is then copied up whole, and one that takes only whole
    // files refuses the open of its name.
    if (c.proc_hidden && (c.place == Place::OverlayLower || c.place == Place::FuseWriteOnce)) c.place = Place::Here;
    if (c.place == Place::RootOfItsOwn) settle_a_root_of_its_own(c);
    if (!c.proc_hidden) c.strangers_proc = false;
    // Where the guard can be set, it is, for the whole run of every case
    // in the sticky directory: a guard test run meanwhile would change it.
    if (c.place != Place::StickyDirectory || !root || !offers().guards) c.guard.reset();
    if (c.place == Place::StickyDirectory && !c.guard) c.owner = Owner::TheRunner;
}

// The world is changed meanwhile by a peer that watches the program's own
// process group, which strace's runs keep to themselves: such a case is
// neither traced nor grown. Nor is it stopped: an open that a stop cuts
// short is made again, its name then looked up in the world changed or
// not, as timing alone decides. It needs fanout, a machine that shows where a
// process waits, and what the change itself needs: mounts to mount, the
// guard to be set for a directory made sticky (made unsearchable instead),
// and a directory of its own to move, replace, cover or link to.
void settle_meanwhile(Case& c) {
    if (!c.fanout() || !offers().waits_seen) c.meanwhile.reset();
    if (!c.meanwhile) return;
    Meanwhile& m = *c.meanwhile;
    c.fault.reset();
    c.watched = false;
    c.stopped = false;
    if (c.input == Input::GrowingFile) c.input = Input::File;
    if (m.existing.empty()) m.existing.push_back(true);
    // A program with /proc hidden has a mount namespace of its own, which
    // sees no mount made after it started.
    if (m.change == Change::Mounted && (!offered(m.change) || c.proc_hidden)) m.change = Change::Replaced;
    if (m.change == Change::MadeSticky && !offered(m.change)) m.change = Change::Unsearchable;
    if (needs_a_directory_of_its_own(m.change) && m.later == Later::InTheCurrentDirectory) {
        m.later = Later::InAnotherDirectory;
    }
    if (m.change == Change::MadeSticky) c.guard = Guard{.fifos = false, .value = 1 + static_cast<int>(c.seed % 2)};
}

// A path names a closed standard descriptor only where the settled case
// still closes it: showfile's standard input, any of fanout's three; and
// only with the kernel's /proc, or none: a stranger's leads /dev/stdin and
// /proc/self/fd/N to files of its own.
void settle_the_closed_one_named(Case& c) {
    if (!c.closed_one_named) return;
    const int fd = *c.closed_one_named;
    if (!c.closed_at_start(fd) || (!c.fanout() && fd != STDIN_FILENO) || c.strangers_proc) c.closed_one_named.reset();
}

// An input without end comes only where every destination fails, where
// the program must stop reading it: standard output full, gone or
// closed, and every name one that cannot be opened or is refused. Nothing
// else stands in for a destination that fails: no failure on purpose, no
// change meanwhile, no trace to slow it.
void settle_endless_input(Case& c) {
    c.by_name = false;
    c.standard_input_closed = false;
    c.size = 0;
    c.text = false;
    if (c.output != Output::FullDevice && c.output != Output::ReaderGone && c.output != Output::Closed) {
        c.output = Output::FullDevice;
    }
    for (Name& name : c.names) {
        if (!failing_name(name)) name = Name::Unwritable;
    }
    c.place = Place::Here;
    c.meanwhile.reset();
    c.closed_one_named.reset();
    c.fault.reset();
    c.watched = false;
    // A stranger's /proc would give /dev/stdin and /proc/self/fd/N files to write.
    c.strangers_proc = false;
}

}  // namespace

void settle(Case& c) {
    settle_tools(c);
    settle_users(c);
    settle_dimensions(c);
    settle_watching(c);
    // Traced, a program's ignored signals still stop it for its tracer: the
    // kernel's copy-up of an overlay file, cut short by the SIGXFSZ that a
    // size limit raises, is then restarted for ever.
    if (c.fault && c.size_limit && c.place == Place::OverlayLower) c.place = Place::Here;
    settle_meanwhile(c);
    if (!offers().sockets_denied) c.sockets = Sockets::Allowed;
    settle_the_closed_one_named(c);
    if (c.input == Input::Endless) settle_endless_input(c);
}

}  // namespace test::explore
