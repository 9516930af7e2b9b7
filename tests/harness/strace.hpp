// SPDX-License-Identifier: MIT
// What the system-call tests share: where strace is, whether it can serve
// here, and the calls of a trace it wrote.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "harness/run.hpp"

namespace test {

// One line of strace's output.
struct Call {
    std::string name;
    std::string line;
    long result = 0;
    int fd = -1;     // read, write and close: the descriptor
    long asked = 0;  // read and write: the count asked for
};

std::vector<Call> parse_trace(const std::filesystem::path& path);

// Why strace cannot trace `program` here, or cannot fail its calls on
// purpose, or would see more than the program's calls (under the sanitizers
// or memcheck); empty when it can. The program must run to its end with no input
// and no arguments.
std::optional<std::string> strace_cannot_trace(const std::string& program);
std::optional<std::string> strace_cannot_inject(const std::string& program);

// spec run under strace with its `options` (what to fail or delay, which
// calls to look at), the trace written to `trace`. Never under memcheck.
Spec under_strace(Spec spec, const std::vector<std::string>& options, const std::filesystem::path& trace);

// What the program itself said: strace's own note on where a path it was
// given leads is taken out of the error text.
Result without_strace_notes(Result result);

// Runs spec under strace as above, holding the program at a call that
// `options` delays: as soon as the trace shows `cue` (strace writes a call
// held by delay_enter up to its arguments, one held by delay_exit whole,
// before the delay), `times` times over, `meanwhile` runs, and then the
// program runs to its end. The case fails if the cue never comes, unless
// `how` leaves the judging to the caller: then a program that ends without
// the cue is let be.
Result run_traced_meanwhile(const Spec& spec, const std::vector<std::string>& options,
                            const std::filesystem::path& trace, const std::string& cue,
                            const std::function<void()>& meanwhile, const Finish& how = {.timeout = 30s},
                            int times = 1);

}  // namespace test
