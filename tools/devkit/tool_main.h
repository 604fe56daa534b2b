// What the development tools' main functions share: the arguments as
// strings, --version and --help answered on standard output, and a failure
// written as one line "TOOL: text" on standard error. Called from main only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// A tool's main: reads the command line with parse and answers --version
// and --help with usage; otherwise runs body(options), whose result is the
// exit status. A bad command line is written as "tool: text" and exits with
// status 2.
template <class Options, class Body>
int runTool(std::string_view tool, int argc, char** argv,
            Result<Options> (*parse)(const std::vector<std::string>&), std::string (*usage)(),
            Body&& body) {
  auto [options, err] = parse(toolArguments(argc, argv));
  if (err) return failTool(tool, err.text(), 2);
  if (auto done = answerVersionOrHelp(tool, options.version, options.help, usage)) return *done;
  return body(std::move(options));
}

}  // namespace omrel::devkit
