// Reading whole files and building clean paths. readFile is the platform's
// (fs-posix.cc, fs-win32.cc); path joining and cleaning are pure functions
// (fs.cc) with a POSIX and a Windows style, so both can be tested anywhere.
// Thread-safe.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace omrel {

// A missing file, a missing folder on the path (or a file where a folder is
// expected) and an unreachable network path.
extern const Error& errNotExist;

// The whole contents of the file at path (UTF-8 on every system). Fails with
// errNotExist, or with the system's description of any other failure.
Result<std::string> readFile(const std::string& path);

enum class PathStyle { posix, windows };

#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::posix;
#endif

// The shortest path naming the same file, by lexical processing only: repeated
// separators collapsed, "." elements removed, ".." elements resolved against
// the element before them (and dropped at the root), no trailing separator
// except for a root; "." for an empty result. The Windows style accepts both
// slashes, writes backslashes and keeps a drive ("C:") or UNC
// ("\\server\share") prefix in front.
std::string cleanPath(std::string_view path, PathStyle style = kNativePathStyle);

// Whether path names a file independently of the current folder: it starts
// with "/" (POSIX), or with a drive and a separator ("C:\\", "C:/") or two
// separators (UNC) on Windows.
bool isAbsolutePath(std::string_view path, PathStyle style = kNativePathStyle);

// The non-empty elements joined with the style's separator, then cleaned;
// empty when all elements are.
std::string joinPath(std::initializer_list<std::string_view> elems,
                     PathStyle style = kNativePathStyle);

}  // namespace omrel
