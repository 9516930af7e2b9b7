// SPDX-License-Identifier: MIT
#include "strace.hpp"

#include <fstream>
#include <regex>

#include "process.hpp"

namespace test {

std::vector<Call> parse_trace(const std::filesystem::path& path) {
    static const std::regex call(R"(^(\w+)\((.*)\)\s+= (-?\d+|\?))");
    static const std::regex transfer(R"(^(\d+), .*, (\d+)$)");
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
        }
        calls.push_back(c);
    }
    return calls;
}

std::optional<std::string> strace_unusable(const std::string& program, bool inject) {
    if (strace_tool.missing()) return strace_tool.why_missing();
    std::vector<std::string> args{"-o", "/dev/null"};
    if (inject) args.emplace_back("--inject=getpid:error=EIO");  // accepted, though never met
    args.push_back(program);
    if (run(tool(strace_tool, args)).exit_code != 0) {
        return inject ? "strace cannot fail system calls on purpose here" : "strace cannot trace processes here";
    }
    return std::nullopt;
}

}  // namespace test
