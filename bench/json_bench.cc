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

#include "bundle.h"
#include "json/json.h"

namespace omrel::json {
namespace {

using bench::BundleGenerator;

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
