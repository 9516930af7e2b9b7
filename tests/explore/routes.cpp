// SPDX-License-Identifier: MIT
// The same case by another route, and the two ends compared.

#include "routes.hpp"

#include <algorithm>
#include <sstream>

namespace test::explore {
namespace {

// The messages, with the reason a name that reopens a parked standard
// descriptor was refused for told alike, whichever kind of descriptor it is.
std::string reopen_reasons_set_aside(const std::string& messages) {
    std::string told;
    for (const std::string& line : message_lines(messages)) {
        const bool reopens =
            line.find(": /dev/std") != std::string::npos || line.find(": /proc/self/fd/") != std::string::npos;
        std::string said = line;
        for (const std::string reason : parked_reopen_reasons) {
            if (reopens && said.ends_with(": " + reason)) {
                said = said.substr(0, said.size() - reason.size()) + "(a parked descriptor's reason)";
            }
        }
        told += said + "\n";
    }
    return told;
}

// The messages, with the name of the loop device that is the input told
// alike: each run makes one of its own, numbered as the kernel chooses.
std::string input_device_set_aside(const World& w, std::string messages) {
    if (!w.loop) return messages;
    const std::string& device = w.stored;
    const std::string told = "(the input device)";
    for (std::size_t at = messages.find(device); at != std::string::npos;
         at = messages.find(device, at + told.size())) {
        messages.replace(at, device.size(), told);
    }
    return messages;
}

// Messages that a size limit cut short of their line's end.
bool cut_short(const std::string& messages) { return !messages.empty() && messages.back() != '\n'; }

// What a finished case left, in words: its status, its messages (where they
// are compared), and what each destination holds and whether the run marked
// it.
std::string outcome(const World& w, bool reopen_reasons_aside, bool messages_compared) {
    std::ostringstream out;
    out << "status " << w.result.exit_code << ", signal " << w.result.signal << ", messages:\n";
    if (messages_compared) {
        const std::string messages = input_device_set_aside(w, w.result.err);
        out << (reopen_reasons_aside ? reopen_reasons_set_aside(messages) : messages);
    } else {
        out << "(cut short where the input device's name moves the cut)\n";
    }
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

}  // namespace

std::optional<Case> through_a_pipe(const Case& c) {
    if ((c.input != Input::File && c.input != Input::BlockDevice) || c.by_name || c.position != Position::Start ||
        c.output_on_input() || c.fault || c.output == Output::TerminalHangingUp) {
        return std::nullopt;
    }
    // Where the limit leaves a file input no descriptor to open the last
    // file again, it is cut to length 0 instead, which only another file
    // system (an overlay's lower layer, copied up whole, under a size limit
    // too, or the tests' FUSE file system) tells apart from an open that
    // empties it.
    const bool cut_as_emptied = c.plain_directory() || c.place == Place::SmallTmpfs;
    if (c.descriptor_limit && (!cut_as_emptied || c.size_limit)) return std::nullopt;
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

std::optional<Case> to_a_pipe(const Case& c) {
    if (c.output != Output::Terminal || c.fault || c.input == Input::GrowingFile) return std::nullopt;
    Case piped = c;
    piped.output = Output::Pipe;
    piped.nonblocking_output = false;
    return piped;
}

std::optional<Case> with_sockets_allowed(const Case& c) {
    if (c.sockets == Sockets::Allowed || c.fault || c.input == Input::GrowingFile ||
        c.output == Output::TerminalHangingUp) {
        return std::nullopt;
    }
    Case allowed = c;
    allowed.sockets = Sockets::Allowed;
    return allowed;
}

void same_result_by_every_route(const std::string& route, const World& one, const World& other, Broken& broken,
                                bool reopen_reasons_aside) {
    // Input devices whose names differ in length move where a size limit
    // cuts the messages that name them, so messages cut short are then not
    // compared; all else still is.
    const bool cut_moved = one.loop && other.loop && one.stored.size() != other.stored.size() &&
                           (cut_short(one.result.err) || cut_short(other.result.err));
    const std::string one_ended = outcome(one, reopen_reasons_aside, !cut_moved);
    const std::string other_ended = outcome(other, reopen_reasons_aside, !cut_moved);
    if (one_ended != other_ended) {
        broken.push_back(route + " end apart; as drawn:\n" + one_ended + "the other way:\n" + other_ended);
    }
}

}  // namespace test::explore
