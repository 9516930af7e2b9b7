// SPDX-License-Identifier: MIT
#include "harness/strace.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "harness/outside_tools.hpp"
#include "harness/preload.hpp"

namespace test {

std::vector<Call> parse_trace(const std::filesystem::path& path) {
    static const std::regex call(R"(^(\w+)\((.*)\)\s+= (-?\d+|\?))");
    static const std::regex transfer(R"(^(\d+), .*, (\d+)$)");
    static const std::regex closed(R"(^(\d+)$)");
    std::vector<Call> calls;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::smatch parts;
        if (!std::regex_search(line, parts, call)) continue;
        Call c{parts[1], line, parts[3] == "?" ? 0 : std::stol(parts[3])};
        const std::string arguments = parts[2];
        std::smatch io;
        if ((c.name == "read" || c.name == "write") && std::regex_match(arguments, io, transfer)) {
            c.fd = std::stoi(io[1]);
            c.asked = std::stol(io[2]);
        } else if (c.name == "close" && std::regex_match(arguments, io, closed)) {
            c.fd = std::stoi(io[1]);
        }
        calls.push_back(c);
    }
    return calls;
}

namespace {

// Why strace with these options cannot run program to its end here, with
// nothing but the program's own calls to see.
std::optional<std::string> strace_cannot_run(const std::string& program, const std::vector<std::string>& options,
                                             const std::string& what) {
#if defined(__SANITIZE_ADDRESS__)
    return "the sanitizer runtimes make calls of their own and do not run under ptrace";
#endif
    if (under_memcheck()) return "memcheck would make system calls of its own among the program's";
    if (strace_tool.missing()) return strace_tool.why_missing();
    std::vector<std::string> args{"-o", "/dev/null"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(program);
    if (run(outside_memcheck(strace_tool, args)).exit_code != 0) return "strace cannot " + what + " here";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> strace_cannot_trace(const std::string& program) {
    return strace_cannot_run(program, {}, "trace processes");
}

std::optional<std::string> strace_cannot_inject(const std::string& program) {
    // Accepted and in force, though the program never meets it.
    return strace_cannot_run(program, {"--inject=getpid:error=EIO"}, "fail system calls on purpose");
}

Spec under_strace(Spec spec, const std::vector<std::string>& options, const std::filesystem::path& trace) {
    std::vector<std::string> words{"-o", trace.string()};
    words.insert(words.end(), options.begin(), options.end());
    // A library preloaded for the program is the program's alone: strace
    // hands it on, and loads none itself, which one built for another
    // machine it could not.
    const auto preloaded = preload_list(spec);
    if (preloaded != spec.environment.end()) {
        words.insert(words.end(), {"-E", *preloaded});
        spec.environment.erase(preloaded);
    }
    words.push_back(spec.program);
    words.insert(words.end(), spec.args.begin(), spec.args.end());
    spec.program = std::string(strace_tool.path);
    spec.args = words;
    spec.memchecked = false;
    return spec;
}

Result without_strace_notes(Result result) {
    const std::regex note("^[^\n]*strace: Requested path [^\n]*\n");
    result.err = std::regex_replace(result.err, note, "");
    return result;
}

namespace {

// How many times `text` shows `cue`.
int shown(const std::string& text, const std::string& cue) {
    int count = 0;
    for (std::size_t at = text.find(cue); at != std::string::npos; at = text.find(cue, at + cue.size())) ++count;
    return count;
}

}  // namespace

Result run_traced_meanwhile(const Spec& spec, const std::vector<std::string>& options,
                            const std::filesystem::path& trace, const std::string& cue,
                            const std::function<void()>& meanwhile, const Finish& how, int times) {
    Process process(under_strace(spec, options, trace));
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    bool cued = false;
    bool ended = false;
    while (!cued && !ended && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(2ms);
        ended = process.has_ended();
        cued = std::filesystem::exists(trace) && shown(read_file(trace), cue) >= times;
    }
    if (cued) {
        meanwhile();
    } else if (how.overrun_fails_case) {
        ADD_FAILURE() << "the trace never showed " << cue;
    }
    return without_strace_notes(process.finish(how));
}

}  // namespace test
