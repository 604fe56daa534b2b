// The real system of the machine the tests run on (on Windows: Wine, with
// its own registry in the test prefix).
#include "hostsystem.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/fs.h"
#include "testing/tempdir.h"

namespace omrel::setup {
namespace {

// The second write is shorter than the first, so the read-back shows the file was replaced whole,
// with no tail of "first, and longer" left.
TEST(HostSystem, WritesReplacesReadsAndRemovesFiles) {
  HostSystem& sys = hostSystem();
  TempDir dir;
  const std::string path = joinPath({dir.str(), "m.json"});
  EXPECT_EQ(sys.fileKind(path), FileKind::missing);
  EXPECT_TRUE(sys.readFile(path).err.is(errNotExist));

  ASSERT_FALSE(sys.writeFile(path, "first, and longer"));
  ASSERT_FALSE(sys.writeFile(path, "second"));
  EXPECT_EQ(sys.readFile(path).value, "second");
  EXPECT_NE(sys.fileKind(path), FileKind::missing);
  EXPECT_NE(sys.fileKind(path), FileKind::directory);

  ASSERT_FALSE(sys.removeFile(path));
  EXPECT_EQ(sys.fileKind(path), FileKind::missing);
  // A second removal must report errNotExist, not some other error.
  EXPECT_TRUE(sys.removeFile(path).is(errNotExist));
  // Writing into a folder that does not exist fails and leaves nothing.
  EXPECT_TRUE(sys.writeFile(joinPath({dir.str(), "no", "m.json"}), "x"));
  // The failed write must not create the missing folder either.
  EXPECT_EQ(sys.fileKind(joinPath({dir.str(), "no"})), FileKind::missing);
}

TEST(HostSystem, MakesAndRemovesOnlyEmptyFolders) {
  HostSystem& sys = hostSystem();
  TempDir dir;
  const std::string folder = joinPath({dir.str(), "a"});
  ASSERT_FALSE(sys.makeDirectory(folder));
  EXPECT_EQ(sys.fileKind(folder), FileKind::directory);
  // makeDirectory makes one level only, so x/y fails while x is missing.
  EXPECT_TRUE(sys.makeDirectory(joinPath({dir.str(), "x", "y"})));  // parent missing
  ASSERT_FALSE(sys.writeFile(joinPath({folder, "f"}), "x"));
  // While f is inside, removal fails and the folder stays.
  EXPECT_TRUE(sys.removeDirectory(folder));
  EXPECT_EQ(sys.fileKind(folder), FileKind::directory);
  ASSERT_FALSE(sys.removeFile(joinPath({folder, "f"})));
  EXPECT_FALSE(sys.removeDirectory(folder));
  EXPECT_EQ(sys.fileKind(folder), FileKind::missing);
}

TEST(HostSystem, KnowsItsOwnExecutable) {
  HostSystem& sys = hostSystem();
  auto self = sys.selfPath();
  ASSERT_FALSE(self.err) << self.err.text();
  EXPECT_TRUE(isAbsolutePath(sys.os(), self.value)) << self.value;
  // The running test binary must count as executable. On Windows this holds for any regular file.
  EXPECT_EQ(sys.fileKind(self.value), FileKind::executable) << self.value;
}

// Declared ahead so the test case can come first.
void registryRoundTrip(Hive hive);

TEST(HostSystem, RegistryDefaultValuesRoundTripOnWindowsAndAreAbsentElsewhere) {
  for (Hive hive : {Hive::currentUser, Hive::localMachine}) {
    // SCOPED_TRACE tags any failure with the hive it came from.
    SCOPED_TRACE(registryName(hive, "Software"));
    registryRoundTrip(hive);
  }
}

void registryRoundTrip(Hive hive) {
  HostSystem& sys = hostSystem();
  // A random suffix keeps a run from meeting keys that another run left.
  const std::string base = "Software\\omrel-test-" + std::to_string(std::random_device{}());
  const std::string key = base + "\\NativeMessagingHosts\\com.omrel.bridge";
  // Off Windows only the no-registry answers are checked: absence for every key and an error for a
  // write.
  if (sys.os() != OsKind::windows) {
    EXPECT_FALSE(sys.registryKeyExists(hive, "Software"));
    EXPECT_TRUE(sys.registryDefault(hive, key).err.is(errNotExist));
    EXPECT_TRUE(sys.setRegistryDefault(hive, key, "x"));
    return;
  }
  EXPECT_FALSE(sys.registryKeyExists(hive, base));
  EXPECT_TRUE(sys.registryDefault(hive, key).err.is(errNotExist));
  // The DWORD lookup under a missing key must give errNotExist too.
  EXPECT_TRUE(sys.registryDword(hive, base, "NativeMessagingUserLevelHosts").err.is(errNotExist));
  const std::string value = "C:\\Users\\u\\AppData\\Local\\omrel\\com.omrel.bridge.json";
  // Setting the value must also create base and NativeMessagingHosts on the way, as the next two
  // checks show.
  ASSERT_FALSE(sys.setRegistryDefault(hive, key, value));
  EXPECT_TRUE(sys.registryKeyExists(hive, base));
  EXPECT_TRUE(sys.registryKeyExists(hive, key));
  auto got = sys.registryDefault(hive, key);
  ASSERT_FALSE(got.err) << got.err.text();
  EXPECT_EQ(got.value, value);
  // A second set overwrites the value in place.
  ASSERT_FALSE(sys.setRegistryDefault(hive, key, "C:\\other.json"));
  EXPECT_EQ(sys.registryDefault(hive, key).value, "C:\\other.json");

  // deleteRegistryKey refuses a key with subkeys, so the keys are removed bottom-up (host key, its
  // parent, then base), leaving nothing behind.
  EXPECT_TRUE(sys.deleteRegistryKey(hive, base));  // still has subkeys
  ASSERT_FALSE(sys.deleteRegistryKey(hive, key));
  EXPECT_FALSE(sys.registryKeyExists(hive, key));
  EXPECT_TRUE(sys.registryDefault(hive, key).err.is(errNotExist));
  ASSERT_FALSE(sys.deleteRegistryKey(hive, base + "\\NativeMessagingHosts"));
  ASSERT_FALSE(sys.deleteRegistryKey(hive, base));
}

}  // namespace
}  // namespace omrel::setup
