// SPDX-License-Identifier: MIT
#include "harness/worlds.hpp"

#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "harness/fail_system.hpp"
#include "harness/outside_tools.hpp"

namespace test {

Spec spec_in(const TempDir& dir, std::string program, std::vector<std::string> args) {
    Spec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    spec.cwd = dir.path();
    return spec;
}

namespace {

// spec's program and arguments as the last words of a tool that runs them.
Spec wrapped_in(const OutsideTool& tool, std::vector<std::string> words, Spec spec) {
    words.push_back(spec.program);
    words.insert(words.end(), spec.args.begin(), spec.args.end());
    spec.program = std::string(tool.path);
    spec.args = std::move(words);
    spec.memchecked = false;
    return spec;
}

}  // namespace

Spec without_proc(Spec spec, bool strangers_self_fd) {
    const std::string hide = "mount -t tmpfs none /proc </dev/null >/dev/null";
    const std::string fill =
        " && (mkdir -p /proc/self/fd && n=0 && while [ $n -lt 64 ]; do : >/proc/self/fd/$n; "
        "n=$((n + 1)); done) </dev/null >/dev/null";
    return wrapped_in(unshare_tool,
                      {"--mount", "--propagation", "private", "sh", "-c",
                       hide + (strangers_self_fd ? fill : "") + R"( && exec "$0" "$@")"},
                      std::move(spec));
}

Spec in_a_root_of_its_own(Spec spec) {
    const std::string mirror =
        "for entry in /*; do name=${entry#/}; "
        "if [ -L \"$entry\" ]; then ln -s \"$(readlink \"$entry\")\" \"$name\" || exit; "
        "elif [ -d \"$entry\" ]; then mkdir \"$name\" && mount --rbind \"$entry\" \"$name\" || exit; fi; "
        "done </dev/null >/dev/null";
    return wrapped_in(unshare_tool,
                      {"--mount", "--propagation", "private", "sh", "-c",
                       mirror + " && exec " + std::string(chroot_tool.path) + R"( . "$0" "$@")"},
                      std::move(spec));
}

std::optional<std::string> why_not_without_proc(const Result& result) {
    if (unshare_tool.missing()) return unshare_tool.why_missing();
    if (result.exit_code != 0 && !result.err.starts_with("fanout:")) {
        return "cannot hide /proc in a mount namespace of its own: " + result.err;
    }
    return std::nullopt;
}

void as_nobody_in(Spec& spec, const std::filesystem::path& world) {
    constexpr uid_t nobody = 65534;
    const std::filesystem::path program = std::filesystem::path(spec.program).filename();
    std::filesystem::copy_file(spec.program, world / program, std::filesystem::copy_options::overwrite_existing);
    spec.program = (std::filesystem::path(".") / program).string();
    spec.cwd = world;
    spec.environment.emplace_back("TMPDIR=.");
    spec.user = nobody;
    const auto give = [](const std::filesystem::path& path) {
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0 || (status.st_uid == 0 && lchown(path.c_str(), nobody, nobody) != 0)) {
            fail_system("cannot give " + path.string() + " to nobody");
        }
    };
    give(world);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(world)) give(entry.path());
}

Spec in_a_user_namespace(Spec spec) {
    return wrapped_in(unshare_tool, {"--user", "--map-user=65534", "--map-group=65534"}, std::move(spec));
}
}  // namespace test
