// SPDX-License-Identifier: MIT
// Libraries loaded into a program ahead of the C library, to stand in for
// some of its calls.
#pragma once

#include <string>
#include <vector>

#include "harness/run.hpp"

namespace test {

// Loads library into the program ahead of all others, to stand in for some
// of the C library's calls. A static program ignores it.
void preload(Spec& spec, const std::string& library);

// The LD_PRELOAD=... entry of spec's environment, or its end where none is.
std::vector<std::string>::iterator preload_list(Spec& spec);

}  // namespace test
