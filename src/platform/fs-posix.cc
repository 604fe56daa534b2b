#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/syserror.h"

namespace omrel {
namespace {

Error fileError(int code) {
  // ENOTDIR: a file stands where a folder on the path should be, so the file
  // asked for cannot exist either.
  if (code == ENOENT || code == ENOTDIR) return errNotExist;
  return systemError(code);
}

// Nil for a regular file; otherwise what the file is instead.
Error notRegular(mode_t mode) {
  if (S_ISREG(mode)) return {};
  const char* what = S_ISDIR(mode)                    ? "is a directory, "
                     : S_ISFIFO(mode)                 ? "is a named pipe, "
                     : S_ISCHR(mode) || S_ISBLK(mode) ? "is a device, "
                     : S_ISSOCK(mode)                 ? "is a socket, "
                                                      : "";
  return Error::wrap(what, errNotRegularFile);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string> readFile(const std::string& path) {
  // O_NONBLOCK: opening a named pipe or a terminal line does not wait for
  // the other side; whatever was opened is looked at before it is read.
  int opened;
  do {
    opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) return {{}, fileError(errno)};
  const Fd fd(opened);

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {{}, fileError(errno)};
  if (Error err = notRegular(st.st_mode)) return {{}, err};
  if (st.st_size > static_cast<off_t>(maxFileBytes)) return {{}, errFileTooLarge};

  // The size may have changed since: read up to one byte past the bound to
  // tell a file that grew above it.
  std::string data;
  data.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (data.size() > maxFileBytes) return {{}, errFileTooLarge};
      data.resize(std::min(data.size() * 2, maxFileBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return {{}, fileError(errno)};
    }
  }
  data.resize(got);
  return {std::move(data), {}};
}

}  // namespace omrel
