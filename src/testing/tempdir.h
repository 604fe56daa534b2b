// For tests: a fresh, empty directory under the system's temporary directory,
// removed with everything in it when the object is destroyed. Owned by the
// test that creates it; not thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace omrel {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
      path_ = base / ("omrel-test-" + std::to_string(rd()) + "-" +
                      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

  // Writes data to the file at the relative path rel, creating its folders.
  void write(const std::filesystem::path& rel, std::string_view data) const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
  }

  void mkdir(const std::filesystem::path& rel) const {
    std::filesystem::create_directories(path_ / rel);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace omrel
