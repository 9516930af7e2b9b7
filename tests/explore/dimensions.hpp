// SPDX-License-Identifier: MIT
// The dimensions of what a program meets, one generator each, and the
// meetings of dimensions that must agree, drawn first: a case drawn whole.
#pragma once

#include "case.hpp"

namespace test::explore {

// One case: the meeting first, then a value of each dimension, made to
// agree where the meeting needs it, then made consistent where one
// dimension has no meaning beside another.
Case a_case();

}  // namespace test::explore
