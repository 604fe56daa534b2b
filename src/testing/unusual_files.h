// For tests on POSIX systems: the things a path to a settings file may name
// instead of a small regular file, each made at a given path: a named pipe
// with no writer, a symbolic link to an endless device, a sparse file of
// 1 GiB, a folder, and a file that cannot be read. Each case says what the
// reading error must mention. Used by the test that makes them; not
// thread-safe.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace omrel {

struct UnusualFile {
  std::string_view name;
  std::string_view errorMentions;  // a part of the error text; empty: any error
  // Makes it at path, whose folder exists; false when it cannot be made.
  bool (*make)(const std::string& path);
};

inline const std::vector<UnusualFile>& unusualFiles() {
  static const std::vector<UnusualFile> files = {
      {"a named pipe", "is a named pipe, not a regular file",
       [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"a link to /dev/zero", "is a device, not a regular file",
       [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()) == 0; }},
      {"a sparse file of 1 GiB", "is larger than 1 MiB",
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         if (fd < 0) return false;
         const bool ok = ::ftruncate(fd, off_t{1} << 30) == 0;
         ::close(fd);
         return ok;
       }},
      {"a folder", "is a directory, not a regular file",
       [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; }},
      // The superuser reads a file of mode 000 anyway; a process's own
      // memory, read from its start, fails for it too.
      {"an unreadable file", "",
       [](const std::string& p) {
         if (::geteuid() == 0) return ::symlink("/proc/self/mem", p.c_str()) == 0;
         const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0000);
         if (fd < 0) return false;
         ::close(fd);
         return true;
       }},
  };
  return files;
}

}  // namespace omrel
