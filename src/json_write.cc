// Writing JSON: objects, members and compacted raw values.
#include <charconv>
#include <string>
#include <type_traits>

#include "json.h"
#include "json_scan.h"

namespace omrel::json {

namespace {

using detail::CompactSink;
using detail::Fault;
using detail::Scanner;

// writeRaw without restoring out on failure (the callers do).
Error appendRaw(std::string_view raw, std::string& out) {
  Scanner s(raw);
  CompactSink sink(out, raw.data());
  if (!s.noByteOrderMark()) return Error::wrap("raw value: ", s.error());
  s.skipSpace(sink);
  if (s.atEnd()) {
    s.fail(Fault::emptyInput);
    return Error::wrap("raw value: ", s.error());
  }
  if (!s.value(sink, maxDepth) || !s.finish(sink)) return Error::wrap("raw value: ", s.error());
  sink.finish(s.end());
  return {};
}

void writeInteger(int64_t n, std::string& out) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<size_t>(end - buf));
}

}  // namespace

Error writeRaw(std::string_view raw, std::string& out) {
  const size_t mark = out.size();
  Error err = appendRaw(raw, out);
  if (err) out.resize(mark);
  return err;
}

Error writeMembers(std::span<const std::pair<std::string_view, std::string_view>> sorted,
                   std::string& out) {
  size_t need = 2;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0 && !(sorted[i - 1].first < sorted[i].first)) return errUnsorted;
    need += sorted[i].first.size() + sorted[i].second.size() + 4;
  }
  const size_t mark = out.size();
  out.reserve(mark + need);
  out += '{';
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += ',';
    writeString(sorted[i].first, out);
    out += ':';
    if (Error err = appendRaw(sorted[i].second, out)) {
      out.resize(mark);
      return err;
    }
  }
  out += '}';
  return {};
}

Error writeObject(const Object& obj, std::string& out) {
  const size_t mark = out.size();
  out += '{';
  bool first = true;
  for (const auto& [name, value] : obj) {
    if (!first) out += ',';
    first = false;
    writeString(name, out);
    out += ':';
    Error err = std::visit(
        [&](const auto& v) -> Error {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            writeString(v, out);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            writeInteger(v, out);
          } else if constexpr (std::is_same_v<T, bool>) {
            out += v ? "true" : "false";
          } else {
            return appendRaw(v.text, out);
          }
          return {};
        },
        value);
    if (err) {
      out.resize(mark);
      return err;
    }
  }
  out += '}';
  return {};
}

}  // namespace omrel::json
