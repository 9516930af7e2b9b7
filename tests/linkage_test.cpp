// The programs load the C library alone: the C++ runtime would add most of
// their start-up time.

#include <string>

#include <gtest/gtest.h>

#include "process.hpp"

namespace test {
namespace {

class Linkage : public ::testing::TestWithParam<const char*> {};

TEST_P(Linkage, LoadsNoCxxRuntime) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtimes bring the C++ runtime with them";
#endif
    Spec spec;
    spec.program = "/usr/bin/ldd";
    spec.args = {GetParam()};
    const Result result = run(spec);

    EXPECT_EQ(result.out.find("libstdc++"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("libgcc_s"), std::string::npos) << result.out;
#if !defined(STATIC_PROGRAMS)
    EXPECT_NE(result.out.find("libc.so"), std::string::npos) << result.out;
#endif
}

INSTANTIATE_TEST_SUITE_P(Programs, Linkage, ::testing::Values(FANOUT_PATH, SHOWFILE_PATH),
                         [](const auto& info) {
                             return std::string(info.param).ends_with("fanout") ? "fanout" : "showfile";
                         });

}  // namespace
}  // namespace test
