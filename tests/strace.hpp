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

// The strace that the build found, or empty.
const std::string& strace_path();

// Why strace cannot trace processes here (or, with `inject`, fail their
// calls on purpose); empty when it can.
std::optional<std::string> strace_unusable(bool inject = false);

}  // namespace test
