// SPDX-License-Identifier: MIT
#include "harness/preload.hpp"

#include <algorithm>

namespace test {

std::vector<std::string>::iterator preload_list(Spec& spec) {
    return std::ranges::find_if(spec.environment,
                                [](const std::string& variable) { return variable.starts_with("LD_PRELOAD="); });
}

void preload(Spec& spec, const std::string& library) {
    // Libraries preloaded together are one list, the first given first.
    const auto listed = preload_list(spec);
    if (listed != spec.environment.end()) {
        *listed += " " + library;
        return;
    }
    spec.environment.emplace_back("LD_PRELOAD=" + library);
    // A sanitized program wants its runtime first; the preloaded calls still
    // reach it, just one step later.
    spec.environment.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
}
}  // namespace test
