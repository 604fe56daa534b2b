#include "options.h"

#include <gtest/gtest.h>

namespace omrel::devkit {
namespace {

// A command with one option of each kind, writing into its fields.
struct Tool {
  std::string name = "none";
  bool quiet = false;
  int64_t count = -1;

  CommandLine command(bool arguments) {
    return {
        .intro = "Usage: tool [options]\n",
        .options =
            {
                textOption("--name", "NAME", "what to call it\n(default none)", &name),
                flagOption("--quiet", "say nothing", &quiet),
                numberOption("--count", "N", "how many", {1, 99}, [this](int64_t n) { count = n; }),
                numberOption("--at-least", "N", "no upper bound", {2}, &count).headed("More:"),
            },
        .arguments = arguments,
        .helpColumn = 18,
    };
  }
};

TEST(OptionsTest, SetsEachOptionAndKeepsTheArgumentsAfterThem) {
  struct Case {
    std::vector<std::string> args;
    bool arguments;
    std::vector<std::string> rest;
  } cases[] = {
      {{"--name", "x", "--quiet", "--count", "7"}, false, {}},
      {{"--quiet", "--name", "x", "--count", "7", "bridge", "--name", "y"},
       true,
       {"bridge", "--name", "y"}},
      {{"--name", "x", "--count", "7", "--quiet", "--", "--odd"}, true, {"--odd"}},
      {{"--name", "x", "--quiet", "--count", "7", ""}, true, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.arguments ? " with arguments" : ""));
    Tool t;
    auto [parsed, err] = parseCommandLine(t.command(c.arguments), c.args);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(t.name, "x");
    EXPECT_TRUE(t.quiet);
    EXPECT_EQ(t.count, 7);
    EXPECT_EQ(parsed.arguments, c.rest);
    EXPECT_FALSE(parsed.help || parsed.version);
  }
}

TEST(OptionsTest, HelpAndVersionEndTheReadingAtOnce) {
  for (const char* first : {"--help", "-h", "--version"}) {
    Tool t;
    auto [parsed, err] = parseCommandLine(t.command(false), {first, "--bogus", "--count"});
    ASSERT_FALSE(err) << first << ": " << err.text();
    EXPECT_EQ(parsed.help, std::string_view(first) != "--version") << first;
    EXPECT_EQ(parsed.version, std::string_view(first) == "--version") << first;
  }
}

TEST(OptionsTest, RefusesWithTheReason) {
  struct Case {
    std::vector<std::string> args;
    bool arguments;
    std::string error;
  } cases[] = {
      {{"--frobnicate"}, false, "unknown option \"--frobnicate\" (see --help)"},
      {{"bridge"}, false, "unknown option \"bridge\" (see --help)"},
      {{"--"}, false, "unknown option \"--\" (see --help)"},
      {{"-x", "bridge"}, true, "unknown option \"-x\" (see --help)"},
      {{"--quiet", "--name"}, false, "--name needs a value"},
      {{"--count", ""}, false, "--count wants a whole number from 1 to 99, not \"\""},
      {{"--count", "0"}, false, "--count wants a whole number from 1 to 99, not \"0\""},
      {{"--count", "100"}, false, "--count wants a whole number from 1 to 99, not \"100\""},
      {{"--count", "-1"}, false, "--count wants a whole number from 1 to 99, not \"-1\""},
      {{"--count", "1e1"}, false, "--count wants a whole number from 1 to 99, not \"1e1\""},
      {{"--at-least", "1"}, false, "--at-least wants a whole number of at least 2, not \"1\""},
      {{"--at-least", "9999999999999999999"},
       false,
       "--at-least wants a whole number of at least 2, not \"9999999999999999999\""},
  };
  for (const Case& c : cases) {
    Tool t;
    auto [parsed, err] = parseCommandLine(t.command(c.arguments), c.args);
    EXPECT_EQ(err.text(), c.error);
  }
  EXPECT_EQ(parseNumber("--t", "x", {1, 86400, "whole seconds"}).err.text(),
            "--t wants whole seconds from 1 to 86400, not \"x\"");
  EXPECT_EQ(parseNumber("--t", "999999999999999999", {0}).value, 999999999999999999);
}

TEST(OptionsTest, UsageListsEveryOptionWithHelpAndVersionLast) {
  Tool t;
  EXPECT_EQ(commandLineUsage(t.command(false)),
            "Usage: tool [options]\n"
            "\n"
            "Options:\n"
            "  --name NAME     what to call it\n"
            "                  (default none)\n"
            "  --quiet         say nothing\n"
            "  --count N       how many\n"
            "\n"
            "More:\n"
            "  --at-least N    no upper bound\n"
            "  --help          show this text\n"
            "  --version       show the version\n");
}

TEST(OptionsTest, ShownJsonIsCompactAndCutWhenLong) {
  EXPECT_EQ(shownJson("{ \"a\" : [1, 2] }", 20), "{\"a\":[1,2]}");
  EXPECT_EQ(shownJson("[1, 2, 3, 4]", 4), "[1,2...(9 bytes)");
  EXPECT_EQ(shownJson("not json", 5), "\"not j\"");
}

}  // namespace
}  // namespace omrel::devkit
