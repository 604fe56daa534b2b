#include "platform/fs.h"

#include <algorithm>
#include <vector>

#include "platform/fs_bounded.h"

namespace omrel {

const Error& errNotExist = Error::keep(Error::make("does not exist"));
const Error& errNotRegularFile = Error::keep(Error::make("not a regular file"));
const Error& errFileTooLarge = Error::keep(Error::make("is larger than 1 MiB"));

namespace {

bool isSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::windows && c == '\\');
}

// The length of the volume prefix of a Windows path: "C:" or "\\server\share"
// (either slash), 0 when there is none.
size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (p.size() >= 5 && sep(p[0]) && sep(p[1]) && !sep(p[2]) && p[2] != '.') {
    // \\server\share: the server name, one separator, then the share name.
    size_t i = 3;
    while (i < p.size() && !sep(p[i])) ++i;
    if (i < p.size() && i + 1 < p.size() && !sep(p[i + 1])) {
      size_t j = i + 1;
      while (j < p.size() && !sep(p[j])) ++j;
      return j;
    }
  }
  return 0;
}

}  // namespace

Result<std::string> readToBound(size_t size,
                                const std::function<Result<size_t>(std::span<char>)>& read) {
  std::string data;
  data.resize(size + 1);
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (data.size() > maxFileBytes) return {{}, errFileTooLarge};
      data.resize(std::min(data.size() * 2, maxFileBytes + 1));
    }
    auto [n, err] = read(std::span<char>(data.data() + got, data.size() - got));
    if (err) return {{}, err};
    if (n == 0) break;
    got += n;
  }
  data.resize(got);
  return {std::move(data), {}};
}

std::string cleanPath(std::string_view path, PathStyle style) {
  const char sep = style == PathStyle::windows ? '\\' : '/';
  std::string volume;
  if (style == PathStyle::windows) {
    const size_t n = volumeLength(path);
    volume.assign(path.substr(0, n));
    for (char& c : volume) {
      if (c == '/') c = '\\';
    }
    path.remove_prefix(n);
    // A UNC share with nothing after it is already clean.
    if (path.empty() && volume.size() > 2) return volume;
  }
  const bool rooted = !path.empty() && isSeparator(path[0], style);

  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && isSeparator(path[i], style)) ++i;
    size_t j = i;
    while (j < path.size() && !isSeparator(path[j], style)) ++j;
    const std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path may climb above its start
      }
      continue;  // ".." at the root stays at the root
    }
    parts.push_back(elem);
  }

  std::string out = volume;
  if (rooted) out += sep;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out.append(parts[k]);
  }
  if (parts.empty() && !rooted) out += '.';
  return out;
}

bool isAbsolutePath(std::string_view path, PathStyle style) {
  if (style == PathStyle::posix) return !path.empty() && path[0] == '/';
  if (path.size() >= 2 && isSeparator(path[0], style) && isSeparator(path[1], style)) return true;
  const bool drive =
      path.size() >= 3 && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':';
  return drive && isSeparator(path[2], style);
}

std::string joinPath(std::initializer_list<std::string_view> elems, PathStyle style) {
  const char sep = style == PathStyle::windows ? '\\' : '/';
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += sep;
    joined.append(e);
    any = true;
  }
  if (!any) return {};
  return cleanPath(joined, style);
}

}  // namespace omrel
