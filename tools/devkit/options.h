// The development tools' command lines: each tool declares its options as a
// table (name, value name, help text and what to do with the value), and
// parseCommandLine reads the arguments against it while commandLineUsage
// writes the --help text from it. --help (or -h) and --version are every
// tool's own and end the reading at once.
//
// Options are "--name VALUE" or, for a flag, "--name". A command that takes
// arguments of its own (CommandLine::arguments) finds them after the
// options: from the first argument that does not start with "-", or after
// "--"; for any other command such an argument is an unknown option.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace omrel::devkit {

struct Option {
  std::string_view name;       // "--listen"
  std::string_view valueName;  // "ADDR" in the usage; empty for a flag
  // The help text; a line feed continues it on the next line, under the
  // first.
  std::string_view help;
  // Takes the value (empty for a flag); an error refuses the command line.
  std::function<Error(const std::string& value)> set;
  // When set, the usage starts a group here: a blank line and this heading
  // ("Fault modes:") before the option.
  std::string_view heading = {};

  // This option with a heading before it.
  Option headed(std::string_view h) && {
    heading = h;
    return std::move(*this);
  }
};

// A flag that sets *into to value.
Option flagOption(std::string_view name, std::string_view help, bool* into, bool value = true);
// A value taken as it is.
Option textOption(std::string_view name, std::string_view valueName, std::string_view help,
                  std::string* into);

// The whole numbers a number option takes: decimal digits only, at most 18,
// from min up to max. what names them in the error
// ("--count wants a whole number of at least 0, not \"x\"", "--timeout wants
// whole seconds from 1 to 86400, not \"x\"").
struct NumberRange {
  int64_t min = 0;
  std::optional<int64_t> max = {};
  std::string_view what = "a whole number";
};
Result<int64_t> parseNumber(std::string_view option, std::string_view text,
                            const NumberRange& range);
Option numberOption(std::string_view name, std::string_view valueName, std::string_view help,
                    NumberRange range, std::function<void(int64_t)> set);
Option numberOption(std::string_view name, std::string_view valueName, std::string_view help,
                    NumberRange range, int64_t* into);

struct CommandLine {
  // The usage text up to its options: the synopsis line and what the tool
  // does, ending with a line feed.
  std::string_view intro;
  std::vector<Option> options;
  bool arguments = false;  // arguments of its own follow the options
  size_t helpColumn = 22;  // where the help texts start in the usage
};

struct ParsedCommandLine {
  bool help = false;     // --help or -h: show commandLineUsage
  bool version = false;  // --version: show the tool's version
  std::vector<std::string> arguments;
};

// Reads args (without the program name), calling each option's set in
// order. Fails with "unknown option \"--x\" (see --help)", "--x needs a
// value" or the error of set.
Result<ParsedCommandLine> parseCommandLine(const CommandLine& command,
                                           const std::vector<std::string>& args);

// Reads args against the command line commandLine(o) makes over a tool's
// options record o (whose options write into it, and which has help and
// version), and sets o.help and o.version. The arguments of its own, if any,
// come back.
template <class Options>
Result<std::vector<std::string>> parseInto(Options& o, CommandLine (*commandLine)(Options&),
                                           const std::vector<std::string>& args) {
  auto [parsed, err] = parseCommandLine(commandLine(o), args);
  if (err) return {{}, err};
  o.help = parsed.help;
  o.version = parsed.version;
  return {std::move(parsed.arguments), {}};
}

// The --help text of the command line commandLine(o) makes over a tool's
// options record.
template <class Options>
std::string usageOf(CommandLine (*commandLine)(Options&)) {
  Options o;
  return commandLineUsage(commandLine(o));
}

// The --help text: the intro, a blank line, "Options:" and one entry per
// option, --help and --version last.
std::string commandLineUsage(const CommandLine& command);

// A JSON value for a line of output: compact, or cut to maxBytes followed by
// "...(N bytes)" when longer; text that is not JSON is shown quoted, cut to
// maxBytes.
std::string shownJson(std::string_view raw, size_t maxBytes);

}  // namespace omrel::devkit
