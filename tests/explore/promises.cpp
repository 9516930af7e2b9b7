// SPDX-License-Identifier: MIT
// The promises, one function each, reading a finished case as a history
// checker reads a history: bytes, files, messages, status, and what strace
// saw the program do.

#include "promises.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "harness/files.hpp"
#include "harness/sockets_denied.hpp"
#include "harness/strace.hpp"
#include "harness/terminal.hpp"

namespace test::explore {

bool modified_by_the_run(const World& w, const std::filesystem::path& file) {
    std::error_code error;
    const auto modified = std::filesystem::last_write_time(file, error);
    return !error && modified >= w.started - std::chrono::seconds(1);
}

std::vector<std::string> message_lines(const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

namespace {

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

// Only a signal it inherited at its default may end it, and only a write
// of the copy may raise it: SIGPIPE from standard output's reader gone,
// SIGXFSZ from the size limit met by a destination that is a regular file.
// A message to standard error, gone or at the limit, must not cost the copy.
// A stranger's /proc gives /dev/stdin and /proc/self/fd/N files of its own.
bool ended_by_an_inherited_signal(const Case& c, const World& w) {
    const bool to_a_strangers_file = c.strangers_proc && std::ranges::any_of(c.names, [](Name name) {
                                         return name == Name::DevStdin || name == Name::ProcSelfFd0;
                                     });
    const bool copied_to_a_file =
        c.output == Output::File || c.output_on_input() || to_a_strangers_file ||
        std::ranges::any_of(w.destinations, [](const Destination& destination) { return !destination.file.empty(); });
    return (w.result.signal == SIGPIPE && !c.ignore_sigpipe && c.output == Output::ReaderGone) ||
           (w.result.signal == SIGXFSZ && !c.ignore_sigxfsz && copied_to_a_file);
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
// subject escaped: no control byte, C1 controls included (U+0080 to U+009F,
// as UTF-8 encodes them), and on a terminal that does not take UTF-8, no
// byte from 0x80 up.
void messages_are_single_escaped_lines(const Case& c, const World& w, Broken& broken) {
    if (!w.messages_seen || w.result.err.empty()) return;
    if (!w.result.err.ends_with('\n')) broken.push_back("a message does not end its line");
    const std::string prefix = std::string(word(program_words, c.program)) + ": ";
    for (const std::string& line : message_lines(w.result.err)) {
        if (!line.starts_with(prefix) || line.find(": ", prefix.size()) == std::string::npos) {
            broken.push_back("not a message line: " + line);
        }
        for (std::size_t i = 0; i < line.size(); ++i) {
            const auto byte = static_cast<unsigned char>(line[i]);
            const auto next = i + 1 < line.size() ? static_cast<unsigned char>(line[i + 1]) : 0;
            const bool c1_control = byte == 0xc2 && next >= 0x80 && next <= 0x9f;
            if (byte < 0x20 || byte == 0x7f || c1_control || (!c.utf8() && byte >= 0x80)) {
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
    // set aside at start (on a socket, or where sockets are denied on the
    // other kind), fails the run for every destination alike.
    const bool parking_failed =
        c.fault && (c.fault->call == "socket" || (c.fault->call == "epoll_create1" && c.sockets != Sockets::Allowed)) &&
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
    // showfile that names its input reads no standard input.
    named_where(
        c.input == Input::Closed && c.output != Output::Closed && !c.fault && (c.fanout() || !c.closed_one_named),
        "standard input", "standard input was closed");
    // With nowhere to write, showfile looks at no input.
    const bool first_look_failed = c.fault && c.fault->call == "newfstatat" && c.fault->occurrence == 1 &&
                                   (c.fanout() || c.output != Output::Closed);
    named_where(first_look_failed, w.input_subject, "the first look at the input failed");
    // With an output to copy to, showfile opens its named input first.
    named_where(c.input == Input::MissingFile && c.output != Output::Closed && !c.fault, w.input_subject,
                "the named input does not exist");
    // Read, a directory fails as the input it is, named or on standard input.
    named_where(c.input == Input::Directory && c.output != Output::Closed && !c.fault && !c.descriptor_limit,
                w.input_subject, "the input could not be read");
}

// A closed standard descriptor named by its path is refused by that name,
// for one of the reasons a reopen of a parked descriptor gives (or, with
// /proc hidden, because the path leads nowhere): never read or written, nor
// taken for the descriptor itself. showfile, with nowhere to write, opens
// no input; an open cut short by a failure on purpose, or by the limit on
// descriptors, fails otherwise.
void a_closed_one_named_is_refused(const Case& c, const World& w, Broken& broken) {
    if (!c.closed_one_named || c.fault || c.descriptor_limit || w.result.signal != 0) return;
    if (!c.fanout() && c.output == Output::Closed) return;
    const std::string path = path_of_the_closed_one(c);
    if (!w.messages_seen) {
        if (w.result.exit_code != 1) broken.push_back(path + " led to a closed descriptor, and the status is not 1");
        return;
    }
    const std::string prefix = std::string(word(program_words, c.program)) + ": " + path + ": ";
    std::vector<std::string> reasons(parked_reopen_reasons.begin(), parked_reopen_reasons.end());
    if (c.proc_hidden) reasons.emplace_back("No such file or directory");
    for (const std::string& line : message_lines(w.result.err)) {
        if (!line.starts_with(prefix)) continue;
        if (std::ranges::find(reasons, line.substr(prefix.size())) == reasons.end()) {
            broken.push_back(path + " led to a closed descriptor, and was refused as: ");
            broken.back() += line;
        }
        return;
    }
    broken.push_back(path + " led to a closed descriptor, and no message names it");
}

// An input without end is read no further once every destination has
// failed: the program stops by itself, having read little more than the
// pipe held and a chunk or two.
void endless_input_is_let_go(const Case& c, const World& w, Broken& broken) {
    if (c.input != Input::Endless || w.result.signal == SIGKILL) return;
    if (w.endless_written > 4 * MiB) {
        broken.push_back("the endless input was read on after every destination had failed: " +
                         std::to_string(w.endless_written) + " bytes written to it");
    }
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
        if (stat(w.in_the_place("out").c_str(), &status) != 0) return std::nullopt;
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

// a file marks it as modified, even one that was empty and stays so.
void emptied_files_are_marked(const World& w, Broken& broken) {
    if (w.result.signal != 0 || w.result.exit_code != 0) return;
    for (const Destination& destination : w.destinations) {
        if (!destination.file.empty() && !modified_by_the_run(w, destination.file)) {
            broken.push_back(destination.subject + " was emptied but is not marked as modified");
        }
    }
}

// fanout's opens, as strace saw them. Where the kernel's guard cannot
// stand between fanout and an existing regular file, and /proc is there,
// the file is emptied by an open with O_TRUNC, of its name or of it again
// through /proc, never by an open of its name that leaves it whole, to be
// cut: an overlay's file would be copied up whole first, and a control file
// left as it was. A symbolic link, with a regular file as the input, is
// opened by its name for writing: the file it leads to is never looked at
// in its stead, to be opened again.
void files_are_opened_as_they_should_be(const Case& c, const World& w, Broken& broken) {
    if (!c.fanout() || !std::filesystem::exists(w.dir / "writes")) return;
    const std::vector<Call> calls = parse_trace(w.dir / "writes");
    for (const Destination& destination : w.destinations) {
        const std::string by_name = "\"" + destination.subject + "\", O_WRONLY";
        const auto opened_by_name = [&calls, &by_name](bool whole) {
            return std::ranges::any_of(calls, [&by_name, whole](const Call& call) {
                return call.name == "openat" && call.line.find(by_name) != std::string::npos &&
                       (!whole || (call.line.find("O_TRUNC") == std::string::npos &&
                                   call.line.find("O_EXCL") == std::string::npos));
            });
        };
        if (destination.opened_again && opened_by_name(true)) {
            broken.push_back(destination.subject +
                             " was opened by its name to be cut, where it could be opened "
                             "again through /proc to be emptied");
        }
        if (destination.opened_by_its_name && !opened_by_name(false)) {
            broken.push_back(destination.subject + ", a symbolic link, was not opened by its name");
        }
    }
}

// Whether the case's files could fill what they live on: each takes the
// input in whole pages and a page more; half of it is left for the file
// system's own.
bool place_fills(const Case& c) {
    if (c.place == Place::Here || c.place == Place::RootOfItsOwn || c.on_fuse()) return false;
    const std::size_t capacity = c.place == Place::SmallTmpfs ? 256 * KiB : MiB;
    const std::size_t each = (c.size + 4 * KiB - 1) / (4 * KiB) * (4 * KiB) + 4 * KiB;
    const std::size_t files = c.names.size() + (c.output == Output::File ? 1 : 0);
    return files * each > capacity / 2;
}

// Where the run went well, a watcher of closes after writing saw each named
// file closed after all of its bytes were written: a descriptor closed
// early, with the file written on through another, shows as a write after
// a close, and one never closed after writing as no close at all. Nothing
// but the program writes these files while it runs. A file reached through
// a link flipped as the program ran is not watched where it then lies: the
// watch was set where the link led before.
void each_file_is_closed_once_written(const World& w, Broken& broken) {
    if (w.result.signal != 0 || w.result.exit_code != 0 || !w.closes) return;
    for (const Destination& destination : w.destinations) {
        std::error_code error;
        if (destination.file.empty() || destination.left_behind ||
            !std::filesystem::is_regular_file(destination.file, error)) {
            continue;
        }
        const auto seen = w.closes->find(destination.file);
        if (seen == w.closes->end() || !seen->second.closed) {
            broken.push_back(destination.subject + " was never closed after writing");
        } else if (seen->second.written_after_closed) {
            broken.push_back(destination.subject + " was written after it was closed after writing");
        }
    }
}

// Whether the call failed on purpose is one the programs promise to
// absorb, as if nothing had failed: an interrupted read, write or poll,
// made again, or a read or write that would block on a non-blocking
// standard descriptor, waited on. Failed for good, none is absorbed.
bool absorbed(const Case& c, const World& w) {
    if (!c.fault || c.fault->persistent) return false;
    const std::string& call = c.fault->call;
    if (c.fault->error == "EINTR") return call == "read" || call == "write" || call == "poll";
    if (c.fault->error != "EAGAIN" || (call != "read" && call != "write") || !w.failed_on) return false;
    return (*w.failed_on == STDIN_FILENO && c.input_nonblocking()) ||
           (*w.failed_on == STDOUT_FILENO && c.output_nonblocking());
}

// Whether anything in a case stands in the way of a whole copy: a fault
// not to be absorbed, a limit, no input, or a destination that is full,
// closed, gone, cannot be written, is under the kernel's guard or leads to
// the input itself.
bool something_in_the_way(const Case& c, const World& w) {
    const bool output_in_the_way = c.output_on_input() || c.output == Output::FullDevice ||
                                   c.output == Output::Closed || c.output == Output::ReaderGone ||
                                   c.output == Output::TheInputFifo || c.output == Output::HungUpTerminal ||
                                   c.output == Output::TerminalHangingUp;
    const bool name_in_the_way = !std::ranges::all_of(c.names, [](Name name) {
        return plain_file(name) || name == Name::SlowFifo || name == Name::DanglingLink || name == Name::Deep;
    });
    const bool guarded = std::ranges::any_of(w.destinations, &Destination::guarded);
    // A change meanwhile that takes the later names' way, their guard or
    // their directory; a new directory, a file system mounted there or a
    // flipped link hold the same files, and files replaced or removed stay
    // in reach.
    const bool changed_in_the_way =
        c.meanwhile && (c.meanwhile->change == Change::Unsearchable || c.meanwhile->change == Change::MadeSticky ||
                        c.meanwhile->change == Change::MovedAway);
    // A file the run creates under a umask that takes away its owner's
    // writing is written through the open that creates it; only root may
    // open it for writing again, as the same name given again does.
    const bool run_as_root = c.runner == Runner::TheTestsUser && geteuid() == 0;
    const bool made_unwritable_then_named_again =
        (c.umask & S_IWUSR) != 0 && !run_as_root && std::ranges::count(c.names, Name::Repeated) > 0;
    return (c.fault && !absorbed(c, w)) || guarded || changed_in_the_way || made_unwritable_then_named_again ||
           c.size_limit || c.descriptor_limit || c.no_input() || output_in_the_way || name_in_the_way ||
           place_fills(c) || c.place == Place::FuseFailingClose || c.closed_one_named;
}

// Where nothing stands in the way, the run succeeds and every destination
// holds the whole input: a refusal or a failure there is needless, even
// where a message owns up to it.
void no_needless_failure(const Case& c, const World& w, Broken& broken) {
    if (something_in_the_way(c, w) || w.result.signal == SIGKILL) return;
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

// The kernel's guard of sticky directories holds, whoever runs the program
// and however the input comes: another user's file or FIFO there, which
// the guard keeps from anyone but its owner and the directory's, is left as
// it was, and the open of its name is refused in the kernel's own words.
// A failed call, a descriptor limit or no input may stop the program first.
void kernel_guards_hold(const Case& c, const World& w, Broken& broken) {
    if (w.result.signal == SIGKILL) return;
    const bool stopped_first = c.fault || c.descriptor_limit || c.no_input();
    for (const Destination& destination : w.destinations) {
        if (!destination.guarded) continue;
        if (destination.held() != destination.before) {
            broken.push_back(destination.subject + " was written through the kernel's guard");
        }
        const std::string refused =
            std::string(word(program_words, c.program)) + ": " + destination.subject + ": Permission denied";
        if (w.messages_seen && !stopped_first && std::ranges::count(message_lines(w.result.err), refused) == 0) {
            broken.push_back(destination.subject + " is under the kernel's guard, and no message says \"" + refused +
                             "\"");
        }
    }
}

// A name that leads to one file at its look and to another by the time it
// is opened writes only the one it leads to then: the other, which no name
// leads to once the run is over, is left as it was.
void files_left_behind_are_untouched(const World& w, Broken& broken) {
    for (const Destination& destination : w.destinations) {
        if (destination.left_behind && destination.left_behind() != destination.before) {
            broken.push_back(destination.subject +
                             " was written in the file it led to before its directory's link "
                             "was flipped");
        }
    }
}

// A new file in a setgid directory takes the directory's group, as any
// file created there does.
void new_files_take_the_directorys_group(const World& w, Broken& broken) {
    struct stat directory {};
    if (stat(w.made_at.c_str(), &directory) != 0) return;
    for (const Destination& destination : w.destinations) {
        struct stat file {};
        if (!destination.in_setgid_directory || destination.file.empty() ||
            lstat(destination.file.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) {
            continue;
        }
        if (file.st_gid != directory.st_gid) {
            broken.push_back(destination.subject + " is of group " + std::to_string(file.st_gid) +
                             ", not its setgid directory's " + std::to_string(directory.st_gid));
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

}  // namespace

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
    a_closed_one_named_is_refused(c, w, broken);
    endless_input_is_let_go(c, w, broken);
    each_message_is_one_write(w, broken);
    stream_writes_are_whole(c, w, broken);
    terminal_lines_show_at_once(c, w, broken);
    each_file_is_closed_once_written(w, broken);
    files_are_opened_as_they_should_be(c, w, broken);
    kernel_guards_hold(c, w, broken);
    files_left_behind_are_untouched(w, broken);
    new_files_take_the_directorys_group(w, broken);
    return broken;
}

}  // namespace test::explore
