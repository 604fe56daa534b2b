// The Windows installer's check of the extension ids, a DLL custom action
// (CheckExtensionIds, immediate, before InstallValidate): reads the
// CHROME_EXTENSION_IDS and FIREFOX_EXTENSION_IDS properties, and for an id
// that is not valid shows the installer's own error message naming it (in
// the installer's dialog, or its log with /qn) and fails the installation
// before anything is installed or removed, so that a failed upgrade leaves
// the installed version as it was.
//
// Built for Windows only (cmake/packaging.cmake) into the MSI's Binary table;
// run by msiexec in its custom-action server.
// windows.h before the installer's headers, which need its types.
#include "platform/win32.h"
// msi.h and msiquery.h use its types.
#include <msi.h>
#include <msiquery.h>

#include <string>

#include "extension_ids.h"
#include "platform/wide.h"

namespace {

std::wstring property(MSIHANDLE session, const wchar_t* name) {
  DWORD size = 0;
  wchar_t empty[1] = L"";
  if (MsiGetPropertyW(session, name, empty, &size) != ERROR_MORE_DATA) return {};
  std::wstring value(size + 1, L'\0');
  size += 1;
  if (MsiGetPropertyW(session, name, value.data(), &size) != ERROR_SUCCESS) return {};
  value.resize(size);
  return value;
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall CheckExtensionIds(MSIHANDLE session) {
  const std::string fault =
      omrel::msi::firstFault(omrel::fromWide(property(session, L"CHROME_EXTENSION_IDS")),
                             omrel::fromWide(property(session, L"FIREFOX_EXTENSION_IDS")));
  if (fault.empty()) return ERROR_SUCCESS;
  const std::wstring text =
      omrel::toWide("omrel-bridge cannot be installed: " + fault +
                    ". Nothing was changed; give valid ids (comma-separated) and try again.");
  const MSIHANDLE record = MsiCreateRecord(1);
  MsiRecordSetStringW(record, 0, text.c_str());
  MsiProcessMessage(session, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), record);
  MsiCloseHandle(record);
  return ERROR_INSTALL_FAILURE;
}
