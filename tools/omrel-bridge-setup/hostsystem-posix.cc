/*
 * Implements HostSystem on Linux and macOS with POSIX calls, together with the process-wide
 * hostSystem() accessor and argument splitting. PosixSystem keeps no state: each method maps onto
 * one or a few system calls and turns failures into Error. pathError folds the errno values that
 * mean nothing is at a path into errNotExist, so callers test one value. writeFile, makeDirectory
 * and the mode calls after them set permissions so the umask does not decide them. The registry
 * methods report every key as absent and refuse every write.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "hostsystem.h"
#include "platform/fs.h"
#include "platform/syserror.h"

namespace omrel::setup {
namespace {

// ENOENT (the last part is missing) and ENOTDIR (a part on the way is not a folder) both mean
// nothing exists at the path. Both become errNotExist, and any other errno keeps its own system
// error.
Error pathError(int code) {
  if (code == ENOENT || code == ENOTDIR) return errNotExist;
  return systemError(code);
}

class PosixSystem final : public HostSystem {
 public:
  OsKind os() const override {
#ifdef __APPLE__
    return OsKind::mac;
#else
    return OsKind::unixLike;
#endif
  }

  // getenv needs a NUL-terminated name, hence the temporary std::string. The value is copied out
  // before returning.
  std::optional<std::string> env(std::string_view name) const override {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }

  Result<std::string> selfPath() override {
#ifdef __APPLE__
    // The first call, with a null buffer, only stores the size needed. The second fills a buffer
    // one byte larger. realpath then resolves links and relative parts into a malloc'd string,
    // which is freed after copying.
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1);
    if (_NSGetExecutablePath(buf.data(), &size) != 0) {
      return {{}, Error::make("cannot find the path of this program")};
    }
    char* real = ::realpath(buf.data(), nullptr);
    if (real == nullptr) return {{}, lastSystemError()};
    std::string path(real);
    std::free(real);
    return {std::move(path), {}};
#else
    // readlink adds no NUL and truncates without an error. A result that fills all 4096 bytes
    // cannot be told from a truncated one, so it is refused.
    std::vector<char> buf(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {{}, lastSystemError()};
    if (static_cast<size_t>(n) == buf.size())
      return {{}, Error::make("path of this program too long")};
    return {std::string(buf.data(), static_cast<size_t>(n)), {}};
#endif
  }

  // Tests the effective uid, so a setuid-root run counts as privileged.
  bool privileged() override { return ::geteuid() == 0; }

  // stat follows symbolic links, so a link to a program is executable and a dangling link is
  // missing.
  FileKind fileKind(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // Other stat failures, such as EACCES on a folder on the way, give other rather than
      // missing, so an unreadable path is not taken as free.
      return errno == ENOENT || errno == ENOTDIR ? FileKind::missing : FileKind::other;
    }
    if (S_ISDIR(st.st_mode)) return FileKind::directory;
    if (!S_ISREG(st.st_mode)) return FileKind::other;
    // access tests whether the user may run the file. A 0644 regular file gives file, and a 0755
    // one gives executable.
    return ::access(path.c_str(), X_OK) == 0 ? FileKind::executable : FileKind::file;
  }

  Result<std::string> readFile(const std::string& path) override { return omrel::readFile(path); }

  Error writeFile(const std::string& path, std::string_view data) override {
    // Write beside the target and rename over it: a browser starting at the
    // same moment reads the old manifest or the new one.
    const std::string tmp = path + ".tmp" + std::to_string(::getpid());
    ::unlink(tmp.c_str());  // left over from an interrupted run, if any
    // The pid in the temporary name keeps two processes writing the same target from sharing a
    // temporary. O_EXCL refuses any existing file or link at that name, so the data never goes
    // through a link planted there.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // A missing parent folder shows up here as ENOENT, so errNotExist is returned before anything
    // is written.
    if (fd < 0) return pathError(errno);
    // 0644 whatever the umask: a manifest others could change would let
    // them choose the program every browser starts.
    Error err;
    if (::fchmod(fd, 0644) != 0) err = lastSystemError();
    // write may take only part of the buffer. The loop advances by what was taken, retries after
    // EINTR and stops at the first other error.
    for (size_t done = 0; done < data.size() && !err;) {
      const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        err = lastSystemError();
      }
    }
    // close runs even after a failure, so the descriptor is released. Its own error is kept only
    // when nothing failed earlier.
    if (::close(fd) != 0 && !err) err = lastSystemError();
    // tmp is in the same folder as path, so rename replaces path in one step. A symbolic link at
    // path is itself replaced.
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = pathError(errno);
    // On any failure the temporary is removed, so no .tmp file stays beside the target.
    if (err) ::unlink(tmp.c_str());
    return err;
  }

  Error removeFile(const std::string& path) override {
    // unlink removes a link itself, not what it points to. A second removal gives errNotExist.
    if (::unlink(path.c_str()) != 0) return pathError(errno);
    return {};
  }

  Error makeDirectory(const std::string& path) override {
    // Creates one level only. A missing parent gives errNotExist, and an existing path gives
    // EEXIST as a system error.
    if (::mkdir(path.c_str(), 0755) != 0) return pathError(errno);
    // 0755 whatever the umask, as the files in it are 0644.
    if (::chmod(path.c_str(), 0755) != 0) return lastSystemError();
    return {};
  }

  Error removeDirectory(const std::string& path) override {
    // A folder that still has entries fails here with a system error and is kept.
    if (::rmdir(path.c_str()) != 0) return pathError(errno);
    return {};
  }

  Result<std::vector<std::string>> listDirectory(const std::string& path) override {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return {{}, pathError(errno)};
    std::vector<std::string> names;
    // Entries come in the filesystem's order, and the dot entries are dropped. An empty folder
    // gives an empty list.
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    return {std::move(names), {}};
  }

  // With no registry, lookups answer false or errNotExist, so shared code can probe without
  // checking os(), while writes fail with an error.
  bool registryKeyExists(Hive, const std::string&) override { return false; }
  Result<std::string> registryDefault(Hive, const std::string&) override {
    return {{}, errNotExist};
  }
  Result<uint32_t> registryDword(Hive, const std::string&, const std::string&) override {
    return {0, errNotExist};
  }
  Error setRegistryDefault(Hive, const std::string&, const std::string&) override {
    return Error::make("this system has no registry");
  }
  Error deleteRegistryKey(Hive, const std::string&) override {
    return Error::make("this system has no registry");
  }
  Error deleteEmptyRegistryKey(Hive, const std::string&) override {
    return Error::make("this system has no registry");
  }
};

}  // namespace

// A function-local static gives one PosixSystem per process, built on first use.
HostSystem& hostSystem() {
  static PosixSystem system;
  return system;
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  // Skips argv[0], the program name, when it is present; with argc 0 the range is empty. Example:
  // argc 3 with {prog, install, --system} gives {install, --system}.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace omrel::setup
