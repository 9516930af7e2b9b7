// SPDX-License-Identifier: MIT
// A call the harness itself makes, failed: the case ends with what and why.
#pragma once

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace test {

[[noreturn]] inline void fail_system(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace test
