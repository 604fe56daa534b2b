#include "output.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace omrel::devkit {

void printLine(std::string_view line) {
  static std::mutex mu;
  std::string out(line);
  out += '\n';
  std::lock_guard lock(mu);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace omrel::devkit
