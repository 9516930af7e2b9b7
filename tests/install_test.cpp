// SPDX-License-Identifier: MIT
// The programs as a packager meets them: installed by `cmake --install` into
// a staging directory and run from there, packaged by `cpack` into a Debian
// package that lintian passes, and into a tarball of static programs that
// run in an empty root.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "harness/files.hpp"
#include "harness/outside_tools.hpp"
#include "harness/run.hpp"
#include "harness/worlds.hpp"

namespace test {
namespace {

// What an installation under /usr holds, relative to the staging directory.
constexpr std::array<std::string_view, 8> installed_files{
    "usr/bin/fanout",
    "usr/bin/showfile",
    "usr/share/man/man1/fanout.1.gz",
    "usr/share/man/man1/showfile.1.gz",
    "usr/share/doc/fanout-showfile/copyright",
    "usr/share/doc/fanout-showfile/changelog.gz",
    "usr/share/doc/fanout-showfile/README.md",
    "usr/share/lintian/overrides/fanout-showfile",
};

// Runs fanout and then showfile from `bin`, inside `root` when it is given.
void expect_programs_run(const std::filesystem::path& bin, const std::filesystem::path& root = {}) {
    const TempDir work;
    const std::string input = random_bytes(5000);
    const auto program = [&](const char* name, std::vector<std::string> args) {
        if (root.empty()) return spec_in(work, (bin / name).string(), std::move(args));
        args.insert(args.begin(), {root.string(), std::string("/").append(name)});
        return outside_memcheck(chroot_tool, std::move(args));
    };
    const std::string copy = root.empty() ? "copy" : "/copy";
    const Result fanned = run(program("fanout", {copy}), input);
    EXPECT_EQ(fanned.exit_code, 0) << fanned.err;
    EXPECT_TRUE(same_bytes(fanned.out, input));

    const Result shown = run(program("showfile", {copy}));
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_TRUE(same_bytes(shown.out, input));
}

TEST(Install, PutsTheProgramsAndManualsInPlaceAndTheyRunFromThere) {
    const TempDir stage;
    Spec install = outside_memcheck(CMAKE_COMMAND_PATH, {"--install", BUILD_DIR, "--prefix", "/usr"});
    install.environment = {"DESTDIR=" + stage.path().string()};
    const Result installed = run(install);
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
    for (const auto& file : installed_files) EXPECT_TRUE(std::filesystem::exists(stage / file)) << file;
    EXPECT_NE(read_file(std::string(BUILD_DIR) + "/man/fanout.1").find("\"fanout-showfile " PROJECT_VERSION "\""),
              std::string::npos)
        << "the manual's footer does not carry the version";
    expect_programs_run(stage / "usr/bin");
}

class Package : public ::testing::Test {
protected:
    // Runs cpack with one generator; the file it made whose name ends so.
    std::filesystem::path pack(const std::string& generator, std::string_view ending) const {
        const Result packed =
            run(outside_memcheck(CPACK_COMMAND_PATH, {"-G", generator, "-B", packages.path().string(), "--config",
                                                      std::string(BUILD_DIR) + "/CPackConfig.cmake"}));
        EXPECT_EQ(packed.exit_code, 0) << packed.out << packed.err;
        for (const auto& entry : std::filesystem::directory_iterator(packages.path())) {
            if (entry.path().string().ends_with(ending)) return entry.path();
        }
        ADD_FAILURE() << "no file ending in " << ending << " made:\n" << packed.out;
        return {};
    }

    TempDir packages;
};

TEST_F(Package, DebianPackageHoldsTheProgramsAndManualsAndPassesLintian) {
    if (dpkg_deb_tool.missing()) GTEST_SKIP() << dpkg_deb_tool.why_missing() << "; the package not checked";
    const std::filesystem::path deb = pack("DEB", ".deb");
    ASSERT_FALSE(deb.empty());

    const Result contents = run(outside_memcheck(dpkg_deb_tool, {"--contents", deb.string()}));
    for (const auto& file : installed_files) {
        EXPECT_NE(contents.out.find(" ./" + std::string(file) + "\n"), std::string::npos) << file << " missing from\n"
                                                                                          << contents.out;
    }
    EXPECT_EQ(contents.out.find("static"), std::string::npos) << "static programs in the package:\n" << contents.out;
    const Result fields = run(outside_memcheck(dpkg_deb_tool, {"--field", deb.string(), "Package", "Section"}));
    EXPECT_EQ(fields.out, "Package: fanout-showfile\nSection: utils\n");

    if (lintian_tool.missing()) GTEST_SKIP() << lintian_tool.why_missing() << "; the package not linted";
    const Result lint = run(outside_memcheck(lintian_tool, {"--pedantic", "--fail-on", "error,warning", deb.string()}));
    EXPECT_EQ(lint.exit_code, 0) << lint.out << lint.err;
}

// The package is labelled, and the tarballs named, with the architecture
// Debian gives the target the compiler builds for (arm-linux-gnueabihf is
// armhf, never armel), as dpkg itself works it out.
TEST_F(Package, PackagesAreLabelledForTheirTarget) {
    if (dpkg_deb_tool.missing()) GTEST_SKIP() << dpkg_deb_tool.why_missing();
    if (dpkg_architecture_tool.missing()) GTEST_SKIP() << dpkg_architecture_tool.why_missing();
    const Result expected =
        run(outside_memcheck(dpkg_architecture_tool, {"-t", TARGET_TRIPLET, "-q", "DEB_HOST_ARCH"}));
    ASSERT_EQ(expected.exit_code, 0) << expected.err;
    const std::filesystem::path deb = pack("DEB", ".deb");
    ASSERT_FALSE(deb.empty());

    const Result label = run(outside_memcheck(dpkg_deb_tool, {"--field", deb.string(), "Architecture"}));
    EXPECT_EQ(label.out, expected.out) << "for " TARGET_TRIPLET;

    const std::string architecture = expected.out.substr(0, expected.out.find('\n'));
    const std::string ending = "-linux-" + architecture + ".tar.gz";
    EXPECT_FALSE(pack("TGZ", ending).empty()) << "no tarball named for " << architecture;
}

// The programs as the package installs them are hardened: relocations made
// read-only and bound at start (GNU_RELRO, BIND_NOW), position-independent,
// and with a stack that cannot be executed. lintian tells of a lost BIND_NOW
// only at a level below the one that fails.
TEST_F(Package, InstalledProgramsAreHardened) {
    if (dpkg_deb_tool.missing()) GTEST_SKIP() << dpkg_deb_tool.why_missing();
    if (readelf_tool.missing()) GTEST_SKIP() << readelf_tool.why_missing();
    const std::filesystem::path deb = pack("DEB", ".deb");
    ASSERT_FALSE(deb.empty());
    const TempDir unpacked;
    const Result extracted = run(outside_memcheck(dpkg_deb_tool, {"-x", deb.string(), unpacked.path().string()}));
    ASSERT_EQ(extracted.exit_code, 0) << extracted.err;

    for (const char* name : {"fanout", "showfile"}) {
        SCOPED_TRACE(name);
        const std::string program = (unpacked / "usr/bin" / name).string();
        const Result dynamic = run(outside_memcheck(readelf_tool, {"--dynamic", "--wide", program}));
        EXPECT_NE(dynamic.out.find("BIND_NOW"), std::string::npos) << dynamic.out;
        EXPECT_NE(dynamic.out.find("Flags: NOW PIE"), std::string::npos) << dynamic.out;
        const Result segments = run(outside_memcheck(readelf_tool, {"--segments", "--wide", program}));
        EXPECT_NE(segments.out.find("GNU_RELRO"), std::string::npos) << segments.out;
        const std::size_t stack = segments.out.find("GNU_STACK");
        ASSERT_NE(stack, std::string::npos) << segments.out;
        const std::string stack_line = segments.out.substr(stack, segments.out.find('\n', stack) - stack);
        EXPECT_NE(stack_line.find(" RW "), std::string::npos) << stack_line;
        EXPECT_EQ(stack_line.find("RWE"), std::string::npos) << "an executable stack: " << stack_line;
    }
}

// The static programs need nothing from the machine: not even a C library.
TEST_F(Package, StaticProgramsRunInAnEmptyRoot) {
#if defined(NO_STATIC_TARBALL)
    GTEST_SKIP() << "this build makes no static programs (STATIC_TARBALL is off)";
#endif
    if (tar_tool.missing()) GTEST_SKIP() << tar_tool.why_missing();
    const std::filesystem::path tarball = pack("TGZ", "-static.tar.gz");
    ASSERT_FALSE(tarball.empty());
    const TempDir unpacked;
    const Result untarred = run(
        outside_memcheck(tar_tool, {"-xzf", tarball.string(), "-C", unpacked.path().string(), "--strip-components=1"}));
    ASSERT_EQ(untarred.exit_code, 0) << untarred.err;
    const std::filesystem::path bin = unpacked / "bin";

    const TempDir root;
    for (const char* name : {"fanout", "showfile"}) std::filesystem::copy_file(bin / name, root / name);
    if (chroot_tool.missing()) GTEST_SKIP() << chroot_tool.why_missing();
    if (run(outside_memcheck(chroot_tool, {root.path().string(), "/fanout"})).exit_code != 0) {
        GTEST_SKIP() << "cannot change root here (chroot needs root)";
    }
    expect_programs_run({}, root.path());
}

}  // namespace
}  // namespace test
