#include "bridgeprobe.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/clock.h"
#include "bridge/config.h"
#include "daemon/dial.h"
#include "extension/frame.h"
#include "hostprocess.h"
#include "json/json.h"
#include "platform/configdir.h"
#include "platform/fs.h"
#include "probedaemon.h"

namespace omrel::setup {
namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// The keys of the configuration file the bridge does not read ("daemon" and
// "log" in any letter case are the ones it reads).
std::vector<std::string> ignoredKeys(const std::string& path) {
  auto text = readFile(path);
  if (text.err) return {};
  auto fields = json::readFieldMap(std::move(text.value));
  if (fields.err) return {};
  std::vector<std::string> out;
  for (const auto& [name, raw] : fields.value) {
    if (!equalFolded(name, "daemon") && !equalFolded(name, "log")) out.emplace_back(name);
  }
  return out;
}

}  // namespace

BridgeProbe::Config bridgeConfig(HostSystem& sys) {
  BridgeProbe::Config c;
  auto dir = userConfigDir();
  if (dir.err) {
    // The text the bridge prints after "omrel-bridge: ".
    c.err = Error::wrap("find the user config directory: ", dir.err);
    return c;
  }
  c.path = joinPath({dir.value, "omrel", "bridge.json"});
  auto cfg = loadConfig(dir.value);
  if (cfg.err) {
    c.err = cfg.err;
    return c;
  }
  c.fileExists = sys.fileKind(c.path) != FileKind::missing;
  c.daemon = cfg.value.Daemon;
  c.log = cfg.value.Log;
  if (c.fileExists) c.ignoredKeys = ignoredKeys(c.path);
  return c;
}

BridgeProbe::Greeting probeDaemon(const std::string& addr) {
  PeerOwner owner;
  auto protocol = greetDaemon(std::stop_token{}, addr, &owner);
  return {protocol.value, protocol.err, protocol.err ? "" : describePeerOwner(owner),
          protocol.err.is(errDaemonOfAnotherUser)};
}

namespace {

// A private folder whose omrel/bridge.json names the probe daemon, and the
// variables that make a host started with them read it: the host's own
// configuration is never read, and the user's daemon never reached.
class ProbeConfig {
 public:
  ProbeConfig(HostSystem& sys) : sys_(sys) {}
  ~ProbeConfig() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      if (it->second) {
        (void)sys_.removeDirectory(it->first);
      } else {
        (void)sys_.removeFile(it->first);
      }
    }
  }
  ProbeConfig(const ProbeConfig&) = delete;
  ProbeConfig& operator=(const ProbeConfig&) = delete;

  Error make(const std::string& daemon) {
    auto folder = makePrivateTempFolder();
    if (folder.err) return Error::wrap("make a temporary folder: ", folder.err);
    made_.push_back({folder.value, true});
    const PathStyle style = sys_.os() == OsKind::windows ? PathStyle::windows : PathStyle::posix;
    std::string dir = folder.value;
    switch (sys_.os()) {
      case OsKind::windows:
        env_ = {{"APPDATA", folder.value}};
        break;
      case OsKind::mac:
        env_ = {{"HOME", folder.value}};
        for (const char* part : {"Library", "Application Support"}) {
          dir = joinPath({dir, part}, style);
          if (Error err = folderAt(dir)) return err;
        }
        break;
      case OsKind::unixLike:
        env_ = {{"XDG_CONFIG_HOME", folder.value}};
        break;
    }
    dir = joinPath({dir, "omrel"}, style);
    if (Error err = folderAt(dir)) return err;
    const std::string file = joinPath({dir, "bridge.json"}, style);
    std::string text;
    if (Error err = json::writeObject({{"daemon", daemon}}, text)) return err;
    if (Error err = sys_.writeFile(file, text + "\n"))
      return Error::wrap("write " + file + ": ", err);
    made_.push_back({file, false});
    return {};
  }
  const EnvOverrides& env() const { return env_; }

 private:
  Error folderAt(const std::string& dir) {
    if (Error err = sys_.makeDirectory(dir)) return Error::wrap("create folder " + dir + ": ", err);
    made_.push_back({dir, true});
    return {};
  }

  HostSystem& sys_;
  std::vector<std::pair<std::string, bool>> made_;  // path, and whether a folder; in order made
  EnvOverrides env_;
};

// What the three watchers of a started host have seen: its first frame, the
// ends of its output and error streams, and its end.
struct HostWatch {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<Result<std::string>> first;
  std::string errors;
  bool outputDone = false, errorsDone = false, exited = false;
  std::string exit;

  // Waits until done() holds or deadline passes; true when it holds.
  template <class Pred>
  bool waitUntil(Clock::time_point deadline, Pred done) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_until(lock, deadline, done);
  }
  template <class Pred>
  void waitFor(Pred done) {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, done);
  }
  void set(bool& flag) {
    std::lock_guard<std::mutex> g(mu);
    flag = true;
    changed.notify_all();
  }
};

// The three threads that read the host's output and errors and wait for its
// end. Joined by the destructor, once the streams have ended or reading has
// been stopped and the host is gone.
class HostWatchers {
 public:
  HostWatchers(ChildProcess& p, HostWatch& w) {
    threads_[0] = std::thread([&p, &w] {
      bool firstSeen = false;
      for (;;) {
        auto frame = readFrame(p.output());
        if (!firstSeen) {
          std::lock_guard<std::mutex> g(w.mu);
          w.first = frame;
          firstSeen = true;
          w.changed.notify_all();
        }
        if (frame.err) break;  // later frames are read and dropped
      }
      w.set(w.outputDone);
    });
    threads_[1] = std::thread([&p, &w] {
      std::array<char, 4096> buf;
      for (;;) {
        auto n = p.errors().read(buf);
        if (n.err) break;
        std::lock_guard<std::mutex> g(w.mu);
        if (w.errors.size() < 65536) w.errors.append(buf.data(), n.value);
      }
      w.set(w.errorsDone);
    });
    threads_[2] = std::thread([&p, &w] {
      std::string exit = p.wait();
      std::lock_guard<std::mutex> g(w.mu);
      w.exit = std::move(exit);
      w.exited = true;
      w.changed.notify_all();
    });
  }
  ~HostWatchers() {
    for (std::thread& t : threads_) t.join();
  }
  HostWatchers(const HostWatchers&) = delete;
  HostWatchers& operator=(const HostWatchers&) = delete;

 private:
  std::array<std::thread, 3> threads_;
};

// The hello an extension sends first. A program that has already ended
// makes this write fail; what it said on its way out is reported instead.
void sendHello(ChildProcess& p) {
  std::string hello;
  const json::Object helloMsg = {{"browser", std::string("omrel-bridge-setup")},
                                 {"extension_version", std::string(OMREL_VERSION)},
                                 {"type", std::string("hello")},
                                 {"user_agent", std::string("omrel-bridge-setup doctor")}};
  if (!json::writeObject(helloMsg, hello)) (void)writeFrame(p.input(), hello);
}

// Waits for the host's answer, closes its input as the extension's port
// closing does and waits for it to end by itself; a host that does not is
// killed, and streams that stay open after it (held by a program it started
// out of reach of kill) are no longer read.
void superviseHost(ChildProcess& p, HostWatch& w, Clock::time_point started,
                   BridgeProbe::HostRun& run) {
  run.timedOut = !w.waitUntil(started + hostAnswerTimeout,
                              [&] { return w.first.has_value() || w.outputDone || w.exited; });
  run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const auto endBy = Clock::now() + hostExitTimeout;
  // Output that ended without a frame is most often a program on its way
  // out: its end is awaited before its input is closed, to tell the two apart.
  const bool noFrame = w.waitUntil(Clock::now(), [&] { return w.first && w.first->err; });
  run.endedEarly = w.waitUntil(noFrame ? endBy : Clock::now(), [&] { return w.exited; });
  p.closeInput();
  if (!w.waitUntil(endBy, [&] { return w.exited; })) {
    run.killed = true;
    p.kill();
    w.waitFor([&] { return w.exited; });
  }
  if (!w.waitUntil(endBy, [&] { return w.outputDone && w.errorsDone; })) {
    run.streamsHeld = true;
    p.kill();  // what is left of its process group or job
    p.stopReading();
  }
}

// The first frame: a status, or what else it was.
void readFirstFrame(const std::optional<Result<std::string>>& first, BridgeProbe::HostRun& run) {
  if (first && !first->err) {
    std::string type, reason;
    bool connected = false;
    const json::Field fields[] = {json::text("type", &type), json::boolean("connected", &connected),
                                  json::text("reason", &reason)};
    if (json::readRecord(first->value, fields) || type != "status") {
      run.frameFault = "its first message is not a status: " + first->value.substr(0, 200);
    } else {
      run.status = true;
      run.connected = connected;
      run.reason = reason;
    }
  } else if (first && !first->err.is(errEOF)) {
    run.frameFault = "its output is not a native-messaging frame: " + first->err.text();
  }
}

}  // namespace

BridgeProbe::HostRun runHost(HostSystem& sys, const std::string& program,
                             const std::vector<std::string>& args) {
  BridgeProbe::HostRun run;
  auto daemon = ProbeDaemon::start();
  if (daemon.err) {
    run.startErr = Error::wrap("start the doctor's probe daemon: ", daemon.err);
    return run;
  }
  ProbeConfig config(sys);
  if (Error err = config.make(daemon.value->address())) {
    run.startErr = Error::wrap("write the probe's configuration: ", err);
    return run;
  }
  const auto started = Clock::now();
  auto child = startProcess(program, args, cleanPath(joinPath({program, ".."})), config.env());
  if (child.err) {
    run.startErr = child.err;
    return run;
  }
  ChildProcess& p = *child.value;
  HostWatch w;
  {
    HostWatchers watchers(p, w);
    sendHello(p);
    superviseHost(p, w, started, run);
  }
  run.exit = w.exit;
  run.errors = w.errors;
  run.greeted = daemon.value->greeted() > 0;
  readFirstFrame(w.first, run);
  return run;
}

}  // namespace omrel::setup
