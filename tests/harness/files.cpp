// SPDX-License-Identifier: MIT
#include "harness/files.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness/fail_system.hpp"

namespace test {

void Descriptor::reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "program-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fail_system("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    // In one piece: the stress tests read many files of a few MiB.
    std::ostringstream contents;
    contents << in.rdbuf();
    return std::move(contents).str();
}

namespace {

// Up to `width` bytes of text from `from` on, printable ASCII as it is and
// anything else as \xHH.
std::string shown(std::string_view text, std::size_t from, std::size_t width) {
    std::string out;
    for (const char c : text.substr(std::min(from, text.size()), width)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            out += c;
        } else {
            constexpr std::string_view hex = "0123456789abcdef";
            out += {'\\', 'x', hex[byte >> 4U], hex[byte & 0xfU]};
        }
    }
    return out;
}

}  // namespace

::testing::AssertionResult same_bytes(std::string_view actual, std::string_view expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    const auto differ = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    const auto at = static_cast<std::size_t>(differ.first - actual.begin());
    constexpr std::size_t before = 8;
    constexpr std::size_t width = 24;
    const std::size_t from = at > before ? at - before : 0;
    return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                         << " were expected; first difference at offset " << at
                                         << "\n  actual   from offset " << from << ": " << shown(actual, from, width)
                                         << "\n  expected from offset " << from << ": " << shown(expected, from, width);
}

Descriptor fifo_holding(const std::filesystem::path& path, std::string_view contents, bool nonblocking) {
    if (mkfifo(path.c_str(), 0644) != 0) fail_system("mkfifo");
    Descriptor reader(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const Descriptor writer(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!reader.is_open() || !writer.is_open()) fail_system("open a FIFO");
    if (write(writer.get(), contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) {
        fail_system("fill a FIFO");
    }
    if (!nonblocking) fcntl(reader.get(), F_SETFL, 0);
    return reader;
}

void set_nonblocking(int fd) {
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) fail_system("fcntl");
}

void write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    if (chmod(path.c_str(), mode) != 0) fail_system("chmod");
}

mode_t permissions_of(const std::filesystem::path& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) fail_system("stat");
    return status.st_mode & 07777;
}

std::string random_bytes(std::size_t size, unsigned seed) {
    // Eight bytes from each draw: inputs of a few MiB are made often.
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (std::size_t at = 0; at < size; at += sizeof(std::uint64_t)) {
        const std::uint64_t draw = generator();
        std::memcpy(bytes.data() + at, &draw, std::min(sizeof draw, size - at));
    }
    for (std::size_t at = 3; at < size; at += 97) bytes[at] = '\0';
    return bytes;
}

}  // namespace test
