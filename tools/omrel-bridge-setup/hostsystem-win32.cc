/*
 * Implements HostSystem on Windows with wide-character Win32 calls, converting each UTF-8 path,
 * name and value with toWide and fromWide at the boundary. Win32System keeps no state. fileError
 * and registryError turn the two not-found codes into errNotExist and keep every other code as a
 * system error. rootOf and viewOf pick the hive's root key and, for the machine-wide hive, the
 * 64-bit view; every registry method uses both, so reads, writes and deletions reach the same
 * keys. writeFile writes a temporary beside the target and moves it over the target.
 * commandLineArguments rebuilds the arguments from the wide command line instead of argv.
 */
#include "hostsystem.h"

#include <algorithm>
#include <vector>

#include "platform/fs.h"
#include "platform/syserror.h"
#include "platform/wide.h"
#include "platform/win32.h"

// After windows.h (platform/win32.h), which these need.
// clang-format off
#include <shellapi.h>
#include <shlobj.h>
// clang-format on

// Per-user registry access uses the default view: HKEY_CURRENT_USER\Software
// is shared between the 32-bit and the 64-bit views (it is not redirected),
// so the browsers read exactly what is written whatever their bitness and
// this program's. Machine-wide keys name the 64-bit view (viewOf).

namespace omrel::setup {
namespace {

// Only the two not-found codes become errNotExist. Others, such as access denied or a file in use,
// keep their system code.
Error fileError(DWORD code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return errNotExist;
  return systemError(static_cast<long>(code));
}

// Registry calls return their status instead of setting the last error, hence this LSTATUS form of
// the same mapping.
Error registryError(LSTATUS code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return errNotExist;
  return systemError(static_cast<long>(code));
}

// Any hive other than currentUser maps to HKEY_LOCAL_MACHINE.
HKEY rootOf(Hive hive) {
  return hive == Hive::currentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

// HKEY_LOCAL_MACHINE\Software is split into a 32-bit and a 64-bit view; the
// machine-wide keys go to the 64-bit one, which 64-bit browsers read (Chrome
// reads both views).
REGSAM viewOf(Hive hive) { return hive == Hive::localMachine ? KEY_WOW64_64KEY : 0; }

class Win32System final : public HostSystem {
 public:
  OsKind os() const override { return OsKind::windows; }

  std::optional<std::string> env(std::string_view name) const override {
    const std::wstring wname = toWide(name);
    // With no buffer the call returns the size needed, terminating NUL included. A 0 with
    // ERROR_ENVVAR_NOT_FOUND means unset; a 0 for any other reason yields an empty string rather
    // than nullopt.
    const DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (size == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    std::wstring value(size, L'\0');
    // On success the second call returns the length without the NUL, which is below size. Example:
    // a 5-character value gives size 6 and got 5, and 5 characters are kept. A got of size or more
    // empties the string.
    const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
    value.resize(got < size ? got : 0);
    return fromWide(value);
  }

  Result<std::string> selfPath() override {
    // GetModuleFileNameW truncates to the buffer and then returns the buffer's full size. A result
    // equal to the size therefore means retry with twice the room: 260, 520, 1040 characters, and
    // so on.
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return {{}, lastSystemError()};
      if (n < buf.size()) {
        buf.resize(n);
        return {fromWide(buf), {}};
      }
      buf.resize(buf.size() * 2);
    }
  }

  // True when the process holds administrator rights.
  bool privileged() override { return IsUserAnAdmin() != FALSE; }

  FileKind fileKind(const std::string& path) override {
    const DWORD attrs = GetFileAttributesW(toWide(path).c_str());
    // Any failure other than the two not-found codes, such as access denied, gives other.
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      const DWORD code = GetLastError();
      return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? FileKind::missing
                                                                          : FileKind::other;
    }
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return FileKind::directory;
    if (attrs & FILE_ATTRIBUTE_DEVICE) return FileKind::other;
    // The browsers start the host through the command interpreter, which
    // runs any program or script file.
    return FileKind::executable;
  }

  Result<std::string> readFile(const std::string& path) override { return omrel::readFile(path); }

  Error writeFile(const std::string& path, std::string_view data) override {
    const std::wstring target = toWide(path);
    // The pid in the name keeps two processes writing the same target from sharing a temporary.
    // CREATE_ALWAYS truncates a leftover file of that name, and share mode 0 keeps others out
    // while it is written.
    const std::wstring tmp = target + L".tmp" + std::to_wstring(GetCurrentProcessId());
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // A missing folder on the way gives ERROR_PATH_NOT_FOUND, and so errNotExist.
    if (h == INVALID_HANDLE_VALUE) return fileError(GetLastError());
    Error err;
    for (size_t done = 0; done < data.size() && !err;) {
      DWORD wrote = 0;
      // Chunks of at most 1 MiB keep each count within a DWORD; a 3 MiB text would take three
      // calls. done advances by what was actually written.
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 20));
      if (!WriteFile(h, data.data() + done, chunk, &wrote, nullptr)) {
        err = lastSystemError();
      } else {
        done += wrote;
      }
    }
    // The handle is closed even after a write error. Its own failure counts only when nothing
    // failed before.
    if (!CloseHandle(h) && !err) err = lastSystemError();
    // REPLACE_EXISTING lets the temporary take the target's place in one call. WRITE_THROUGH makes
    // the call return only once the move is flushed to disk.
    if (!err && !MoveFileExW(tmp.c_str(), target.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      err = fileError(GetLastError());
    }
    // On any failure the temporary is deleted, so nothing stays beside the target.
    if (err) DeleteFileW(tmp.c_str());
    return err;
  }

  Error removeFile(const std::string& path) override {
    if (!DeleteFileW(toWide(path).c_str())) return fileError(GetLastError());
    return {};
  }

  Error makeDirectory(const std::string& path) override {
    // Creates one level only. A missing parent gives errNotExist, and an existing folder gives a
    // system error.
    if (!CreateDirectoryW(toWide(path).c_str(), nullptr)) return fileError(GetLastError());
    return {};
  }

  Error removeDirectory(const std::string& path) override {
    if (!RemoveDirectoryW(toWide(path).c_str())) return fileError(GetLastError());
    return {};
  }

  Result<std::vector<std::string>> listDirectory(const std::string& path) override {
    WIN32_FIND_DATAW data;
    // FindFirstFileW takes a pattern, so a backslash and * are appended. It also yields the first
    // entry, hence the do-while. Dot entries are dropped, and the loop ends when FindNextFileW
    // fails.
    HANDLE h = FindFirstFileW(toWide(path + "\\*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return {{}, fileError(GetLastError())};
    std::vector<std::string> names;
    do {
      const std::string name = fromWide(data.cFileName);
      if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileW(h, &data));
    FindClose(h);
    return {std::move(names), {}};
  }

  // Any failure to open, access denied included, counts as absent.
  bool registryKeyExists(Hive hive, const std::string& key) override {
    HKEY h = nullptr;
    if (RegOpenKeyExW(rootOf(hive), toWide(key).c_str(), 0, KEY_READ | viewOf(hive), &h) !=
        ERROR_SUCCESS) {
      return false;
    }
    RegCloseKey(h);
    return true;
  }

  Result<std::string> registryDefault(Hive hive, const std::string& key) override {
    const std::wstring wkey = toWide(key);
    // RRF_RT_REG_SZ accepts only string values. RRF_SUBKEY_WOW6464KEY is the RegGetValueW form of
    // viewOf's 64-bit view for the machine-wide hive.
    const DWORD flags = RRF_RT_REG_SZ | (hive == Hive::localMachine ? RRF_SUBKEY_WOW6464KEY : 0);
    DWORD bytes = 0;
    // The first call stores the size in bytes, NUL included. One more wchar_t is then allowed: a
    // 10-character value (22 bytes) gets 12 slots, or 24 bytes.
    LSTATUS rc = RegGetValueW(rootOf(hive), wkey.c_str(), nullptr, flags, nullptr, nullptr, &bytes);
    if (rc != ERROR_SUCCESS) return {{}, registryError(rc)};
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    rc = RegGetValueW(rootOf(hive), wkey.c_str(), nullptr, flags, nullptr, value.data(), &bytes);
    if (rc != ERROR_SUCCESS) return {{}, registryError(rc)};
    // bytes now holds what was written. Trailing NULs are stripped, so only the text remains.
    value.resize(bytes / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    return {fromWide(value), {}};
  }

  Result<uint32_t> registryDword(Hive hive, const std::string& key,
                                 const std::string& name) override {
    const DWORD flags = RRF_RT_REG_DWORD | (hive == Hive::localMachine ? RRF_SUBKEY_WOW6464KEY : 0);
    // RRF_RT_REG_DWORD rejects values of any other type. bytes starts as the buffer's size, 4.
    DWORD value = 0, bytes = sizeof(value);
    const LSTATUS rc = RegGetValueW(rootOf(hive), toWide(key).c_str(), toWide(name).c_str(), flags,
                                    nullptr, &value, &bytes);
    if (rc != ERROR_SUCCESS) return {0, registryError(rc)};
    return {static_cast<uint32_t>(value), {}};
  }

  // RegCreateKeyExW opens the key when it already exists, so repeating this only overwrites the
  // default value.
  Error setRegistryDefault(Hive hive, const std::string& key, const std::string& value) override {
    HKEY h = nullptr;
    LSTATUS rc =
        RegCreateKeyExW(rootOf(hive), toWide(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE | viewOf(hive), nullptr, &h, nullptr);
    if (rc != ERROR_SUCCESS) return registryError(rc);
    const std::wstring wvalue = toWide(value);
    // A null value name addresses the key's default value. The byte count includes the terminating
    // NUL: a 4-character value gives (4 + 1) * 2 = 10 bytes.
    rc = RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(wvalue.c_str()),
                        static_cast<DWORD>((wvalue.size() + 1) * sizeof(wchar_t)));
    // The key is closed before the status is checked, so it is released on both paths.
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS) return registryError(rc);
    return {};
  }

  Error deleteRegistryKey(Hive hive, const std::string& key) override {
    // RegDeleteKeyExW takes the view, so a machine-wide key is deleted from the same 64-bit view
    // it was written in. It fails for a key that has subkeys.
    const LSTATUS rc = RegDeleteKeyExW(rootOf(hive), toWide(key).c_str(), viewOf(hive), 0);
    if (rc != ERROR_SUCCESS) return registryError(rc);
    return {};
  }

  Error deleteEmptyRegistryKey(Hive hive, const std::string& key) override {
    HKEY h = nullptr;
    LSTATUS rc = RegOpenKeyExW(rootOf(hive), toWide(key).c_str(), 0, KEY_READ | viewOf(hive), &h);
    if (rc != ERROR_SUCCESS) return registryError(rc);
    // Emptiness is decided by the counts of subkeys and values; a default value that is set counts
    // among the values.
    DWORD subkeys = 0, values = 0;
    rc = RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                          nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS) return registryError(rc);
    if (subkeys != 0 || values != 0) return Error::make("the key is not empty");
    return deleteRegistryKey(hive, key);
  }
};

}  // namespace

HostSystem& hostSystem() {
  // One Win32System per process, created on first use.
  static Win32System system;
  return system;
}

// argv is ignored. The wide command line is split by CommandLineToArgvW, element 0 (the program)
// is skipped, and each argument is converted to UTF-8. When splitting fails, the list is empty.
std::vector<std::string> commandLineArguments(int, char**) {
  std::vector<std::string> args;
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return args;
  for (int i = 1; i < n; ++i) args.push_back(fromWide(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace omrel::setup
