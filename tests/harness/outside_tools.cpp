// SPDX-License-Identifier: MIT
#include "harness/outside_tools.hpp"

#include <utility>

namespace test {

Spec outside_memcheck(std::string path, std::vector<std::string> args) {
    Spec spec;
    spec.program = std::move(path);
    spec.args = std::move(args);
    spec.memchecked = false;
    return spec;
}

Spec outside_memcheck(const OutsideTool& outside, std::vector<std::string> args) {
    return outside_memcheck(std::string(outside.path), std::move(args));
}
}  // namespace test
