// The public JSONTestSuite parsing corpus, read from beside the repository.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "json/json.h"

namespace omrel::json {
namespace {

// The files whose decision the corpus leaves to the parser, and ours: a number
// is only syntax here (range matters only when it is read into a field), bytes
// that are not UTF-8 and unpaired surrogate escapes are string content (they
// become U+FFFD when read), and anything that is not UTF-8 JSON text (UTF-16,
// a byte-order mark) is refused.
const std::map<std::string, bool> implementationDefined = {
    {"i_number_double_huge_neg_exp.json", true},
    {"i_number_huge_exp.json", true},
    {"i_number_neg_int_huge_exp.json", true},
    {"i_number_pos_double_huge_exp.json", true},
    {"i_number_real_neg_overflow.json", true},
    {"i_number_real_pos_overflow.json", true},
    {"i_number_real_underflow.json", true},
    {"i_number_too_big_neg_int.json", true},
    {"i_number_too_big_pos_int.json", true},
    {"i_number_very_big_negative_int.json", true},
    {"i_object_key_lone_2nd_surrogate.json", true},
    {"i_string_1st_surrogate_but_2nd_missing.json", true},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", true},
    {"i_string_UTF-16LE_with_BOM.json", false},
    {"i_string_UTF-8_invalid_sequence.json", true},
    {"i_string_UTF8_surrogate_U+D800.json", true},
    {"i_string_incomplete_surrogate_and_escape_valid.json", true},
    {"i_string_incomplete_surrogate_pair.json", true},
    {"i_string_incomplete_surrogates_escape_valid.json", true},
    {"i_string_invalid_lonely_surrogate.json", true},
    {"i_string_invalid_surrogate.json", true},
    {"i_string_invalid_utf-8.json", true},
    {"i_string_inverted_surrogates_U+1D11E.json", true},
    {"i_string_iso_latin_1.json", true},
    {"i_string_lone_second_surrogate.json", true},
    {"i_string_lone_utf8_continuation_byte.json", true},
    {"i_string_not_in_unicode_range.json", true},
    {"i_string_overlong_sequence_2_bytes.json", true},
    {"i_string_overlong_sequence_6_bytes.json", true},
    {"i_string_overlong_sequence_6_bytes_null.json", true},
    {"i_string_truncated-utf-8.json", true},
    {"i_string_utf16BE_no_BOM.json", false},
    {"i_string_utf16LE_no_BOM.json", false},
    {"i_structure_500_nested_arrays.json", true},
    {"i_structure_UTF-8_BOM_empty_object.json", false},
};

std::string readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(JsonConformanceTest, DecidesEveryFileOfTheCorpusAsPinned) {
  const std::filesystem::path dir = OMREL_JSON_TEST_SUITE_DIR;
  // The corpus lives beside the repository, not in it; a checkout without it
  // skips this test instead of failing.
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no JSONTestSuite corpus at " << dir;
  std::set<char> kindsSeen;
  std::set<std::string> pinnedSeen;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 2 || name[1] != '_' || !name.ends_with(".json")) continue;
    const std::string text = readBytes(entry.path());
    bool want;
    switch (name[0]) {
      case 'y':
        want = true;
        break;
      case 'n':
        want = false;
        break;
      case 'i': {
        const auto it = implementationDefined.find(name);
        ASSERT_NE(it, implementationDefined.end()) << name << " has no pinned decision";
        want = it->second;
        pinnedSeen.insert(name);
        break;
      }
      default:
        continue;
    }
    kindsSeen.insert(name[0]);
    const Error err = validate(text);
    EXPECT_EQ(err.ok(), want) << name << ": " << err.text();
    if (!err.ok()) {
      EXPECT_TRUE(err.is(errSyntax)) << name << ": " << err.text();
    }

    // The writer's compacting scan decides the same, and what it writes is
    // valid and already compact.
    std::string compact;
    EXPECT_EQ(writeRaw(text, compact).ok(), want) << name;
    if (want) {
      EXPECT_TRUE(validate(compact).ok()) << name;
      std::string again;
      ASSERT_TRUE(writeRaw(compact, again).ok()) << name;
      EXPECT_EQ(again, compact) << name;
    }
    // So do the two readers: an invalid text is never read.
    if (!want) {
      EXPECT_TRUE(readFieldMap(text).err.is(errSyntax)) << name;
      const Field none[] = {json::raw("x", &compact)};
      EXPECT_TRUE(readRecord(text, none).is(errSyntax)) << name;
    }
  }
  EXPECT_EQ(kindsSeen, (std::set<char>{'i', 'n', 'y'}));
  EXPECT_EQ(pinnedSeen.size(), implementationDefined.size());
}

}  // namespace
}  // namespace omrel::json
