// Reading whole files and building clean paths. readFile is the platform's
// (fs-posix.cc, fs-win32.cc); path joining and cleaning are pure functions
// (fs.cc) with a POSIX and a Windows style, so both can be tested anywhere.
// Thread-safe.
//
// readFile reads only regular files of at most maxFileBytes: every file the
// bridge and its tools read is a small settings or manifest file, and a path
// that names a named pipe, a device or a huge file must not make a reader
// hang at start or fill its memory.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace omrel {

// A missing file, a missing folder on the path (or a file where a folder is
// expected) and an unreachable network path.
extern const Error& errNotExist;
// The path names something other than a regular file: a folder, a named
// pipe, a device or a socket ("not a regular file", after what it is:
// "is a directory, not a regular file").
extern const Error& errNotRegularFile;
// The file holds more than maxFileBytes ("is larger than 1 MiB").
extern const Error& errFileTooLarge;

// The most readFile reads.
inline constexpr size_t maxFileBytes = 1 << 20;

// The whole contents of the regular file at path (UTF-8 on every system),
// opened so that opening cannot block. Fails with errNotExist,
// errNotRegularFile, errFileTooLarge (without allocating more than the
// bound), or with the system's description of any other failure.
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
