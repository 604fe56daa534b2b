// What the development tools' main functions share: the arguments as
// strings, --version and --help answered on standard output, and a failure
// written as one line "TOOL: text" on standard error. Called from main only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace omrel::devkit {

// The arguments after the program name.
std::vector<std::string> toolArguments(int argc, char** argv);

// Writes "tool: text" and a line feed to standard error; returns status.
int failTool(std::string_view tool, std::string_view text, int status);

// When version or help was asked for, writes "tool VERSION" or the usage to
// standard output and returns 0 (the exit status); nullopt otherwise.
std::optional<int> answerVersionOrHelp(std::string_view tool, bool version, bool help,
                                       const std::function<std::string()>& usage);

// The start of a tool's main: reads the command line with parse and answers
// --version and --help with usage. Either the exit status when the tool is
// done already (2 after a bad command line, written as "tool: text"; 0
// after an answer) or the options to run with.
template <class Options>
std::variant<int, Options> startTool(std::string_view tool, int argc, char** argv,
                                     Result<Options> (*parse)(const std::vector<std::string>&),
                                     std::string (*usage)()) {
  auto [options, err] = parse(toolArguments(argc, argv));
  if (err) return failTool(tool, err.text(), 2);
  if (auto done = answerVersionOrHelp(tool, options.version, options.help, usage)) return *done;
  return std::move(options);
}

}  // namespace omrel::devkit
