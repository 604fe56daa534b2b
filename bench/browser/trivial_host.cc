// The browser benchmark's trivial native host: the browser's own limit. The
// browser starts it for the benchmark extension as it starts the bridge; it
// writes the very deliver frames the bridge would write (the bridge's JSON
// writer made them once, at start) straight to standard output, and counts
// the "applied" answers on standard input, with no daemon, no thread and no
// JSON work per bundle.
//
//   omrel_browser_host --write-bundles DIR SIZE...
//       writes DIR/event-SIZE.json (the daemon's pretty-printed event of about
//       SIZE bytes) and DIR/deliver-SIZE.json (the deliver message the bridge
//       makes of it) for each SIZE, then exits
//   omrel_browser_host ARGS...   (started by the browser)
//       connects to the Unix socket named by OMREL_BENCH_CONTROL, says
//       "ready PID", and runs each "run COUNT WINDOW SIZE" line it reads
//       there: COUNT frames with at most WINDOW unanswered, each with its own
//       hand-over id, answered "done ELAPSED_NS P50_NS P99_NS" (the round
//       trips from a frame's write to its answer's read). The bundles are read
//       from the folder OMREL_BENCH_BUNDLES. It ends when standard input or
//       the control socket ends.
//
// POSIX only, one thread.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytebuf.h"
#include "bundle.h"
#include "json/json.h"

namespace {

// The hand-over id of every generated bundle; its last eight characters are
// overwritten with a bundle's number (the daemon does the same).
constexpr std::string_view kHandover = "ho-7f3a9c2e-5b1d-4e8f-9a60-2c4d8e1f0b37";

uint64_t nowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "omrel_browser_host: %s\n", what.c_str());
  std::exit(1);
}

bool writeFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return bool(f);
}

int writeBundles(const std::string& dir, int n, char** sizes) {
  static constexpr std::string_view drop[] = {"id", "event"};
  static constexpr std::pair<std::string_view, std::string_view> set[] = {{"type", "\"deliver\""}};
  for (int i = 0; i < n; ++i) {
    const size_t size = std::strtoull(sizes[i], nullptr, 10);
    const std::string event = omrel::bench::BundleGenerator(size).make();
    auto [map, err] = omrel::json::readFieldMap(event);
    if (err) die("generated bundle: " + err.text());
    std::string deliver;
    if (omrel::Error werr = omrel::json::writeFieldMap(map, drop, set, deliver)) die(werr.text());
    if (!writeFile(dir + "/event-" + sizes[i] + ".json", event) ||
        !writeFile(dir + "/deliver-" + sizes[i] + ".json", deliver))
      die("cannot write into " + dir);
  }
  return 0;
}

// Standard input, read in large pieces; frames are taken out of it whole.
class Input {
 public:
  // The next frame's payload; false at the end of input.
  bool frame(std::string& payload) {
    char head[4];
    if (!take(head, 4)) return false;
    uint32_t n;
    std::memcpy(&n, head, 4);  // native byte order, as the browser writes it
    payload.resize(n);
    return take(payload.data(), n);
  }

 private:
  bool take(char* to, size_t n) {
    while (n > 0) {
      if (at_ == end_) {
        const ssize_t got = ::read(0, buf_, sizeof buf_);
        if (got <= 0) return false;
        at_ = 0;
        end_ = static_cast<size_t>(got);
      }
      const size_t k = std::min(n, end_ - at_);
      std::memcpy(to, buf_ + at_, k);
      at_ += k, to += k, n -= k;
    }
    return true;
  }
  char buf_[64 * 1024];
  size_t at_ = 0, end_ = 0;
};

bool writeFrame(const std::string& payload) {
  char head[4];
  const auto n = static_cast<uint32_t>(payload.size());
  std::memcpy(head, &n, 4);
  size_t headLen = 4, bodyLen = payload.size();
  const char* body = payload.data();
  const char* h = head;
  while (headLen + bodyLen > 0) {
    iovec iov[2] = {{const_cast<char*>(h), headLen}, {const_cast<char*>(body), bodyLen}};
    const ssize_t w = ::writev(1, headLen ? iov : iov + 1, headLen ? 2 : 1);
    if (w < 0) return false;
    size_t done = static_cast<size_t>(w);
    const size_t fromHead = std::min(done, headLen);
    h += fromHead, headLen -= fromHead, done -= fromHead;
    body += done, bodyLen -= done;
  }
  return true;
}

class Host {
 public:
  explicit Host(std::string dir) : dir_(std::move(dir)) {}

  // Runs one measurement; the reply line for the control socket.
  std::string run(long count, long window, const std::string& size) {
    auto& [frame, number] = deliver(size);
    std::vector<uint64_t> sentAt(static_cast<size_t>(count));
    std::vector<uint64_t> trips;
    trips.reserve(static_cast<size_t>(count));
    std::string answer;
    long sent = 0, answered = 0;
    const uint64_t start = nowNs();
    while (answered < count) {
      while (sent < count && sent - answered < window) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(sent) & 0xffffffffu);
        std::memcpy(frame.data() + number, digits, 8);
        sentAt[static_cast<size_t>(sent)] = nowNs();
        if (!writeFrame(frame)) std::exit(0);  // the browser is gone
        ++sent;
      }
      if (!in_.frame(answer)) std::exit(0);
      if (answer.find("\"applied\"") == std::string::npos) continue;  // the hello
      trips.push_back(nowNs() - sentAt[static_cast<size_t>(answered)]);
      ++answered;
    }
    const uint64_t elapsed = nowNs() - start;
    std::sort(trips.begin(), trips.end());
    const auto pick = [&](double q) {
      return trips[static_cast<size_t>(q * double(trips.size() - 1))];
    };
    return "done " + std::to_string(elapsed) + " " + std::to_string(pick(0.5)) + " " +
           std::to_string(pick(0.99)) + "\n";
  }

 private:
  // The deliver message of that size and where its bundle number goes.
  std::pair<std::string, size_t>& deliver(const std::string& size) {
    auto it = frames_.find(size);
    if (it != frames_.end()) return it->second;
    std::ifstream f(dir_ + "/deliver-" + size + ".json", std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    if (!f) die("no bundle of size " + size + " in " + dir_);
    std::string frame = s.str();
    const size_t id = frame.find(kHandover);
    if (id == std::string::npos) die("no hand-over id in the deliver message");
    return frames_[size] = {std::move(frame), id + kHandover.size() - 8};
  }

  std::string dir_;
  std::map<std::string, std::pair<std::string, size_t>> frames_;
  Input in_;
};

int serveBrowser() {
  const char* control = std::getenv("OMREL_BENCH_CONTROL");
  const char* dir = std::getenv("OMREL_BENCH_BUNDLES");
  if (!control || !dir) die("OMREL_BENCH_CONTROL and OMREL_BENCH_BUNDLES must be set");
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", control);
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    die(std::string("cannot connect to ") + control);
  auto say = [s](const std::string& line) {
    if (::send(s, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      std::exit(0);
  };
  // The same pipe to the browser as the bridge asks for (platform/stdio):
  // a large frame goes in with one or two wake-ups of the browser.
  (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  say("ready " + std::to_string(::getpid()) + "\n");
  Host host(dir);
  std::string pending;
  char buf[256];
  for (;;) {
    size_t nl;
    while ((nl = pending.find('\n')) == std::string::npos) {
      const ssize_t got = ::recv(s, buf, sizeof buf, 0);
      if (got <= 0) return 0;
      pending.append(buf, static_cast<size_t>(got));
    }
    std::istringstream line(pending.substr(0, nl));
    pending.erase(0, nl + 1);
    std::string op, size;
    long count = 0, window = 0;
    line >> op >> count >> window >> size;
    if (op != "run" || count <= 0 || window <= 0) die("unknown command");
    say(host.run(count, window, size));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--write-bundles")
    return writeBundles(argv[2], argc - 3, argv + 3);
  return serveBrowser();
}
