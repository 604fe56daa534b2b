#include "options.h"

#include <algorithm>
#include <utility>

#include "base/quote.h"
#include "json/json.h"

namespace omrel::devkit {

Option flagOption(std::string_view name, std::string_view help, bool* into, bool value) {
  return {name, {}, help, [into, value](const std::string&) {
            *into = value;
            return Error();
          }};
}

Option textOption(std::string_view name, std::string_view valueName, std::string_view help,
                  std::string* into) {
  return {name, valueName, help, [into](const std::string& v) {
            *into = v;
            return Error();
          }};
}

Result<int64_t> parseNumber(std::string_view option, std::string_view text,
                            const NumberRange& range) {
  int64_t v = 0;
  bool ok = !text.empty() && text.size() <= 18;
  for (char c : text) {
    if (c < '0' || c > '9') ok = false;
    if (ok) v = v * 10 + (c - '0');
  }
  if (ok && v >= range.min && (!range.max || v <= *range.max)) return {v, {}};
  std::string why(option);
  why += " wants ";
  why += range.what;
  if (range.max) {
    why += " from " + std::to_string(range.min) + " to " + std::to_string(*range.max);
  } else {
    why += " of at least " + std::to_string(range.min);
  }
  why += ", not " + quote(text);
  return {0, Error::make(why)};
}

Option numberOption(std::string_view name, std::string_view valueName, std::string_view help,
                    NumberRange range, std::function<void(int64_t)> set) {
  return {name, valueName, help, [name, range, set = std::move(set)](const std::string& v) {
            auto [n, err] = parseNumber(name, v, range);
            if (!err) set(n);
            return err;
          }};
}

Option numberOption(std::string_view name, std::string_view valueName, std::string_view help,
                    NumberRange range, int64_t* into) {
  return numberOption(name, valueName, help, range, [into](int64_t n) { *into = n; });
}

Result<ParsedCommandLine> parseCommandLine(const CommandLine& command,
                                           const std::vector<std::string>& args) {
  ParsedCommandLine parsed;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (command.arguments && (a.empty() || a[0] != '-')) break;
    if (command.arguments && a == "--") {
      ++i;
      break;
    }
    if (a == "--help" || a == "-h") {
      parsed.help = true;
      return {std::move(parsed), {}};
    }
    if (a == "--version") {
      parsed.version = true;
      return {std::move(parsed), {}};
    }
    const Option* option = nullptr;
    for (const Option& o : command.options) {
      if (o.name == a) option = &o;
    }
    if (!option) return {{}, Error::make("unknown option " + quote(a) + " (see --help)")};
    std::string value;
    if (!option->valueName.empty()) {
      if (i + 1 >= args.size()) return {{}, Error::make(a + " needs a value")};
      value = args[++i];
    }
    if (Error err = option->set(value)) return {{}, err};
  }
  parsed.arguments.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {std::move(parsed), {}};
}

std::string commandLineUsage(const CommandLine& command) {
  std::string out(command.intro);
  out += "\nOptions:\n";
  auto entry = [&](std::string_view name, std::string_view valueName, std::string_view help) {
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict, falsely)
    // about a chain of operator+ here.
    std::string left = "  ";
    left += name;
    if (!valueName.empty()) {
      left += ' ';
      left += valueName;
    }
    left.resize(std::max(left.size() + 2, command.helpColumn), ' ');
    out += left;
    for (size_t start = 0;;) {
      const size_t end = help.find('\n', start);
      out.append(help.substr(start, end - start));
      out += '\n';
      if (end == std::string_view::npos) break;
      out.append(command.helpColumn, ' ');
      start = end + 1;
    }
  };
  for (const Option& o : command.options) {
    if (!o.heading.empty()) out.append("\n").append(o.heading).append("\n");
    entry(o.name, o.valueName, o.help);
  }
  entry("--help", {}, "show this text");
  entry("--version", {}, "show the version");
  return out;
}

std::string shownJson(std::string_view raw, size_t maxBytes) {
  std::string compact;
  if (json::writeRaw(raw, compact)) return quote(raw.substr(0, maxBytes));
  if (compact.size() <= maxBytes) return compact;
  return compact.substr(0, maxBytes) + "...(" + std::to_string(compact.size()) + " bytes)";
}

}  // namespace omrel::devkit
