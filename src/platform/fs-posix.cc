#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fd-posix.h"
#include "platform/fs_bounded.h"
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

}  // namespace

Result<std::string> readFile(const std::string& path) {
  // O_NONBLOCK: opening a named pipe or a terminal line does not wait for
  // the other side; whatever was opened is looked at before it is read.
  int opened;
  do {
    opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) return {{}, fileError(errno)};
  const ScopedFd fd(opened);

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {{}, fileError(errno)};
  if (Error err = notRegular(st.st_mode)) return {{}, err};
  if (st.st_size > static_cast<off_t>(maxFileBytes)) return {{}, errFileTooLarge};

  return readToBound(static_cast<size_t>(st.st_size), [&](std::span<char> buf) -> Result<size_t> {
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n >= 0) return {static_cast<size_t>(n), {}};
      if (errno != EINTR) return {0, fileError(errno)};
    }
  });
}

}  // namespace omrel
