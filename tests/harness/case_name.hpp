// SPDX-License-Identifier: MIT
// How the cases of a table are named.
#pragma once

#include <string>

namespace test {

// Names each case of a parameterized test after the `name` of its row.
inline constexpr auto case_name = [](const auto& info) { return std::string(info.param.name); };

}  // namespace test
