// SPDX-License-Identifier: MIT
// The meetings a case reached, and those the explorer names.

#include "coverage.hpp"

#include <algorithm>

#include <unistd.h>

#include "harness/run.hpp"
#include "harness/sockets_denied.hpp"
#include "harness/terminal.hpp"
#include "offers.hpp"

namespace test::explore {

namespace {

// Puts into words the notable situations a test case was in, and lists those a run can be asked to
// reach on this machine. The two lists meet as text: Coverage counts the strings of
// meetings_reached and looks up those of named_meetings, so a meeting worded differently in one of
// them reads as reached zero times. This constant and changed_meanwhile give both lists the same
// words; a wording spelled out in both must be changed in both. meetings_reached judges a case
// alone, while named_meetings leaves out what the machine, the user or the surrounding tool rules
// out.
constexpr const char* link_flipped_at_its_look =
    "fanout: another user's file named through a link to its directory, flipped as fanout looks there again";

// The meetings of another user's files and FIFOs, which fanout alone names.
void meetings_of_another_users_files(const Case& c, std::vector<std::string>& reached) {
    // Past this return every wording can say "fanout:" outright, and c.owner is known to be the
    // other user.
    if (!c.fanout() || c.owner != Owner::AnotherUser) return;
    const auto named = [&c](Name name) { return std::ranges::find(c.names, name) != c.names.end(); };
    const bool existing_file = named(Name::Existing) || named(Name::ExistingEmpty);
    // A guard set to 0 is not in force, so only a value above 0 counts. The optional is tested
    // before it is read, and guarded being true is what lets the lines below dereference c.guard.
    const bool guarded = c.place == Place::StickyDirectory && c.guard && c.guard->value > 0;
    if (guarded && !c.guard->fifos && existing_file) {
        reached.emplace_back("fanout: another user's file in a sticky directory, under the kernel's guard");
        // Reached on top of the meeting above, not instead of it. The namespace has no mapping for
        // the other owner, and the kernel shows such an owner as the overflow id.
        if (c.runner == Runner::NobodyInAUserNamespace) {
            reached.emplace_back(
                "fanout: another user's file under the guard, its owner shown as the program's own id");
        }
    }
    if (guarded && !c.guard->fifos && named(Name::LinkToAnExistingFile)) {
        reached.emplace_back("fanout: a link to another user's file in a sticky directory, under the kernel's guard");
    }
    if (guarded && c.guard->fifos && named(Name::SlowFifo)) {
        reached.emplace_back("fanout: another user's FIFO in a sticky directory, under the kernel's guard");
    }
    // The look again in the link's directory, which flips it: where the
    // input is a file and /proc is the kernel's, with room to open it.
    if (c.file_input() && named(Name::LinkFlippedAtItsLook) && c.flips_at_the_look() && !c.descriptor_limit) {
        reached.emplace_back(link_flipped_at_its_look);
    }
    // Only a case that sets the regular-file guard to 0 itself counts here. With no guard in the
    // case, or with the FIFO guard set, the value for regular files is whatever the machine has,
    // and the case cannot tell it.
    const bool sticky_unguarded =
        c.place == Place::StickyDirectory && c.guard && !c.guard->fifos && c.guard->value == 0;
    if (c.file_input() && existing_file && (c.proc_hidden || sticky_unguarded)) {
        reached.emplace_back("fanout: another user's file opened by its name, the input a file");
    }
}

// The meetings whose promises read what strace saw.
void meetings_watched(const Case& c, const std::string& program, std::vector<std::string>& reached) {
    if (!c.watched) return;
    if (!c.fanout() && c.input == Input::Pipe && c.output == Output::Terminal && c.text) {
        reached.push_back(program + "a terminal taking lines from a pipe, the reads and writes watched");
    }
    // One such name has no other whose directory it could start, so at least two are needed.
    if (std::ranges::count(c.names, Name::BelowAPrefix) >= 2) {
        reached.push_back(program +
                          "existing files below directories whose names start one another's, the opens "
                          "watched");
    }
}

// A change while fanout waits, met by the names after the FIFO where they live.
std::string changed_meanwhile(Change change, Later later) {
    // The single source of this wording for both lists, built from the word tables. The leading
    // std::string is needed because two plain character pointers cannot be added.
    return std::string("fanout: ") + word(change_words, change) + ", for names after the FIFO " +
           word(later_words, later);
}

// Each change meanwhile where the names after the FIFO can live, as this
// machine offers it.
void meetings_of_changes(std::vector<std::string>& meetings) {
    if (!offers().waits_seen) return;
    // The index is cast to the enum, so change_words and Change must keep the same order and
    // length, as must later_words and Later. A value added to the enum without its words would not
    // be visited here.
    for (std::size_t change = 0; change < change_words.size(); ++change) {
        const auto changed = static_cast<Change>(change);
        if (!offered(changed)) continue;
        for (std::size_t later = 0; later < later_words.size(); ++later) {
            const auto where = static_cast<Later>(later);
            // The current directory cannot take such a change, so no case could reach this pair,
            // and naming it would ask a run for the impossible.
            if (where == Later::InTheCurrentDirectory && needs_a_directory_of_its_own(changed)) continue;
            meetings.push_back(changed_meanwhile(changed, where));
        }
    }
}

}  // namespace

// Each test stands by itself, so one case can reach several meetings or none. No meeting is added
// twice for a case, which makes the counts in Coverage numbers of cases. The order of the result
// carries no meaning.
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
    // One branch covers five meetings, told apart by the output's own words. output_on_input is a
    // range check on the enum, so an Output placed between InputAppended and
    // InputAtTheReadPosition would be counted here too, and would need adding to the list in
    // named_meetings.
    if (c.stored_input() && c.output_on_input()) {
        reached.push_back(program + "standard output on " + word(output_words, c.output));
    }
    if (c.output == Output::File && c.place == Place::FuseFailingClose) {
        reached.push_back(program + "standard output a file whose every close fails");
    }
    // The first three fcntl calls are taken as the looks at descriptors 0, 1 and 2, so occurrence
    // 2 stands for descriptor 1 and counts only where standard output starts closed. A persistent
    // fault is left out because it would fail the later looks as well.
    if (c.fault && c.fault->call == "fcntl" && c.fault->occurrence <= 3 && !c.fault->persistent &&
        c.closed_at_start(c.fault->occurrence - 1)) {
        reached.push_back(program + "a closed standard descriptor whose first look fails");
    }
    // The 3 is for the standard descriptors. With four names a limit of 6 passes, as 6 + 1 >= 3 +
    // 4, while 5 does not. Adding 1 on the left avoids a subtraction, which could wrap in these
    // unsigned types.
    if (c.file_input() && c.descriptor_limit && named(Name::Existing) && c.names.size() >= 2 &&
        *c.descriptor_limit + 1 >= 3 + c.names.size()) {
        reached.push_back(program + "a descriptor limit at the last of its names, existing files among them");
    }
    // standard_input_closed is asked separately because closed_at_start(0) looks only at the
    // input's kind, and showfile with a named input can have its standard input closed whatever
    // that kind is.
    if (c.sockets != Sockets::Allowed &&
        (c.closed_at_start(0) || c.closed_at_start(1) || c.closed_at_start(2) || c.standard_input_closed)) {
        reached.push_back(program + "sockets denied, a standard descriptor closed at start");
    }
    if (c.closed_one_named) reached.push_back(program + "a closed standard descriptor named by its path");
    if (c.input == Input::Endless) reached.push_back(program + "an endless input, every destination failing");
    meetings_watched(c, program, reached);
    meetings_of_another_users_files(c, reached);
    if (c.fanout() && c.meanwhile) reached.push_back(changed_meanwhile(c.meanwhile->change, c.meanwhile->later));
    return reached;
}

std::vector<std::string> named_meetings() {
    std::vector<std::string> meetings;
    // The words are character pointers; copying each into a std::string is what makes the
    // additions below compile.
    for (const std::string program : program_words) {
        meetings.push_back(program + ": standard output on the FIFO that is the input");
        for (const Output output : {Output::InputAppended, Output::InputSharedPosition, Output::InputAhead,
                                    Output::InputBehind, Output::InputAtTheReadPosition}) {
            meetings.push_back(program + ": standard output on " + word(output_words, output));
        }
    }
    // The block device input is a loop device, so without loop devices no case can have one.
    if (offers().loop) meetings.emplace_back("fanout: a second node for the input's device");
    meetings.emplace_back("fanout: a hard link to the input file");
    meetings.emplace_back("fanout: a symbolic link to the input");
    // Such a tool takes descriptors of its own out of the same limit, so the meeting is not asked
    // for there.
    if (!under_a_tool_with_descriptors()) {
        meetings.emplace_back("fanout: a descriptor limit at the last of its names, existing files among them");
    }
    for (const std::string program : program_words) {
        if (offers().fuse) meetings.push_back(program + ": standard output a file whose every close fails");
        // Failing a chosen call is strace's work, so this needs strace on the machine and no
        // memcheck around the program. The watched meetings further down have the same condition.
        if (offers().strace && !under_memcheck()) {
            meetings.push_back(program + ": a closed standard descriptor whose first look fails");
        }
    }
    for (const std::string program : program_words) {
        meetings.push_back(program + ": a closed standard descriptor named by its path");
        meetings.push_back(program + ": an endless input, every destination failing");
    }
    if (offers().strace && !under_memcheck()) {
        meetings.emplace_back("showfile: a terminal taking lines from a pipe, the reads and writes watched");
        meetings.emplace_back(
            "fanout: existing files below directories whose names start one another's, the opens watched");
    }
    if (offers().sockets_denied) {
        for (const std::string program : program_words) {
            meetings.push_back(program + ": sockets denied, a standard descriptor closed at start");
        }
    }
    // Giving files to another user and setting the kernel's guards both take root, so an ordinary
    // user's run is not asked for these.
    if (geteuid() == 0 && offers().guards) {
        meetings.emplace_back("fanout: another user's file in a sticky directory, under the kernel's guard");
        meetings.emplace_back("fanout: another user's FIFO in a sticky directory, under the kernel's guard");
        meetings.emplace_back("fanout: a link to another user's file in a sticky directory, under the kernel's guard");
        meetings.emplace_back("fanout: another user's file opened by its name, the input a file");
        if (offers().user_namespaces) {
            meetings.emplace_back(
                "fanout: another user's file under the guard, its owner shown as the program's own id");
        }
    }
#if !defined(STATIC_PROGRAMS)
    // A static program takes no preloaded library, which makes the flip.
    if (geteuid() == 0) meetings.emplace_back(link_flipped_at_its_look);
#endif
    meetings_of_changes(meetings);
    return meetings;
}

// The count is built at the first call and lives until the program exits, so callers in other
// files need not care about the order in which statics are set up.
Coverage& coverage() {
    static Coverage counted;
    return counted;
}

}  // namespace test::explore
