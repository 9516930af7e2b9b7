// SPDX-License-Identifier: MIT
// What the system-call tests share: where strace is, whether it can serve
// here, and the calls of a trace it wrote.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test {

// One line of strace's output.
struct Call {
    std::string name;
    std::string line;
    long result = 0;
    int fd = -1;     // read and write: the descriptor
    long asked = 0;  // read and write: the count asked for
};

std::vector<Call> parse_trace(const std::filesystem::path& path);

// Why strace cannot trace `program` here, or cannot fail its calls on
// purpose, or would see more than the program's calls (under the sanitizers
// or memcheck); empty when it can. The program must run to its end with no input
// and no arguments.
std::optional<std::string> strace_cannot_trace(const std::string& program);
std::optional<std::string> strace_cannot_inject(const std::string& program);

}  // namespace test
