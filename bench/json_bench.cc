// Benchmarks of the JSON work on the road of a session bundle: the reader task
// parses every daemon message into the wire record, keeps a delivery event as
// a field map, and the relay loop writes it again as the "deliver" message.
//
//   build/release/bench/omrel_json_bench
//
// Messages are pretty-printed session bundles of about 1 KiB, 64 KiB and
// 1 MiB; rates are bytes of the daemon's message per second (MB/s, 10^6).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.h"

namespace omrel::json {
namespace {

// Writes a pretty-printed daemon event holding a session bundle: windows with
// tabs (URLs with query strings and fragments, titles in several scripts,
// with <, &, quotes and escapes), tab groups and a few scalars, two spaces of
// indentation per level, until the message reaches about size bytes.
class BundleGenerator {
 public:
  explicit BundleGenerator(size_t size) : size_(size) {}

  std::string make() {
    out_ = "{\n";
    member(1, "type", "\"event\"");
    member(1, "event", "\"browser.session.deliver\"");
    member(1, "id", "0");
    member(1, "handover_id", "\"ho-7f3a9c2e-5b1d-4e8f-9a60-2c4d8e1f0b37\"");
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
        "https://en.wikipedia.org/wiki/", "https://www.example.com/search?q=",
        "https://news.ycombinator.com/item?id=", "https://github.com/search?type=code&q=",
        "https://www.youtube.com/watch?v=", "https://ja.wikipedia.org/wiki/"};
    static const std::vector<std::string> paths = {
        "Caf%C3%A9_culture",  "json+parser&lang=en#results", "38123456&p=2",
        "dQw4w9WgXcQ&t=42s",  "%E6%9D%B1%E4%BA%AC",           "Kelvin_(unit)?action=edit&section=3"};
    static const std::vector<std::string> titles = {
        "Caf\xc3\xa9 culture \xe2\x80\x94 Wikipedia",
        "json parser <fast> & \\\"simple\\\" - Search",
        "Show HN: A tiny bridge for native messaging | Hacker News",
        "\xe6\x9d\xb1\xe4\xba\xac - \xe3\x82\xa6\xe3\x82\xa3\xe3\x82\xad\xe3\x83\x9a\xe3\x83\x87\xe3\x82\xa3\xe3\x82\xa2",
        "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, \xd0\xbc\xd0\xb8\xd1\x80! \\u2014 \xd0\x9d\xd0\xbe\xd0\xb2\xd0\xbe\xd1\x81\xd1\x82\xd0\xb8",
        "Tab\\twith\\nescapes \\ud83d\\ude00 and emoji \xf0\x9f\x8e\x89",
        "\xce\x9a\xce\xb1\xce\xbb\xce\xb7\xce\xbc\xce\xad\xcf\x81\xce\xb1 <\xce\xba\xcf\x8c\xcf\x83\xce\xbc\xce\xb5> & more"};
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
  std::mt19937 rng_{20240517};
  std::string out_;
};

const std::string& bundle(size_t size) {
  static std::vector<std::pair<size_t, std::string>> made;
  for (const auto& [s, text] : made) {
    if (s == size) return text;
  }
  std::string text = BundleGenerator(size).make();
  if (!validate(text).ok()) {
    std::fprintf(stderr, "generated bundle is not valid JSON\n");
    std::abort();
  }
  made.emplace_back(size, std::move(text));
  return made.back().second;
}

void rate(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes"] = static_cast<double>(bytes);
}

// Copies of a message to hand to readFieldMap, which takes ownership. They
// are made, and the maps made from them destroyed, outside the timed region:
// copying and freeing the message (for a large one, an mmap and a munmap with
// their page faults) is the business of whoever received it, not of the JSON
// code. About 8 MiB of copies, so that they stay in the last-level cache like
// a message the reader task has just received.
class MessagePool {
 public:
  explicit MessagePool(const std::string& message) : message_(message) {
    pool_.resize(std::max<size_t>(4, (8u << 20) / (message.size() + 1)));
    spent_.reserve(pool_.size());
    refill();
  }
  // A fresh copy of the message; refills the pool with the clock stopped
  // when it has run out.
  std::string take(benchmark::State& state) {
    if (next_ == pool_.size()) {
      state.PauseTiming();
      refill();
      state.ResumeTiming();
    }
    return std::move(pool_[next_++]);
  }
  // Keeps a map until the next refill.
  void spend(FieldMap m) { spent_.push_back(std::move(m)); }

 private:
  void refill() {
    spent_.clear();
    for (auto& s : pool_) s = message_;
    next_ = 0;
  }

  const std::string& message_;
  std::vector<std::string> pool_;
  std::vector<FieldMap> spent_;
  size_t next_ = 0;
};

// The fields of the wire record (id, type, event, result, error).
struct WireRecord {
  int64_t id = 0;
  std::string type, event, result, code, message;
  bool hasError = false;
  const Field errorFields[2] = {text("code", &code), text("message", &message)};
  const Field fields[5] = {integer("id", &id), text("type", &type), text("event", &event),
                           raw("result", &result), object("error", &hasError, errorFields)};
};

// What the relay loop writes: every member but "id" and "event", with
// "type" "deliver".
void writeDeliver(const FieldMap& ev, std::string& out) {
  static constexpr std::string_view drop[] = {"id", "event"};
  static constexpr std::pair<std::string_view, std::string_view> set[] = {{"type", "\"deliver\""}};
  if (Error err = writeFieldMap(ev, drop, set, out)) {
    std::fprintf(stderr, "writeFieldMap: %s\n", err.text().c_str());
    std::abort();
  }
}

void BM_ReadWireRecord(benchmark::State& state) {
  const std::string& msg = bundle(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    WireRecord r;
    Error err = readRecord(msg, r.fields);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(r.type);
  }
  rate(state, msg.size());
}

void BM_ReadFieldMap(benchmark::State& state) {
  const std::string& msg = bundle(static_cast<size_t>(state.range(0)));
  MessagePool pool(msg);
  for (auto _ : state) {
    auto m = readFieldMap(pool.take(state));
    benchmark::DoNotOptimize(m);
    pool.spend(std::move(m.value));
  }
  rate(state, msg.size());
}

// What the reader task does with each daemon message: the wire record and
// the field map from one pass (rather than ReadWireRecord, then ReadFieldMap).
void BM_ReadRecordAndFieldMap(benchmark::State& state) {
  const std::string& msg = bundle(static_cast<size_t>(state.range(0)));
  MessagePool pool(msg);
  for (auto _ : state) {
    WireRecord r;
    auto m = readFieldMap(pool.take(state), r.fields);
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(r.type);
    pool.spend(std::move(m.value));
  }
  rate(state, msg.size());
}

void BM_WriteDeliver(benchmark::State& state) {
  const std::string& msg = bundle(static_cast<size_t>(state.range(0)));
  const FieldMap ev = readFieldMap(msg).value;
  std::string out;
  for (auto _ : state) {
    out.clear();
    writeDeliver(ev, out);
    benchmark::DoNotOptimize(out.data());
  }
  rate(state, msg.size());
  state.counters["out_bytes"] = static_cast<double>(out.size());
}

// The deliver path as a whole: field map, then the deliver message.
void BM_DeliverPath(benchmark::State& state) {
  const std::string& msg = bundle(static_cast<size_t>(state.range(0)));
  MessagePool pool(msg);
  std::string out;
  for (auto _ : state) {
    auto [ev, err] = readFieldMap(pool.take(state));
    out.clear();
    writeDeliver(ev, out);
    benchmark::DoNotOptimize(out.data());
    pool.spend(std::move(ev));
  }
  rate(state, msg.size());
}

#define BUNDLE_SIZES Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)
BENCHMARK(BM_ReadWireRecord)->BUNDLE_SIZES;
BENCHMARK(BM_ReadFieldMap)->BUNDLE_SIZES;
BENCHMARK(BM_ReadRecordAndFieldMap)->BUNDLE_SIZES;
BENCHMARK(BM_WriteDeliver)->BUNDLE_SIZES;
BENCHMARK(BM_DeliverPath)->BUNDLE_SIZES;

}  // namespace
}  // namespace omrel::json

// --print-bundle=SIZE writes the generated message of about SIZE bytes to
// standard output instead of running the benchmarks.
int main(int argc, char** argv) {
  const std::string_view flag = "--print-bundle=";
  if (argc == 2 && std::string_view(argv[1]).starts_with(flag)) {
    const std::string& b = omrel::json::bundle(std::strtoull(argv[1] + flag.size(), nullptr, 10));
    std::fwrite(b.data(), 1, b.size(), stdout);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
