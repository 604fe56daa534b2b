// The end-to-end relay benchmark: a benchmark daemon (a loopback WebSocket
// server) pushes session bundles to the real omrel-bridge, and a benchmark
// extension reads the bridge's standard output and answers each bundle with
// "applied", which comes back to the daemon as "browser.session.applied".
// Both peers live in this process, so one clock times both directions.
//
// Round by round, alternating with the bridge, a baseline relay with no JSON
// work (this program started with --baseline-relay: WebSocket frames
// unpacked, the 4-byte length added, one write) marks the transport limit.
//
//   omrel_relay_bench --bridge PATH [--rounds N] [--scale X] [--max-load L]
//   omrel_relay_bench --bridge PATH --syscalls     system calls per bundle
//   omrel_relay_bench --bridge PATH --smaps FILE   also copies the bridge's
//       /proc/PID/smaps to FILE where "RSS after a run" is read
//
// Run through bench/relay/run, which builds the programs and adds the
// system-call counts and the executable size.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "bridge/serve.h"
#include "bundle.h"
#include "child_process.h"
#include "extension/frame.h"
#include "greeting.h"
#include "json/json.h"
#include "platform/socket.h"
#include "platform/stdio.h"
#include "websocket/client.h"
#include "ws_server.h"

namespace omrel::bench {
namespace {

using namespace std::chrono_literals;
using SteadyNs = std::chrono::nanoseconds;

[[noreturn]] void fail(const std::string& what, const Error& err) {
  std::fprintf(stderr, "relay_bench: %s: %s\n", what.c_str(), err.text().c_str());
  std::exit(1);
}

uint64_t nowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<SteadyNs>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// ---- the baseline relay (a child process of its own) -----------------------

// Writes all of data to fd with as few calls as it takes (one for a pipe with
// room): header and payload as one gathered write.
bool writeAll(int fd, const char* head, size_t headLen, const char* body, size_t bodyLen) {
  while (headLen + bodyLen > 0) {
    iovec iov[2] = {{const_cast<char*>(head), headLen}, {const_cast<char*>(body), bodyLen}};
    ssize_t n = ::writev(fd, headLen ? iov : iov + 1, headLen ? 2 : 1);
    if (n < 0) return false;
    size_t done = static_cast<size_t>(n);
    size_t h = std::min(done, headLen);
    head += h, headLen -= h, done -= h;
    body += done, bodyLen -= done;
  }
  return true;
}

int baselineRelay(const std::string& address) {
  initStdio();
  // The extension's hello is read and dropped.
  if (auto hello = readFrame(standardInput()); hello.err) return 1;
  auto ws = WebSocket::dial(address, "/ws/control", deadlineAfter(5s));
  if (ws.err) fail("baseline relay: dial", ws.err);
  WebSocket& conn = *ws.value;
  conn.setReadLimit(16u << 20);
  std::thread up([&conn] {
    for (;;) {
      auto frame = readFrame(standardInput());
      if (frame.err) break;
      if (conn.writeText(frame.value)) break;
    }
    conn.closeNow();
  });
  std::string msg;
  while (!conn.readMessage(msg)) {
    char head[frameHeaderBytes];
    putFrameLength(static_cast<uint32_t>(msg.size()), head);
    if (!writeAll(1, head, 4, msg.data(), msg.size())) break;
  }
  conn.closeNow();
  ::close(0);
  up.join();
  return 0;
}

// ---- measuring a child process ----------------------------------------------

// Fields of /proc/PID/stat after the command name: fields[0] is the state
// (field 3 of proc(5)), so field N is fields[N - 3].
std::vector<std::string> statFields(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  size_t close = s.rfind(')');
  if (close == std::string::npos) return fields;
  size_t at = close + 2;
  while (at < s.size()) {
    size_t sp = s.find(' ', at);
    if (sp == std::string::npos) sp = s.size();
    fields.push_back(s.substr(at, sp - at));
    at = sp + 1;
  }
  return fields;
}

// What a process (all its threads together) has used so far.
struct Usage {
  double cpuSeconds = 0;       // CPU time, user and system, of the live threads
  double minorFaults = 0;      // page faults served without I/O
  double contextSwitches = 0;  // voluntary and involuntary, summed over the threads
};

// Sum of the voluntary and involuntary context switches of every live thread
// of pid (/proc/PID/status counts the main thread's alone).
double contextSwitches(long pid) {
  double total = 0;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream f(task.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:"))
        total += std::atof(line.c_str() + line.find(':') + 1);
    }
  }
  return total;
}

// CPU time of every live thread of pid in nanoseconds, summed
// (/proc/PID/task/TID/schedstat, first field); -1 when the kernel does not
// keep it. Clock ticks (10 ms) are too coarse for a repeat of 80 bundles.
double runNanoseconds(long pid) {
  double total = 0;
  bool any = false;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream f(task.path() / "schedstat");
    double ns = 0;
    if (f >> ns) {
      total += ns;
      any = true;
    }
  }
  return any ? total : -1;
}

Usage usageOf(long pid) {
  Usage u;
  const std::vector<std::string> fields = statFields(pid);
  // minflt is field 10, utime and stime are fields 14 and 15.
  if (fields.size() < 13) return u;
  double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double ns = runNanoseconds(pid);
  u.cpuSeconds = ns >= 0 ? ns / 1e9 : (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
  u.minorFaults = std::stod(fields[7]);
  u.contextSwitches = contextSwitches(pid);
  return u;
}

// A "VmHWM"/"VmRSS" line of /proc/PID/status, in KiB.
long statusKiB(long pid, std::string_view key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() &&
        line[key.size()] == ':')
      return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

double load1() {
  std::ifstream f("/proc/loadavg");
  double a = 0;
  f >> a;
  return a;
}

// ---- one relay under test, with its daemon connection -------------------------

enum class Kind { bridge, baseline };
const char* kindName(Kind k) { return k == Kind::bridge ? "bridge" : "baseline"; }

constexpr std::string_view kHandover = "ho-7f3a9c2e-5b1d-4e8f-9a60-2c4d8e1f0b37";

// The "sent_at"/"applied" stamps carry steady-clock nanoseconds through the
// relay; "applied" is the one integer an applied report carries.
uint64_t appliedStamp(std::string_view msg) {
  size_t at = msg.find("\"applied\":");
  if (at == std::string_view::npos) return 0;
  at += 10;
  uint64_t v = 0;
  while (at < msg.size() && msg[at] >= '0' && msg[at] <= '9')
    v = v * 10 + uint64_t(msg[at++] - '0');
  return v;
}

std::string appliedFrame(uint64_t stamp) {
  return "{\"applied\":" + std::to_string(stamp) + ",\"handover_id\":\"" + std::string(kHandover) +
         "\",\"type\":\"applied\"}";
}

class Relay {
 public:
  // wrapper, when given, is put in front of the relay's command line (strace).
  Relay(Kind kind, const std::string& program, const std::string& self,
        const std::vector<std::string>& wrapper = {})
      : kind_(kind) {
    auto l = TcpListener::listen("127.0.0.1:0");
    if (l.err) fail("listen", l.err);
    listener_ = std::move(l.value);
    dir_ = std::filesystem::temp_directory_path() /
           ("omrel-relay-bench-" + std::to_string(::getpid()) + "-" + std::to_string(serial_++));
    std::filesystem::create_directories(dir_ / "omrel");
    std::ofstream(devkit::bridgeConfigPath(dir_.string()))
        << "{\"daemon\":\"" << listener_.address() << "\"}\n";

    devkit::ChildOptions opts;
    if (kind == Kind::bridge) {
      opts.argv = {program};
    } else {
      opts.argv = {self, "--baseline-relay", listener_.address()};
    }
    opts.argv.insert(opts.argv.begin(), wrapper.begin(), wrapper.end());
    opts.env = devkit::configDirEnvironment(dir_.string());
    opts.err = devkit::ChildOptions::Stream::null;

    // The daemon accepts and greets on its own thread while the extension
    // says hello and waits for the first status frame.
    std::thread daemon([this] {
      auto sock = listener_.accept(deadlineAfter(10s));
      if (sock.err) fail("accept", sock.err);
      conn_ = devkit::WsServerConn(std::move(sock.value));
      if (Error err = conn_.handshake("/ws/control")) fail("handshake", err);
      if (kind_ == Kind::bridge) {
        if (auto g = devkit::answerGreeting(conn_, {}, deadlineAfter(10s)); g.err) {
          fail("greeting", g.err);
        }
      }
    });
    const uint64_t t0 = nowNs();
    auto child = devkit::ChildProcess::start(opts);
    if (child.err) fail("start " + opts.argv[0], child.err);
    child_ = std::move(child.value);
    if (Error err = writeFrame(child_.in(),
                               "{\"browser\":\"firefox\",\"extension_version\":\"1.0\","
                               "\"type\":\"hello\",\"user_agent\":\"bench\"}"))
      fail("hello", err);
    if (kind == Kind::bridge) {
      auto status = readFrame(child_.out());
      if (status.err) fail("status frame", status.err);
      startMs_ = static_cast<double>(nowNs() - t0) / 1e6;
      if (status.value.find("\"connected\":true") == std::string::npos)
        fail("status", Error::make(status.value));
    }
    daemon.join();
  }

  ~Relay() {
    child_.in().close();
    if (!child_.waitFor(5s)) child_.kill();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  long pid() const { return child_.pid(); }
  double startMs() const { return startMs_; }

  // Sends n copies of msg as fast as the relay takes them while the
  // extension answers each; returns the seconds from the first send until
  // the daemon has read the n-th applied report.
  double throughput(std::string& msg, int n) {
    std::thread ext([&] { extension(n, false); });
    uint64_t end = 0;
    std::thread reader([&] {
      for (int i = 0; i < n; ++i) {
        auto m = conn_.readMessage(deadlineAfter(60s));
        if (m.err) fail("daemon read", m.err);
      }
      end = nowNs();
    });
    const uint64_t start = nowNs();
    for (int i = 0; i < n; ++i) {
      stampBundle(msg, nowNs());
      if (Error err = conn_.writeText(msg)) fail("daemon write", err);
    }
    reader.join();
    ext.join();
    return static_cast<double>(end - start) / 1e9;
  }

  // One bundle in flight at a time: appends daemon send -> extension receive
  // and applied written -> daemon read, in microseconds.
  void latency(std::string& msg, int n, std::vector<double>& forward, std::vector<double>& back) {
    std::thread ext([&] { extension(n, true); });
    for (int i = 0; i < n; ++i) {
      stampBundle(msg, nowNs());
      if (Error err = conn_.writeText(msg)) fail("daemon write", err);
      auto m = conn_.readMessage(deadlineAfter(60s));
      if (m.err) fail("daemon read", m.err);
      const uint64_t t = nowNs();
      back.push_back(static_cast<double>(t - appliedStamp(m.value.payload)) / 1e3);
    }
    ext.join();
    std::lock_guard lock(mu_);
    forward.insert(forward.end(), forward_.begin(), forward_.end());
    forward_.clear();
  }

  // Sends one message and waits for the relay's answer to reach the daemon.
  void single(const std::string& msg) {
    if (Error err = conn_.writeText(msg)) fail("daemon write", err);
    auto m = conn_.readMessage(deadlineAfter(60s));
    if (m.err) fail("daemon read", m.err);
    if (m.value.payload.find("too large") == std::string::npos)
      fail("16 MiB message", Error::make("no too-large report"));
  }

 private:
  // Reads n frames and answers each; like a browser, the answers are written
  // by a thread of their own so that reading never waits on writing (a relay
  // blocked on a full standard output is still drained).
  void extension(int n, bool timed) {
    std::vector<double> forward;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> queue;
    bool done = false;
    std::thread writer([&] {
      std::unique_lock lock(mu);
      for (;;) {
        cv.wait(lock, [&] { return done || !queue.empty(); });
        if (queue.empty()) return;
        std::vector<std::string> batch;
        batch.swap(queue);
        lock.unlock();
        for (const auto& a : batch)
          if (Error err = writeFrame(child_.in(), a)) fail("applied", err);
        lock.lock();
      }
    });
    for (int i = 0; i < n; ++i) {
      auto frame = readFrame(child_.out());
      if (frame.err) fail("extension read", frame.err);
      const uint64_t t = nowNs();
      if (timed) {
        uint64_t sent = bundleStamp(frame.value);
        if (sent == 0) fail("extension", Error::make("the timestamp did not survive the relay"));
        forward.push_back(static_cast<double>(t - sent) / 1e3);
      }
      std::lock_guard lock(mu);
      queue.push_back(appliedFrame(nowNs()));
      cv.notify_one();
    }
    {
      std::lock_guard lock(mu);
      done = true;
      cv.notify_one();
    }
    writer.join();
    std::lock_guard lock(mu_);
    forward_ = std::move(forward);
  }

  static inline int serial_ = 0;
  Kind kind_;
  TcpListener listener_;
  std::filesystem::path dir_;
  devkit::ChildProcess child_;
  devkit::WsServerConn conn_;
  double startMs_ = 0;
  std::mutex mu_;
  std::vector<double> forward_;
};

// ---- system calls ---------------------------------------------------------------

// The calls per system call name from a `strace -c -f` summary ("total" too).
std::map<std::string, double> straceCounts(const std::string& path) {
  std::ifstream f(path);
  std::map<std::string, double> counts;
  std::string line;
  while (std::getline(f, line)) {
    std::vector<std::string> w;
    size_t at = 0;
    while (at < line.size()) {
      size_t b = line.find_first_not_of(' ', at);
      if (b == std::string::npos) break;
      size_t e = line.find(' ', b);
      if (e == std::string::npos) e = line.size();
      w.push_back(line.substr(b, e - b));
      at = e;
    }
    if (w.size() < 5 || !(std::isdigit(static_cast<unsigned char>(w[0][0])))) continue;
    counts[w.back()] += std::atof(w[3].c_str());
  }
  return counts;
}

// System calls the bridge makes for n bundles, start and end included.
std::map<std::string, double> syscallsFor(const std::string& bridge, const std::string& self,
                                          std::string& msg, int n) {
  const std::string out = (std::filesystem::temp_directory_path() /
                           ("omrel-relay-bench-strace-" + std::to_string(::getpid())))
                              .string();
  {
    Relay relay(Kind::bridge, bridge, self, {"strace", "-c", "-f", "-o", out});
    if (n > 0) relay.throughput(msg, n);
  }
  auto counts = straceCounts(out);
  std::filesystem::remove(out);
  return counts;
}

// ---- the run -----------------------------------------------------------------

struct Size {
  const char* name;
  size_t bytes;
  int count;    // bundles per throughput repeat
  int samples;  // one-in-flight latency samples per round
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Measured {
  std::vector<double> roundMBps;  // round medians
  std::vector<double> roundMsgps;
  std::vector<double> cpuUs;          // CPU per bundle, each repeat
  std::vector<double> faults;         // minor page faults per bundle, each repeat
  std::vector<double> switches;       // context switches per bundle, each repeat
  std::vector<double> forward, back;  // latency samples, µs
};

struct BenchOptions {
  std::string bridge;
  int rounds = 5;
  double scale = 1;
  double maxLoad = 2.0 * std::thread::hardware_concurrency();
  bool syscalls = false;
  std::string smapsPath;
};

// Reads the command line into o; the exit status when the run ends here.
std::optional<int> parseArguments(int argc, char** argv, BenchOptions& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--baseline-relay" && i + 1 < argc) return baselineRelay(argv[i + 1]);
    if (a == "--bridge" && i + 1 < argc)
      o.bridge = argv[++i];
    else if (a == "--rounds" && i + 1 < argc)
      o.rounds = std::atoi(argv[++i]);
    else if (a == "--scale" && i + 1 < argc)
      o.scale = std::atof(argv[++i]);
    else if (a == "--max-load" && i + 1 < argc)
      o.maxLoad = std::atof(argv[++i]);
    else if (a == "--syscalls")
      o.syscalls = true;
    else if (a == "--smaps" && i + 1 < argc)
      o.smapsPath = argv[++i];
    else {
      std::fprintf(
          stderr,
          "usage: %s --bridge PATH [--rounds N] [--scale X] [--max-load L] [--smaps FILE]\n",
          argv[0]);
      return 2;
    }
  }
  if (o.bridge.empty()) {
    std::fprintf(stderr, "relay_bench: --bridge PATH is required\n");
    return 2;
  }
  return std::nullopt;
}

// System calls per bundle: two runs per size, the difference over the extra
// bundles, so that what start and end cost drops out.
void printSyscalls(const BenchOptions& o, const std::string& self, std::span<const Size> sizes,
                   std::vector<std::string>& bundles) {
  std::printf("System calls per bundle (strace -c -f, bridge threads together)\n");
  std::printf("%-9s %8s %8s %8s %8s %8s %8s\n", "size", "total", "write", "read", "futex", "poll",
              "other");
  for (size_t si = 0; si < sizes.size(); ++si) {
    const int small = 20, extra = std::max(20, sizes[si].count / 5);
    auto a = syscallsFor(o.bridge, self, bundles[si], small);
    auto b = syscallsFor(o.bridge, self, bundles[si], small + extra);
    auto per = [&](const std::string& k) { return (b[k] - a[k]) / extra; };
    double polls = per("poll") + per("ppoll");
    double reads = per("read") + per("recvfrom");
    double writes = per("write") + per("writev") + per("sendto");
    double total = per("total");
    std::printf("%-9s %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f\n", sizes[si].name, total, writes, reads,
                per("futex"), polls, total - writes - reads - per("futex") - polls);
  }
}

// What the rounds measured, and the bridge's memory.
struct RunResults {
  std::map<std::pair<int, int>, Measured> measured;  // (kind, size index)
  std::vector<double> startMs;
  long hwmKiB = 0, rssKiB = 0, quietKiB = 0;
  long hwm16 = 0;  // with one 16 MiB message
};

// Throughput repeats and latency samples of one relay for one size, into m.
void measureSize(Relay& relay, Kind kind, const Size& size, std::string& bundle, Measured& m) {
  constexpr int repeats = 3;
  std::vector<double> mbps, msgps;
  for (int r = 0; r < repeats; ++r) {
    const Usage before = usageOf(relay.pid());
    double secs = relay.throughput(bundle, size.count);
    const Usage after = usageOf(relay.pid());
    const double n = size.count;
    mbps.push_back(static_cast<double>(bundle.size()) * n / secs / 1e6);
    msgps.push_back(n / secs);
    m.cpuUs.push_back((after.cpuSeconds - before.cpuSeconds) * 1e6 / n);
    m.faults.push_back((after.minorFaults - before.minorFaults) / n);
    m.switches.push_back((after.contextSwitches - before.contextSwitches) / n);
  }
  m.roundMBps.push_back(median(mbps));
  m.roundMsgps.push_back(median(msgps));
  relay.latency(bundle, size.samples, m.forward, m.back);
  std::printf("  %-8s %-8s %9.0f msg/s %8.1f MB/s  p50 %8.1f us\n", kindName(kind), size.name,
              m.roundMsgps.back(), m.roundMBps.back(),
              percentile(std::vector<double>(m.forward.end() - size.samples, m.forward.end()), 50));
}

// The bridge's memory after a round: peaks, the smaps file, and on the last
// round what it holds once the link has been quiet.
void noteMemory(const BenchOptions& o, Relay& relay, bool lastRound, RunResults& r) {
  r.hwmKiB = std::max(r.hwmKiB, statusKiB(relay.pid(), "VmHWM"));
  r.rssKiB = std::max(r.rssKiB, statusKiB(relay.pid(), "VmRSS"));
  if (!o.smapsPath.empty()) {
    // Read, not copied: a /proc file has no size to copy by.
    std::ifstream in("/proc/" + std::to_string(relay.pid()) + "/smaps");
    std::ofstream(o.smapsPath) << in.rdbuf();
  }
  if (lastRound) {
    // The bridge gives its bundle buffers back once the link has been
    // quiet for a while; this is what it holds then.
    std::this_thread::sleep_for(quietRelease + 1s);
    r.quietKiB = statusKiB(relay.pid(), "VmRSS");
  }
}

// The rounds, bridge and baseline in turn (A B B A), then one 16 MiB message
// on a fresh bridge.
RunResults runRounds(BenchOptions o, const std::string& self, std::span<const Size> sizes,
                     std::vector<std::string>& bundles) {
  RunResults r;
  constexpr int extraStarts = 4;
  int retakes = 0;
  for (int round = 0; round < o.rounds; ++round) {
    const std::string load = loadAverage();
    std::printf("round %d: load average %s\n", round + 1, load.c_str());
    const Kind order[2] = {round % 2 ? Kind::baseline : Kind::bridge,
                           round % 2 ? Kind::bridge : Kind::baseline};
    for (Kind kind : order) {
      Relay relay(kind, o.bridge, self);
      if (kind == Kind::bridge) r.startMs.push_back(relay.startMs());
      for (size_t si = 0; si < sizes.size(); ++si) {
        measureSize(relay, kind, sizes[si], bundles[si],
                    r.measured[{static_cast<int>(kind), static_cast<int>(si)}]);
      }
      if (kind == Kind::bridge) noteMemory(o, relay, round + 1 == o.rounds, r);
    }
    // More starts than one per round, so that the median says something.
    for (int s = 0; s < extraStarts; ++s)
      r.startMs.push_back(Relay(Kind::bridge, o.bridge, self).startMs());
    // A round taken under heavy load is kept but taken once more.
    if (load1() > o.maxLoad && retakes < 3) {
      ++retakes;
      ++o.rounds;
      std::printf("round %d ran under heavy load (%s, limit %.1f): one more round\n", round + 1,
                  loadAverage().c_str(), o.maxLoad);
    }
    std::fflush(stdout);
  }

  // A single 16 MiB daemon message on a fresh bridge.
  Relay relay(Kind::bridge, o.bridge, self);
  std::string big = BundleGenerator((16u << 20) - 4096).makeStamped();
  relay.single(big);
  r.hwm16 = statusKiB(relay.pid(), "VmHWM");
  std::printf("\n16 MiB message: %zu bytes\n", big.size());
  return r;
}

// The tables: throughput, per-bundle costs, latency, and the bridge's memory
// and start time.
void printReport(std::span<const Size> sizes, RunResults& r) {
  std::printf("\nThroughput (median of round medians; fastest round), CPU per bundle\n");
  std::printf("%-9s %12s %10s %12s %10s %12s %12s %14s\n", "size", "bridge msg/s", "MB/s",
              "base msg/s", "MB/s", "ratio med", "ratio best", "bridge CPU us");
  for (size_t si = 0; si < sizes.size(); ++si) {
    const Measured& b = r.measured[{0, static_cast<int>(si)}];
    const Measured& base = r.measured[{1, static_cast<int>(si)}];
    std::vector<double> ratios;
    for (size_t r = 0; r < b.roundMBps.size(); ++r)
      ratios.push_back(b.roundMBps[r] / base.roundMBps[r]);
    double best = *std::max_element(b.roundMBps.begin(), b.roundMBps.end()) /
                  *std::max_element(base.roundMBps.begin(), base.roundMBps.end());
    std::printf("%-9s %12.0f %10.1f %12.0f %10.1f %11.0f%% %11.0f%% %14.1f\n", sizes[si].name,
                median(b.roundMsgps), median(b.roundMBps), median(base.roundMsgps),
                median(base.roundMBps), 100 * median(ratios), 100 * best, median(b.cpuUs));
  }
  std::printf(
      "\nPer bundle (medians of every repeat): CPU time, minor page faults, context "
      "switches\n");
  std::printf("%-9s %12s %12s %10s %12s %12s %12s %12s\n", "size", "bridge CPU us", "base CPU us",
              "CPU ratio", "bridge flt", "base flt", "bridge csw", "base csw");
  for (size_t si = 0; si < sizes.size(); ++si) {
    const Measured& b = r.measured[{0, static_cast<int>(si)}];
    const Measured& base = r.measured[{1, static_cast<int>(si)}];
    const double baseCpu = median(base.cpuUs);
    // CPU time comes in clock ticks: a short run of the baseline can show none.
    char ratio[32] = "n/a";
    if (baseCpu > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", median(b.cpuUs) / baseCpu);
    std::printf("%-9s %12.1f %12.1f %10s %12.2f %12.2f %12.2f %12.2f\n", sizes[si].name,
                median(b.cpuUs), baseCpu, ratio, median(b.faults), median(base.faults),
                median(b.switches), median(base.switches));
  }
  std::printf("\nLatency, one bundle in flight, microseconds (all rounds)\n");
  std::printf("%-9s %-9s %8s %8s %8s %8s   %8s %8s %8s %8s\n", "size", "relay", "fwd p50", "p90",
              "p99", "max", "ret p50", "p90", "p99", "max");
  for (size_t si = 0; si < sizes.size(); ++si) {
    for (int k = 0; k < 2; ++k) {
      const Measured& m = r.measured[{k, static_cast<int>(si)}];
      std::printf("%-9s %-9s %8.1f %8.1f %8.1f %8.1f   %8.1f %8.1f %8.1f %8.1f\n", sizes[si].name,
                  kindName(static_cast<Kind>(k)), percentile(m.forward, 50),
                  percentile(m.forward, 90), percentile(m.forward, 99), percentile(m.forward, 100),
                  percentile(m.back, 50), percentile(m.back, 90), percentile(m.back, 99),
                  percentile(m.back, 100));
    }
  }
  std::printf("\nLatency p99, bridge against baseline (all rounds)\n");
  std::printf("%-9s %10s %10s\n", "size", "forward", "return");
  for (size_t si = 0; si < sizes.size(); ++si) {
    const Measured& b = r.measured[{0, static_cast<int>(si)}];
    const Measured& base = r.measured[{1, static_cast<int>(si)}];
    std::printf("%-9s %9.2fx %9.2fx\n", sizes[si].name,
                percentile(b.forward, 99) / percentile(base.forward, 99),
                percentile(b.back, 99) / percentile(base.back, 99));
  }
  std::printf(
      "\nBridge memory: peak RSS (VmHWM) over a run %ld KiB, RSS after a run %ld KiB (%ld KiB "
      "after %lld s quiet), "
      "peak RSS with one 16 MiB message %ld KiB\n",
      r.hwmKiB, r.rssKiB, r.quietKiB,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::seconds>(quietRelease + 1s).count()),
      r.hwm16);
  std::printf("Start to first status frame: median %.2f ms, max %.2f ms (%zu starts)\n",
              median(r.startMs), *std::max_element(r.startMs.begin(), r.startMs.end()),
              r.startMs.size());
}

int benchMain(int argc, char** argv) {
  BenchOptions o;
  if (std::optional<int> done = parseArguments(argc, argv, o)) return *done;
  initStdio();
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  auto scaled = [&](int n) { return std::max(1, static_cast<int>(n * o.scale)); };
  const Size sizes[] = {{"1 KiB", 1024, scaled(10000), scaled(2000)},
                        {"64 KiB", 64 << 10, scaled(1000), scaled(300)},
                        {"512 KiB", 512 << 10, scaled(150), scaled(60)},
                        {"1000 KiB", 1000 << 10, scaled(80), scaled(40)}};
  std::vector<std::string> bundles;
  for (const Size& s : sizes) {
    bundles.push_back(BundleGenerator(s.bytes).makeStamped());
    if (Error err = json::validate(bundles.back())) fail("generated bundle", err);
  }
  if (o.syscalls) {
    printSyscalls(o, self, sizes, bundles);
    return 0;
  }
  std::printf("relay benchmark: %d rounds, bridge %s\n", o.rounds, o.bridge.c_str());
  std::printf("bundle sizes (bytes as the daemon sends them):");
  for (const auto& b : bundles) std::printf(" %zu", b.size());
  std::printf("\n\n");
  RunResults r = runRounds(o, self, sizes, bundles);
  printReport(sizes, r);
  return 0;
}

}  // namespace
}  // namespace omrel::bench

int main(int argc, char** argv) { return omrel::bench::benchMain(argc, argv); }
