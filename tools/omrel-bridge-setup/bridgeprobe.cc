#include "bridgeprobe.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "bridge/config.h"
#include "daemon/dial.h"
#include "extension/frame.h"
#include "hostprocess.h"
#include "json/json.h"
#include "platform/configdir.h"
#include "platform/fs.h"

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

// The keys of the configuration file the bridge does not read ("daemon" in
// any letter case is the one it reads).
std::vector<std::string> ignoredKeys(const std::string& path) {
  auto text = readFile(path);
  if (text.err) return {};
  auto fields = json::readFieldMap(std::move(text.value));
  if (fields.err) return {};
  std::vector<std::string> out;
  for (const auto& [name, raw] : fields.value) {
    if (!equalFolded(name, "daemon")) out.emplace_back(name);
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
  if (c.fileExists) c.ignoredKeys = ignoredKeys(c.path);
  return c;
}

BridgeProbe::Greeting probeDaemon(const std::string& addr) {
  PeerOwner owner;
  auto protocol = greetDaemon(std::stop_token{}, addr, &owner);
  return {protocol.value, protocol.err, protocol.err ? "" : describePeerOwner(owner),
          protocol.err.is(errDaemonOfAnotherUser)};
}

BridgeProbe::HostRun runHost(const std::string& program, const std::vector<std::string>& args) {
  BridgeProbe::HostRun run;
  const auto started = std::chrono::steady_clock::now();
  auto child = startProcess(program, args, cleanPath(joinPath({program, ".."})));
  if (child.err) {
    run.startErr = child.err;
    return run;
  }
  ChildProcess& p = *child.value;

  std::mutex mu;
  std::condition_variable changed;
  bool outputDone = false, errorsDone = false;
  std::optional<Result<std::string>> first;
  std::string errors;

  std::thread outReader([&] {
    bool firstSeen = false;
    for (;;) {
      auto frame = readFrame(p.output());
      if (!firstSeen) {
        std::lock_guard<std::mutex> g(mu);
        first = frame;
        firstSeen = true;
        changed.notify_all();
      }
      if (frame.err) break;  // later frames are read and dropped
    }
    std::lock_guard<std::mutex> g(mu);
    outputDone = true;
    changed.notify_all();
  });
  std::thread errReader([&] {
    std::array<char, 4096> buf;
    for (;;) {
      auto n = p.errors().read(buf);
      if (n.err) break;
      std::lock_guard<std::mutex> g(mu);
      if (errors.size() < 65536) errors.append(buf.data(), n.value);
    }
    std::lock_guard<std::mutex> g(mu);
    errorsDone = true;
    changed.notify_all();
  });

  // The hello an extension sends first. A program that has already ended
  // makes this write fail; what it said on its way out is reported instead.
  std::string hello;
  const json::Object helloMsg = {{"browser", std::string("omrel-bridge-setup")},
                                 {"extension_version", std::string(OMREL_VERSION)},
                                 {"type", std::string("hello")},
                                 {"user_agent", std::string("omrel-bridge-setup doctor")}};
  if (!json::writeObject(helloMsg, hello)) (void)writeFrame(p.input(), hello);

  std::unique_lock<std::mutex> lock(mu);
  const auto answerBy = started + hostAnswerTimeout;
  if (!changed.wait_until(lock, answerBy, [&] { return first.has_value() || outputDone; }))
    run.timedOut = true;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  lock.unlock();

  // As the extension's port closing: the program reads end of input.
  p.closeInput();
  lock.lock();
  if (!changed.wait_until(lock, std::chrono::steady_clock::now() + hostAnswerTimeout,
                          [&] { return outputDone && errorsDone; })) {
    lock.unlock();
    p.kill();
    lock.lock();
  }
  lock.unlock();
  outReader.join();
  errReader.join();
  run.exit = p.wait();
  run.errors = errors;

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
  return run;
}

}  // namespace omrel::setup
