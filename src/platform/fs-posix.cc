#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

Result<std::string> readFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {{}, fileError(errno)};

  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int code = errno;
      ::close(fd);
      return {{}, fileError(code)};
    }
  }
  ::close(fd);
  return {std::move(data), {}};
}

}  // namespace omrel
