/*
 * Runs the bridge as a child process with its config under a temporary directory and plays the
 * daemon on a loopback WebSocket listener. Bridge::start launches the child and a thread that
 * gathers its standard error. The tests then exchange native-messaging frames over the child's
 * standard input and output. That thread and the log waits share one mutex and condition variable.
 * readFrame and readRequest can also append each message they read to a record file.
 */
#include "bridge_harness.h"

#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

#include "base/byteio.h"
#include "extension/frame.h"
#include "greeting.h"

namespace omrel::e2e {

bool bridgeUnderWine() {
  const char* target = std::getenv("OMREL_E2E_TARGET");
  return target != nullptr && std::string_view(target) == "wine";
}

std::string shownConfigPath(const std::string& dir) {
  if (!bridgeUnderWine()) return devkit::bridgeConfigPath(dir);
  // Under Wine the same file is shown as a Z: path with backslashes: "/tmp/d" becomes
  // "Z:\tmp\d\omrel\bridge.json".
  std::string path = "Z:" + dir + "\\omrel\\bridge.json";
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

void writeConfig(const std::string& dir, std::string_view contents) {
  const std::filesystem::path file = devkit::bridgeConfigPath(dir);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << contents;
}

std::string configFor(std::string_view address) {
  std::string text = "{\"daemon\":";
  // The address is written as a JSON string, escaped as needed.
  json::writeString(address, text);
  text += "}";
  return text;
}

namespace {

// With OMREL_E2E_RECORD naming a folder, every frame and request the bridge
// writes that a test reads is appended to a file of this process's own
// there, one "frame" or "request", a tab and the message per line; the
// schema test (tests/schema) checks each against docs/schema/.
void recordForSchema(std::string_view kind, std::string_view message) {
  static std::mutex mu;
  static std::string file;
  const char* dir = std::getenv("OMREL_E2E_RECORD");
  if (dir == nullptr || *dir == '\0') return;
  std::lock_guard lock(mu);
  if (file.empty()) {
    // The file name is chosen once per process with a random number, so test processes running at
    // once write separate files.
    file = (std::filesystem::path(dir) / ("e2e-" + std::to_string(std::random_device{}()) + ".txt"))
               .string();
  }
  // Requests end with a newline. It is removed so each record stays on one line.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::ofstream(file, std::ios::binary | std::ios::app) << kind << '\t' << message << '\n';
}

}  // namespace

Result<Request> readRequest(devkit::WsServerConn& conn, Clock::duration within) {
  auto msg = conn.readMessage(deadlineAfter(within));
  if (msg.err) return {{}, msg.err};
  Request req;
  req.text = msg.value.payload;
  // The id and type fields are required, and a missing or mistyped one fails the read. The whole
  // field map is then kept as well.
  const json::Field fields[] = {json::integer("id", &req.id), json::text("type", &req.type)};
  if (Error err = json::readRecord(req.text, fields)) return {{}, err};
  auto map = json::readFieldMap(req.text);
  if (map.err) return {{}, map.err};
  req.fields = std::move(map.value);
  recordForSchema("request", req.text);
  return {std::move(req), {}};
}

Error reply(devkit::WsServerConn& conn, int64_t id, std::string_view result) {
  std::string text = "{\"id\":" + std::to_string(id) + ",\"result\":";
  text.append(result).append(",\"type\":\"result\"}");
  return conn.writeText(text);
}

Error pushBundle(devkit::WsServerConn& conn, std::string_view members) {
  std::string text = "{\"type\":\"event\",\"event\":\"browser.session.deliver\"";
  // With no members the event carries only its type and event name.
  if (!members.empty()) text.append(",").append(members);
  text += "}";
  return conn.writeText(text);
}

TestDaemon::TestDaemon() {
  // Port 0 lets the system choose a free port, read back through listener().port().
  auto l = TcpListener::listen("127.0.0.1:0");
  listener_ = std::move(l.value);
}

Result<TcpSocket> TestDaemon::acceptTcp(Clock::duration within) {
  return listener_.accept(deadlineAfter(within));
}

Result<devkit::WsServerConn> TestDaemon::accept(Clock::duration within) {
  auto sock = acceptTcp(within);
  if (sock.err) return {{}, sock.err};
  devkit::WsServerConn conn(std::move(sock.value));
  if (Error err = conn.handshake("/ws/control")) return {{}, err};
  return {std::move(conn), {}};
}

namespace {

Request requestOf(devkit::GreetingRequest&& got) {
  return {got.request.id, std::move(got.request.type), std::move(got.text),
          std::move(got.request.fields)};
}

}  // namespace

Result<devkit::WsServerConn> TestDaemon::acceptGreeted(Request* hello, Request* attach,
                                                       Clock::duration within) {
  auto conn = accept(within);
  if (conn.err) return conn;
  // The greeting gets a fresh kPatience deadline, not the one used for accepting.
  auto g = devkit::answerGreeting(conn.value, {}, deadlineAfter(kPatience));
  if (g.err) return {{}, g.err};
  if (hello) *hello = requestOf(std::move(g.value.hello));
  if (attach) *attach = requestOf(std::move(g.value.attach));
  return conn;
}

std::unique_ptr<Bridge> Bridge::start(
    const std::string& configDir,
    std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> env) {
  devkit::ChildOptions opts;
  // A launcher (for example one that runs the Windows build under Wine) may
  // stand in for the executable; it is given the configuration directory.
  if (const char* launcher = std::getenv("OMREL_E2E_LAUNCHER"); launcher && *launcher) {
    opts.argv = {launcher, configDir};
  } else {
    opts.argv = {OMREL_BRIDGE_PATH};
  }
  // An env given by the caller replaces the default configuration environment entirely.
  opts.env = env ? *env : devkit::configDirEnvironment(configDir);
  auto child = devkit::ChildProcess::start(opts);
  if (child.err) return nullptr;
  std::unique_ptr<Bridge> b(new Bridge());
  b->child_ = std::move(child.value);
  // The thread uses the raw pointer, and the destructor joins it before the Bridge is freed.
  b->logThread_ = std::thread([p = b.get()] { p->collectLog(); });
  return b;
}

Bridge::~Bridge() {
  // The child is killed and reaped first, then its stderr read is interrupted so collectLog
  // returns and can be joined.
  child_.kill();
  (void)child_.wait();
  child_.err().interrupt();
  if (logThread_.joinable()) logThread_.join();
}

void Bridge::collectLog() {
  std::array<char, 4096> buf;
  for (;;) {
    auto [n, err] = child_.err().read(buf);
    // The lock is taken only after read returns, so waiters are not blocked during the read. Any
    // error, EOF included, marks the log ended and wakes them.
    std::lock_guard<std::mutex> lock(mu_);
    if (err) {
      logEnded_ = true;
      cv_.notify_all();
      return;
    }
    log_.append(buf.data(), n);
    cv_.notify_all();
  }
}

Error Bridge::send(std::string_view payload) { return sendRaw(frameOf(payload)); }

Error Bridge::sendRaw(std::string_view bytes) {
  // inMu_ keeps writes and closeInput from running at the same time on the child's input.
  std::lock_guard lock(inMu_);
  child_.in().setDeadline(deadlineAfter(kPatience));
  return child_.in().write(bytes);
}

Error Bridge::sendHello() {
  return send(
      R"({"type":"hello","browser":"chrome","extension_version":"1.2.3","user_agent":"UA/1"})");
}

void Bridge::closeInput() {
  std::lock_guard lock(inMu_);
  child_.in().close();
}
void Bridge::closeOutput() { child_.out().close(); }

Result<std::string> Bridge::readFrame(Clock::duration within) {
  child_.out().setDeadline(deadlineAfter(within));
  std::array<char, frameHeaderBytes> header;
  if (Error err = readFull(child_.out(), header)) return {{}, err};
  // The 4-byte header gives the payload length; a short read of either part returns the error.
  std::string payload(frameLength(header.data()), '\0');
  if (Error err = readFull(child_.out(), payload)) return {{}, err};
  recordForSchema("frame", payload);
  return {std::move(payload), {}};
}

Result<std::string> Bridge::readRest(Clock::duration within) {
  child_.out().setDeadline(deadlineAfter(within));
  std::string rest;
  std::array<char, 4096> buf;
  for (;;) {
    auto [n, err] = child_.out().read(buf);
    if (err) {
      // EOF is the normal end and returns what was read. Any other error returns the partial text
      // together with that error.
      if (err.is(errEOF)) return {std::move(rest), {}};
      return {std::move(rest), err};
    }
    rest.append(buf.data(), n);
  }
}

namespace {

size_t countLines(std::string_view log, std::string_view line) {
  const std::string needle = "omrel-bridge: " + std::string(line) + "\n";
  size_t count = 0;
  for (size_t pos = 0; (pos = log.find(needle, pos)) != std::string_view::npos;
       pos += needle.size()) {
    // The needle holds the whole line and its newline, so only full lines that start at a line
    // boundary count.
    if (pos == 0 || log[pos - 1] == '\n') ++count;
  }
  return count;
}

}  // namespace

bool Bridge::waitForLog(std::string_view line, Clock::duration within, size_t count) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadlineAfter(within), [&] {
    // The wait also ends once the log has ended. The count is checked again afterwards, so an
    // ended log without enough lines still gives false.
    return countLines(log_, line) >= count || logEnded_;
  }) && countLines(log_, line) >= count;
}

std::optional<std::string> Bridge::waitForLogPrefix(std::string_view prefix,
                                                    Clock::duration within) {
  const std::string needle = "omrel-bridge: " + std::string(prefix);
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<std::string> found;
  cv_.wait_until(lock, deadlineAfter(within), [&] {
    for (size_t pos = 0; (pos = log_.find(needle, pos)) != std::string::npos; ++pos) {
      const size_t end = log_.find('\n', pos);
      if ((pos == 0 || log_[pos - 1] == '\n') && end != std::string::npos) {
        // 14 is the length of "omrel-bridge: ". Only a complete line is taken, returned without
        // that prefix or its newline.
        found = log_.substr(pos + 14, end - pos - 14);
        return true;
      }
    }
    return logEnded_;
  });
  return found;
}

std::string Bridge::log() {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

std::optional<devkit::ExitStatus> Bridge::waitExit(Clock::duration within) {
  const Deadline until = deadlineAfter(within);
  // The process wait and the wait for the end of the log share one deadline, so the two together
  // take no longer than within.
  auto status = child_.waitFor(within);
  if (status) {
    // The process has ended; wait until its standard error has been read to
    // the end, so log() holds every line it wrote.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, until, [&] { return logEnded_; });
  }
  return status;
}

}  // namespace omrel::e2e
