// Pretty-printed session bundles for the benchmarks: a daemon's
// "browser.session.deliver" event with windows, tabs (URLs with query strings,
// titles in several scripts with <, &, quotes and escapes), tab groups and a
// few scalars, two spaces of indentation per level, grown to about the size
// asked for. The same seed gives the same bytes on every run.
//
// The relay benchmark stamps each copy with its send time under the extra
// top-level key "sent_at", which the bridge passes on to the extension.
// Header-only; any thread (each generator is used by one thread).
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace omrel::bench {

class BundleGenerator {
 public:
  explicit BundleGenerator(size_t size) : size_(size) {}

  // Writes the message with an extra top-level member "sent_at" holding a
  // fixed-width string of 20 digits that stampBundle() overwrites.
  std::string makeStamped() {
    stamped_ = true;
    return make();
  }

  std::string make() {
    out_ = "{\n";
    member(1, "type", "\"event\"");
    member(1, "event", "\"browser.session.deliver\"");
    member(1, "id", "0");
    member(1, "handover_id", "\"ho-7f3a9c2e-5b1d-4e8f-9a60-2c4d8e1f0b37\"");
    if (stamped_) member(1, "sent_at", "\"" + std::string(20, '0') + "\"");
    indent(1);
    out_ += "\"bundle\": {\n";
    member(2, "created_at", "\"2024-05-17T09:41:27.123Z\"");
    member(2, "source", "\"desktop \\u2014 Firefox\"");
    indent(2);
    out_ += "\"windows\": [\n";
    // Room for the closing lines below.
    const size_t tail = 40;
    int window = 0;
    do {
      if (window > 0) out_ += ",\n";
      windowObject(3, window++);
    } while (out_.size() + tail < size_);
    out_ += '\n';
    indent(2);
    out_ += "]\n";
    indent(1);
    out_ += "}\n}\n";
    return out_;
  }

 private:
  void indent(int level) { out_.append(static_cast<size_t>(level) * 2, ' '); }
  void member(int level, std::string_view name, std::string_view value, bool last = false) {
    indent(level);
    out_ += '"';
    out_ += name;
    out_ += "\": ";
    out_ += value;
    out_ += last ? "\n" : ",\n";
  }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[rng_() % v.size()];
  }

  void windowObject(int level, int window) {
    indent(level);
    out_ += "{\n";
    member(level + 1, "window_id", std::to_string(1000 + window));
    member(level + 1, "focused", window == 0 ? "true" : "false");
    member(level + 1, "bounds", "{\"left\": 0, \"top\": 24, \"width\": 1440, \"height\": 876}");
    indent(level + 1);
    out_ += "\"tabs\": [\n";
    const int tabs = 1 + static_cast<int>(rng_() % 12);
    for (int t = 0; t < tabs; ++t) {
      if (t > 0) out_ += ",\n";
      tabObject(level + 2, t);
      if (out_.size() + 200 > size_) break;
    }
    out_ += '\n';
    indent(level + 1);
    out_ += "],\n";
    member(level + 1, "groups", "[{\"id\": 3, \"title\": \"R&D <draft>\", \"color\": \"blue\"}]",
           true);
    indent(level);
    out_ += "}";
  }

  void tabObject(int level, int tab) {
    static const std::vector<std::string> hosts = {
        "https://en.wikipedia.org/wiki/",        "https://www.example.com/search?q=",
        "https://news.ycombinator.com/item?id=", "https://github.com/search?type=code&q=",
        "https://www.youtube.com/watch?v=",      "https://ja.wikipedia.org/wiki/"};
    static const std::vector<std::string> paths = {
        "Caf%C3%A9_culture", "json+parser&lang=en#results", "38123456&p=2",
        "dQw4w9WgXcQ&t=42s", "%E6%9D%B1%E4%BA%AC",          "Kelvin_(unit)?action=edit&section=3"};
    static const std::vector<std::string> titles = {
        "Caf\xc3\xa9 culture \xe2\x80\x94 Wikipedia",
        "json parser <fast> & \\\"simple\\\" - Search",
        "Show HN: A tiny bridge for native messaging | Hacker News",
        "\xe6\x9d\xb1\xe4\xba\xac - "
        "\xe3\x82\xa6\xe3\x82\xa3\xe3\x82\xad\xe3\x83\x9a\xe3\x83\x87\xe3\x82\xa3\xe3\x82\xa2",
        "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, \xd0\xbc\xd0\xb8\xd1\x80! \\u2014 "
        "\xd0\x9d\xd0\xbe\xd0\xb2\xd0\xbe\xd1\x81\xd1\x82\xd0\xb8",
        "Tab\\twith\\nescapes \\ud83d\\ude00 and emoji \xf0\x9f\x8e\x89",
        "\xce\x9a\xce\xb1\xce\xbb\xce\xb7\xce\xbc\xce\xad\xcf\x81\xce\xb1 "
        "<\xce\xba\xcf\x8c\xcf\x83\xce\xbc\xce\xb5> & more"};
    indent(level);
    out_ += "{\n";
    member(level + 1, "tab_id", std::to_string(tab + 1));
    member(level + 1, "url", "\"" + pick(hosts) + pick(paths) + "\"");
    member(level + 1, "title", "\"" + pick(titles) + "\"");
    member(level + 1, "pinned", rng_() % 5 == 0 ? "true" : "false");
    member(level + 1, "group_id", rng_() % 3 == 0 ? "3" : "null");
    member(level + 1, "last_accessed", std::to_string(1715938887000 + rng_() % 100000000));
    member(level + 1, "scroll", "{\"x\": 0, \"y\": " + std::to_string(rng_() % 9000) + ".5}");
    member(level + 1, "favicon", "\"https://www.example.com/favicon.ico\"", true);
    indent(level);
    out_ += "}";
  }

  size_t size_;
  bool stamped_ = false;
  std::mt19937 rng_{20240517};
  std::string out_;
};

// Overwrites the "sent_at" placeholder of a stamped bundle with v (at most 20
// digits, zero-padded so the size never changes). Returns false when the
// message has no placeholder.
inline bool stampBundle(std::string& msg, uint64_t v) {
  static constexpr std::string_view key = "\"sent_at\": \"";
  size_t at = msg.find(key);
  if (at == std::string::npos || at + key.size() + 20 > msg.size()) return false;
  char digits[21];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(v));
  msg.replace(at + key.size(), 20, digits, 20);
  return true;
}

// Reads the value of "sent_at" from a compact or pretty message; 0 when absent.
inline uint64_t bundleStamp(std::string_view msg) {
  size_t at = msg.find("\"sent_at\":");
  if (at == std::string_view::npos) return 0;
  at += 10;
  while (at < msg.size() && (msg[at] == ' ' || msg[at] == '"')) ++at;
  uint64_t v = 0;
  while (at < msg.size() && msg[at] >= '0' && msg[at] <= '9')
    v = v * 10 + uint64_t(msg[at++] - '0');
  return v;
}

}  // namespace omrel::bench
