// The end-to-end harness: the real omrel-bridge executable as a child process
// with its standard streams on pipes and a fresh configuration directory, and
// a daemon played by the test on a loopback port.
//
// Bridge collects the bridge's standard error on a thread of its own so a test
// can wait for a log line; everything else is used from the test's thread.
// Every wait is bounded so that a failing test ends instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "child_process.h"
#include "json/json.h"
#include "platform/socket.h"
#include "testing/tempdir.h"
#include "ws_server.h"

namespace omrel::e2e {

using namespace std::chrono_literals;

// A generous bound for anything a test waits on.
inline constexpr Clock::duration kPatience = 30s;

// True in a sanitizer build, where the bridge's memory figures include the
// sanitizer's own (freed blocks held in quarantine, shadow memory), so
// bounds on its resident size say nothing about the bridge.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// True when the bridge under test is the Windows build run under Wine
// (OMREL_E2E_TARGET=wine, set beside OMREL_E2E_LAUNCHER by
// scripts/test-windows): its configuration directory is then %AppData%, and
// it shows paths the Windows way, on the drive Z: through which Wine sees
// this machine's file system.
bool bridgeUnderWine();
// The path of the configuration file under dir as the bridge shows it.
std::string shownConfigPath(const std::string& dir);

// Writes the bridge's configuration file (omrel/bridge.json) under dir.
void writeConfig(const std::string& dir, std::string_view contents);
// The configuration that points the bridge at address.
std::string configFor(std::string_view address);

// One request read from the bridge.
struct Request {
  int64_t id = 0;
  std::string type;
  std::string text;  // the whole message as received
  json::FieldMap fields;
};

[[nodiscard]] Result<Request> readRequest(devkit::WsServerConn& conn,
                                          Clock::duration within = kPatience);
// Answers request id with a success carrying the raw JSON result.
[[nodiscard]] Error reply(devkit::WsServerConn& conn, int64_t id, std::string_view result);
// Sends a delivery event whose top-level members are the given JSON text's
// (an object without braces, e.g. "\"handover_id\":\"h1\",\"items\":[1]").
[[nodiscard]] Error pushBundle(devkit::WsServerConn& conn, std::string_view members);

// A daemon on a free loopback port.
class TestDaemon {
 public:
  TestDaemon();
  const std::string& address() const { return listener_.address(); }
  // The next TCP connection, not yet upgraded.
  [[nodiscard]] Result<TcpSocket> acceptTcp(Clock::duration within = kPatience);
  // The next connection, upgraded to a WebSocket.
  [[nodiscard]] Result<devkit::WsServerConn> accept(Clock::duration within = kPatience);
  // The next connection, upgraded and greeted: "hello" answered with
  // protocol 2, "browser.bridge.attach" with an empty object. The two
  // requests are kept in hello and attach when given.
  [[nodiscard]] Result<devkit::WsServerConn> acceptGreeted(Request* hello = nullptr,
                                                           Request* attach = nullptr,
                                                           Clock::duration within = kPatience);
  TcpListener& listener() { return listener_; }

 private:
  TcpListener listener_;
};

// The bridge under test.
class Bridge {
 public:
  // Starts the bridge with configDir as the user configuration directory.
  // extraEnv replaces the default environment changes when given.
  static std::unique_ptr<Bridge> start(
      const std::string& configDir,
      std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> env = {});
  ~Bridge();

  // Writes one native-messaging frame, or raw bytes, to the bridge's input.
  [[nodiscard]] Error send(std::string_view payload);
  [[nodiscard]] Error sendRaw(std::string_view bytes);
  [[nodiscard]] Error sendHello();
  void closeInput();
  void closeOutput();

  // The next frame the bridge writes.
  [[nodiscard]] Result<std::string> readFrame(Clock::duration within = kPatience);
  // Everything left on the bridge's output up to its end (the bridge must
  // be ending).
  [[nodiscard]] Result<std::string> readRest(Clock::duration within = kPatience);

  // Waits until the bridge has logged exactly this line (without the
  // "omrel-bridge: " prefix and the line feed) at least count times.
  bool waitForLog(std::string_view line, Clock::duration within = kPatience, size_t count = 1);
  // Waits for a line that starts with prefix and returns it.
  std::optional<std::string> waitForLogPrefix(std::string_view prefix,
                                              Clock::duration within = kPatience);
  // Everything written to standard error so far.
  std::string log();

  // Waits for the bridge to end and for its standard error to be read to the end.
  std::optional<devkit::ExitStatus> waitExit(Clock::duration within = kPatience);
  long pid() const { return child_.pid(); }

 private:
  Bridge() = default;
  void collectLog();

  devkit::ChildProcess child_;
  std::mutex inMu_;  // the input may be written on one thread and closed on another
  std::thread logThread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
  bool logEnded_ = false;
};

}  // namespace omrel::e2e
