// What install, uninstall and doctor need from the operating system, behind
// one interface: the environment, files and folders, and (on Windows) the
// current user's registry. hostsystem-posix.cc and hostsystem-win32.cc hold
// the real implementations; tests use fakes. The logic above it never asks
// which system it runs on except through os().
//
// Registry keys are paths under a hive (HKEY_CURRENT_USER or
// HKEY_LOCAL_MACHINE) written with backslashes ("Software\Google\Chrome").
// On POSIX systems there is no registry: every key is absent and writing one
// fails.
//
// A HostSystem is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "browsers.h"

namespace omrel::setup {

enum class FileKind {
  missing,     // nothing there (or a folder on the way is missing)
  file,        // a regular file that may not be run
  executable,  // a regular file this user may run
  directory,
  other,  // a device, socket, ... or something that cannot be examined
};

enum class Hive { currentUser, localMachine };

// "HKEY_CURRENT_USER\KEY" or "HKEY_LOCAL_MACHINE\KEY", for messages.
std::string registryName(Hive hive, const std::string& key);

class HostSystem {
 public:
  virtual ~HostSystem() = default;

  virtual OsKind os() const = 0;
  // The value of an environment variable, nullopt when it is not set.
  virtual std::optional<std::string> env(std::string_view name) const = 0;
  // The absolute path of the running executable.
  virtual Result<std::string> selfPath() = 0;
  // Root on Linux and macOS, an administrator on Windows: may write the
  // machine-wide locations.
  virtual bool privileged() = 0;

  // Symbolic links are followed.
  virtual FileKind fileKind(const std::string& path) = 0;
  // Fails with errNotExist (platform/fs.h) when there is no such file.
  virtual Result<std::string> readFile(const std::string& path) = 0;
  // Replaces the file at path with data, atomically: readers see the old
  // file or the new one, never a part. On POSIX systems the file is 0644
  // whatever the umask (a symbolic link at path is replaced, not followed).
  virtual Error writeFile(const std::string& path, std::string_view data) = 0;
  virtual Error removeFile(const std::string& path) = 0;
  // One folder, whose parent exists; 0755 on POSIX systems whatever the umask.
  virtual Error makeDirectory(const std::string& path) = 0;
  // Removes an empty folder; fails for one that is not empty.
  virtual Error removeDirectory(const std::string& path) = 0;
  // The names of the entries of a folder, in no particular order.
  virtual Result<std::vector<std::string>> listDirectory(const std::string& path) = 0;

  virtual bool registryKeyExists(Hive hive, const std::string& key) = 0;
  // The key's default value, a string; errNotExist when the key or the value
  // does not exist.
  virtual Result<std::string> registryDefault(Hive hive, const std::string& key) = 0;
  // A DWORD value of the key; errNotExist when the key or the value does not
  // exist.
  virtual Result<uint32_t> registryDword(Hive hive, const std::string& key,
                                         const std::string& name) = 0;
  // Creates the key (and the keys above it) when needed.
  virtual Error setRegistryDefault(Hive hive, const std::string& key, const std::string& value) = 0;
  // Removes a key that has no subkeys.
  virtual Error deleteRegistryKey(Hive hive, const std::string& key) = 0;
  // Removes a key only when it has neither subkeys nor values; fails
  // otherwise (for the keys above a host's key that install had to create).
  virtual Error deleteEmptyRegistryKey(Hive hive, const std::string& key) = 0;
};

// The real system this program runs on.
HostSystem& hostSystem();

// The program's arguments after its name, as UTF-8 (on Windows taken from the
// wide command line, since argv is in the ANSI code page).
std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace omrel::setup
