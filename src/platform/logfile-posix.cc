#include "platform/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/syserror.h"

namespace omrel {
namespace {

Result<int> openAppend(const std::string& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) return {fd, {}};
    if (errno != EINTR) return {-1, lastSystemError()};
  }
}

}  // namespace

Error appendToLogFile(const std::string& path, std::string_view text, uint64_t capBytes) {
  auto [fd, err] = openAppend(path);
  if (err) return err;
  struct stat st {};
  if (!text.empty() && ::fstat(fd, &st) == 0 && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) + text.size() > capBytes) {
    ::close(fd);
    // Another process may have rotated it a moment ago: then this renames
    // its fresh file, which costs that process's last lines, never a write.
    // When it cannot be renamed, the line still goes into it.
    const std::string older = path + ".1";
    (void)std::rename(path.c_str(), older.c_str());
    auto reopened = openAppend(path);
    if (reopened.err) return reopened.err;
    fd = reopened.value;
  }
  Error result;
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = lastSystemError();
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return result;
}

int64_t currentProcessId() { return static_cast<int64_t>(::getpid()); }

}  // namespace omrel
