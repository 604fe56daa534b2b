// What the development tools' main functions share: the arguments as
// strings, --version and --help answered on standard output, and a failure
// written as one line "TOOL: text" on standard error. Called from main only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace omrel::devkit {

// The arguments after the program name.
std::vector<std::string> toolArguments(int argc, char** argv);

// Writes "tool: text" and a line feed to standard error; returns status.
int failTool(std::string_view tool, std::string_view text, int status);

// When version or help was asked for, writes "tool VERSION" or the usage to
// standard output and returns 0 (the exit status); nullopt otherwise.
std::optional<int> answerVersionOrHelp(std::string_view tool, bool version, bool help,
                                       const std::function<std::string()>& usage);

}  // namespace omrel::devkit
