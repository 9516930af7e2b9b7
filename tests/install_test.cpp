// The programs as a packager meets them: installed by `cmake --install` into
// a staging directory and run from there, and packaged by `cpack`.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

#include <gtest/gtest.h>

#include "process.hpp"

namespace test {
namespace {

// What an installation under /usr holds, relative to the staging directory.
constexpr std::array<std::string_view, 4> installed_files{
    "usr/bin/fanout",
    "usr/bin/showfile",
    "usr/share/man/man1/fanout.1.gz",
    "usr/share/man/man1/showfile.1.gz",
};

TEST(Install, PutsTheProgramsAndManualsInPlaceAndTheyRunFromThere) {
    const TempDir stage;
    Spec install = tool(CMAKE_COMMAND_PATH, {"--install", BUILD_DIR, "--prefix", "/usr"});
    install.environment = {"DESTDIR=" + stage.path().string()};
    const Result installed = run(install);
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
    for (const auto& file : installed_files) EXPECT_TRUE(std::filesystem::exists(stage / file)) << file;

    const TempDir work;
    const std::string input = random_bytes(5000);
    const Result fanned = run(spec_in(work, (stage / "usr/bin/fanout").string(), {"copy"}), input);
    EXPECT_EQ(fanned.exit_code, 0) << fanned.err;
    EXPECT_TRUE(fanned.out == input);

    const Result shown = run(spec_in(work, (stage / "usr/bin/showfile").string(), {"copy"}));
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_TRUE(shown.out == input);
}

TEST(Package, DebianPackageHoldsTheProgramsAndManuals) {
    if (access("/usr/bin/dpkg-deb", X_OK) != 0) GTEST_SKIP() << "dpkg-deb is not installed; the package not checked";
    const TempDir packages;
    const Result packed = run(tool(CPACK_COMMAND_PATH, {"-G", "DEB", "-B", packages.path().string(), "--config",
                                                        std::string(BUILD_DIR) + "/CPackConfig.cmake"}));
    ASSERT_EQ(packed.exit_code, 0) << packed.out << packed.err;
    std::filesystem::path deb;
    for (const auto& entry : std::filesystem::directory_iterator(packages.path())) {
        if (entry.path().extension() == ".deb") deb = entry.path();
    }
    ASSERT_FALSE(deb.empty()) << "no package made:\n" << packed.out;

    const Result contents = run(tool("/usr/bin/dpkg-deb", {"--contents", deb.string()}));
    for (const auto& file : installed_files) {
        EXPECT_NE(contents.out.find(" ./" + std::string(file) + "\n"), std::string::npos) << file << " missing from\n"
                                                                                          << contents.out;
    }
    const Result fields = run(tool("/usr/bin/dpkg-deb", {"--field", deb.string(), "Package", "Section"}));
    EXPECT_EQ(fields.out, "Package: fanout-showfile\nSection: utils\n");
}

}  // namespace
}  // namespace test
