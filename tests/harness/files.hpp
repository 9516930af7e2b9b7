// SPDX-License-Identifier: MIT
// What a case holds and looks at: descriptors of the harness's own, fresh
// directories, files and their bytes, compared byte for byte.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include <sys/types.h>

namespace test {

// A descriptor of the harness's own, closed when it goes.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A fresh directory, removed with everything in it at the end of the case.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);
mode_t permissions_of(const std::filesystem::path& path);

// A new FIFO at path that holds `contents` with no writer left, and a
// reader of it, which sees them and then the end; the reader is left
// non-blocking where asked. Contents must fit the pipe's buffer.
Descriptor fifo_holding(const std::filesystem::path& path, std::string_view contents, bool nonblocking = false);

// Makes reads and writes through fd fail with EAGAIN rather than wait, as a
// peer that never blocks has it.
void set_nonblocking(int fd);

// Whether actual holds exactly the bytes expected; when not, it tells both
// sizes, the first offset where they differ and the bytes around it.
//   EXPECT_TRUE(same_bytes(result.out, input)) << "standard output";
::testing::AssertionResult same_bytes(std::string_view actual, std::string_view expected);

// Reproducible random bytes, with zero bytes scattered through them.
std::string random_bytes(std::size_t size, unsigned seed = 1);

inline constexpr std::size_t KiB = 1024;
inline constexpr std::size_t MiB = 1024 * KiB;

}  // namespace test
