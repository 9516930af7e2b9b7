// SPDX-License-Identifier: MIT
// How a drawn case is settled: where one dimension has no meaning beside
// another, or where this machine or the case's user cannot offer it.
#pragma once

#include "case.hpp"

namespace test::explore {

// Makes the drawn case `c` one that can run here, and consistent.
void settle(Case& c);

}  // namespace test::explore
