#include "hostmanifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace omrel::setup {
namespace {

TEST(HostManifest, ChromiumManifestListsEachOriginWithItsTrailingSlash) {
  const std::vector<std::string> ids = {"kjpbaipcncmgjccndcheeghgnigjhmei",
                                        "aaaabbbbccccddddeeeeffffgggghhhh"};
  auto text = manifestText(Family::chromium, "/opt/omrel/omrel-bridge", ids);
  ASSERT_FALSE(text.err) << text.err.text();
  EXPECT_EQ(text.value,
            "{\"allowed_origins\":[\"chrome-extension://kjpbaipcncmgjccndcheeghgnigjhmei/\","
            "\"chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh/\"],"
            "\"description\":\"omrel-bridge: relays session bundles between the omrel daemon and "
            "its browser "
            "extension\",\"name\":\"com.omrel.bridge\",\"path\":\"/opt/omrel/"
            "omrel-bridge\",\"type\":\"stdio\"}\n");
}

TEST(HostManifest, FirefoxManifestListsExtensionIdsAndNoOrigins) {
  const std::vector<std::string> ids = {"sample@omrel.example"};
  auto text = manifestText(Family::firefox, "/opt/omrel/omrel-bridge", ids);
  ASSERT_FALSE(text.err) << text.err.text();
  EXPECT_NE(text.value.find("\"allowed_extensions\":[\"sample@omrel.example\"]"), std::string::npos)
      << text.value;
  EXPECT_EQ(text.value.find("allowed_origins"), std::string::npos) << text.value;
}

TEST(HostManifest, WindowsBridgePathIsEscapedAndReadsBackUnchanged) {
  const std::string path = "C:\\Program Files\\omrel \"beta\"\\omrel-bridge.exe";
  const std::vector<std::string> ids = {"kjpbaipcncmgjccndcheeghgnigjhmei"};
  auto text = manifestText(Family::chromium, path, ids);
  ASSERT_FALSE(text.err);
  EXPECT_NE(text.value.find(R"("path":"C:\\Program Files\\omrel \"beta\"\\omrel-bridge.exe")"),
            std::string::npos)
      << text.value;
  const std::string raw = R"("C:\\Program Files\\omrel \"beta\"\\omrel-bridge.exe")";
  auto back = jsonString(raw);
  ASSERT_FALSE(back.err);
  EXPECT_EQ(back.value, path);
}

TEST(HostManifest, ChromiumExtensionIds) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"kjpbaipcncmgjccndcheeghgnigjhmei", true},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true},
      {"pppppppppppppppppppppppppppppppp", true},
      {"kjpbaipcncmgjccndcheeghgnigjhme", false},    // 31 letters
      {"kjpbaipcncmgjccndcheeghgnigjhmeia", false},  // 33 letters
      {"qjpbaipcncmgjccndcheeghgnigjhmei", false},   // q is beyond p
      {"KJPBAIPCNCMGJCCNDCHEEGHGNIGJHMEI", false},   // capitals
      {"0123456789abcdef0123456789abcdef", false},   // hexadecimal, not mapped
      {"kjpbaipcncmgjccndcheeghgnigjhme/", false},
      {"../../../../../../../../etc/pass", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isChromiumExtensionId(c.id), c.valid) << c.id;
}

TEST(HostManifest, FirefoxExtensionIds) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"sample@omrel.example", true},
      {"my-addon_2@example.org", true},
      {"a@b", true},
      {"{01234567-89ab-cdef-0123-456789ABCDEF}", true},
      {"@example.org", false},     // no name
      {"sample@", false},          // no domain
      {"sample", false},           // neither form
      {"a@b@c", false},            // two at signs
      {"sample@.example", false},  // empty label
      {"sample@example..org", false},
      {"sample@example.org.", false},
      {"sam ple@example.org", false},
      {"sample@exa/mple.org", false},
      {"\"sample\"@example.org", false},
      {"{01234567-89ab-cdef-0123-456789abcdeg}", false},  // g is not hexadecimal
      {"{01234567-89ab-cdef-0123456789abcdef0}", false},  // dash misplaced
      {"01234567-89ab-cdef-0123-456789abcdef", false},    // no braces
      {std::string(250, 'a') + "@b.org", false},          // longer than 255
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isFirefoxExtensionId(c.id), c.valid) << c.id;
}

TEST(HostManifest, StringArraysAreReadLikeAnyJsonReaderReadsThem) {
  struct Case {
    std::string raw;
    bool ok;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"[]", true, {}},
      {" [ \"a\" , \"b\" ] ", true, {"a", "b"}},
      {R"(["a\"],[\"b", "\u0063"])", true, {"a\"],[\"b", "c"}},
      {R"(["a\\"])", true, {"a\\"}},
      {R"(["a", 1])", false, {}},
      {R"(["a", ["b"]])", false, {}},
      {R"("chrome-extension://x/")", false, {}},
      {"{}", false, {}},
      {"[\"a\",]", false, {}},  // not JSON
      {"[\"a\"", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    auto got = jsonStringArray(c.raw);
    EXPECT_EQ(!got.err, c.ok) << c.raw << ": " << got.err.text();
    if (c.ok) {
      EXPECT_EQ(got.value, c.items) << c.raw;
    }
  }
}

TEST(HostManifest, JsonStringRefusesOtherValues) {
  for (const char* raw :
       {"1", "null", "[\"a\"]", "{\"s\":\"a\"}", "true", "", "\"a\",\"s\":\"b\""}) {
    EXPECT_TRUE(jsonString(raw).err) << raw;
  }
}

}  // namespace
}  // namespace omrel::setup
