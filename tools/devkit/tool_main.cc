#include "tool_main.h"

#include <cstdio>

namespace omrel::devkit {

std::vector<std::string> toolArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

int failTool(std::string_view tool, std::string_view text, int status) {
  std::string line(tool);
  line.append(": ").append(text).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  return status;
}

std::optional<int> answerVersionOrHelp(std::string_view tool, bool version, bool help,
                                       const std::function<std::string()>& usage) {
  if (version) {
    const std::string line = std::string(tool) + " " OMREL_VERSION "\n";
    std::fputs(line.c_str(), stdout);
    return 0;
  }
  if (help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  return std::nullopt;
}

}  // namespace omrel::devkit
