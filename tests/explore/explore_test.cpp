// SPDX-License-Identifier: MIT
// The explorer: random compositions of what the programs meet at run time,
// each run as a user runs it and checked against the promises the README
// makes, never against the code's own logic.
//
// Each dimension of what a program meets (its input, its standard output
// and error, fanout's names, the process, system calls failed on purpose) is
// one named generator of its values. Each promise is one function that reads
// a finished case (bytes, files, messages, status) and says what broke. A
// failing case is shrunk by RapidCheck to a small one and printed in words,
// with the RC_PARAMS that replay it.
//
// EXPLORE_CASES sets how many cases a run tries; RC_PARAMS, when it is set,
// is RapidCheck's own and wins.

#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <rapidcheck.h>

#include "case.hpp"
#include "coverage.hpp"
#include "dimensions.hpp"
#include "harness/kernel_setting.hpp"
#include "harness/run.hpp"
#include "promises.hpp"
#include "routes.hpp"
#include "world.hpp"

namespace test::explore {
namespace {

// Whether this run is the suite's own, from the fixed seed, which prints
// what it reached; and whether it is that seed's whole run, which must
// reach each named meeting often. Set by main.
bool suite_run = false;
bool fixed_seed_run = false;

// Whether the last run of a case kept every promise. RapidCheck tells of
// the smallest failing case by running it once more: where that run
// passes, the case fails only at times, and the runs printed as they
// failed are the evidence.
bool last_run_kept = false;

// What broke in a run, printed at once.
void print_failed_run(const Case& c, const Broken& broken, const World& world) {
    std::cout << "explorer: a run of this case broke a promise: " << describe(c) << "\n";
    for (const std::string& promise : broken) std::cout << "  broken: " << promise << "\n";
    std::cout << "  status " << world.result.exit_code << ", signal " << world.result.signal << ", messages:\n"
              << world.result.err << std::flush;
}

// Runs a case, and judges it by every promise and every other route; where
// the guard it set was changed meanwhile by something outside the suite,
// says that instead, and judges nothing.
Broken judged(const Case& c, World& world, std::optional<std::string>& setting_changed) {
    run_case(c, world);
    setting_changed = world.setting_changed;
    if (setting_changed) return {};
    Broken broken = broken_promises(c, world);
    struct Route {
        const char* route;
        std::optional<Case> other_way;
        bool reopen_reasons_aside = false;
    };
    for (const auto& [route, other_way, reopen_reasons_aside] :
         {Route{"an input file and a pipe", through_a_pipe(c)}, Route{"an output terminal and a pipe", to_a_pipe(c)},
          Route{"sockets denied and allowed", with_sockets_allowed(c), true}}) {
        if (!other_way) continue;
        RC_LOG() << "compared with: " << describe(*other_way) << "\n";
        World other;
        run_case(*other_way, other);
        setting_changed = other.setting_changed;
        if (setting_changed) return {};
        same_result_by_every_route(route, world, other, broken, reopen_reasons_aside);
    }
    return broken;
}

// A judged case keeps every promise; what broke is told at once.
void keeps_them(const Case& c, const World& world, const Broken& broken) {
    for (const std::string& promise : broken) RC_LOG() << "broken: " << promise << "\n";
    // Printed at once as well: RapidCheck tells only of the last run of the
    // smallest case, which may pass where the failure comes only at times.
    if (!broken.empty()) print_failed_run(c, broken, world);
    last_run_kept = broken.empty();
    RC_LOG() << "status " << world.result.exit_code << ", signal " << world.result.signal << ", messages:\n"
             << world.result.err;
    RC_ASSERT(broken.empty());
}

// A case drawn and judged; drawn again where something outside the suite
// changed the kernel's guard while it ran, and failed with those words
// where that happens to every case of a few in a row.
void keeps_the_promises() {
    last_run_kept = false;
    std::optional<std::string> setting_changed;
    for (int drawn = 0; drawn < KernelSetting::runs_while_changed; ++drawn) {
        const Case c = a_case();
        coverage().count(c);
        RC_LOG() << "case: " << describe(c) << "\n";
        World world;
        Broken broken;
        try {
            broken = judged(c, world, setting_changed);
        } catch (const std::exception& error) {
            std::cout << "explorer: a run of this case failed: " << describe(c) << "\n  " << error.what() << "\n"
                      << std::flush;
            throw;
        }
        if (setting_changed) {
            std::cout << "explorer: " << *setting_changed << "; the case is drawn again: " << describe(c) << "\n"
                      << std::flush;
            continue;
        }
        keeps_them(c, world, broken);
        return;
    }
    RC_FAIL(*setting_changed + ", in " + std::to_string(KernelSetting::runs_while_changed) + " cases in a row");
}

// Every case keeps the promises; and the fixed seed's run reaches each
// meeting the explorer names five times at least, so that none is named
// and never met.
TEST(Explorer, EveryCaseKeepsThePromises) {
    const bool kept = rc::check("every case the explorer draws keeps the promises", keeps_the_promises);
    if (!kept && last_run_kept) {
        std::cout << "explorer: the smallest case passed when run again: it fails only at times (each run that "
                     "failed is printed above, with what it broke)\n";
    }
    if (suite_run) coverage().print(std::cout);
    EXPECT_TRUE(kept);
    if (!fixed_seed_run) return;
    for (const std::string& meeting : named_meetings()) {
        EXPECT_GE(coverage().reached(meeting), 5) << meeting << ": reached too seldom to find what it hides";
    }
}

}  // namespace
}  // namespace test::explore

// RapidCheck takes its settings from RC_PARAMS when it first looks: unless
// the caller set them, a fixed seed and a number of cases that suits where
// it runs, fewer where everything is slower.
int main(int argc, char* argv[]) {
    if (std::getenv("RC_PARAMS") == nullptr) {
        int cases = 800;
#if defined(EMULATOR)
        cases = 40;
#endif
        if (test::under_memcheck()) cases = 15;
        if (const char* asked = std::getenv("EXPLORE_CASES")) cases = static_cast<int>(std::strtol(asked, nullptr, 10));
        test::explore::suite_run = true;
        test::explore::fixed_seed_run = cases >= 800;
        const std::string params = "max_success=" + std::to_string(cases) + " seed=20261214";
        setenv("RC_PARAMS", params.c_str(), 1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
