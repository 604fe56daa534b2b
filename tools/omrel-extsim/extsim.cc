/*
 * Plays a browser extension for a bridge child process. parseOptions builds the Options, and
 * Simulator::run starts the bridge and then runs three reader threads: the bridge's frames, its
 * log, and this process's typed input. The main thread meanwhile waits for the bridge to exit.
 * Every write to the bridge goes through State::send under writeMu, and closing the bridge's input
 * is how the run asks the bridge to end: on the end of typed input, on the delivery limit, on
 * stop(), on the time-out, or after a failed write. The first stop() also starts a killer thread
 * that the destructor joins.
 */
#include "extsim.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/quote.h"
#include "child_process.h"
#include "control.h"
#include "extension/frame.h"
#include "json/json.h"
#include "lines.h"
#include "options.h"
#include "output.h"
#include "pipe.h"

namespace omrel::extsim {

using devkit::printLine;

namespace {

// How long a write to the bridge may wait for it to read. The bridge does not
// read while it connects (up to about 10 s), so this is longer than that.
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// How long the bridge has to end after its input was closed by stop() or the
// time-out before it is killed.
constexpr auto kGraceTime = std::chrono::seconds(5);
// Longest line taken from standard input: one frame's payload and a line end.
constexpr size_t kMaxLineBytes = maxFrameBytes + 2;
// Longest frame shown in full.
constexpr size_t kShownFrameBytes = 300;

// A frame for a line of output: compact JSON, cut short when long.
std::string show(std::string_view payload) { return devkit::shownJson(payload, kShownFrameBytes); }

// The command line, its options writing into o.
devkit::CommandLine commandLine(Options& o) {
  using devkit::flagOption, devkit::numberOption, devkit::textOption;
  // The returned table holds pointers and lambdas that refer to o, so it is only usable while o
  // lives. --deliveries has a lower bound of 1, so the Options default of 0 (never) cannot be
  // typed. --timeout takes 1 to 86400 seconds and stores them in the milliseconds-typed
  // Options::timeout.
  return {
      .intro = R"(Usage: omrel-extsim [options] BRIDGE [ARG...]

Plays the browser extension for the omrel-bridge executable BRIDGE: starts it
with its standard streams on pipes, sends the hello, prints every frame the
bridge writes, answers every "deliver" with an "applied" report (the length
of the bundle's "items" array, or 1 when it has none), and sends each line
typed on standard input (one JSON text per line) as a frame. The bridge's log
lines are shown after "[bridge] ". The end of standard input closes the
bridge's standard input, as a browser does when it lets go of the extension.
Exits with the bridge's exit status. SIGINT or SIGTERM closes the bridge's
input; a bridge that has not ended 5 s later is killed.
)",
      .options =
          {
              textOption("--config-dir", "DIR",
                         "run the bridge with DIR as the user's configuration\n"
                         "directory (XDG_CONFIG_HOME on Linux, HOME on macOS)",
                         &o.configDir),
              textOption("--daemon", "ADDR",
                         "write {\"daemon\":ADDR} as the bridge's configuration\n"
                         "file under --config-dir first",
                         &o.daemon),
              textOption("--browser", "NAME", "\"browser\" of the hello (default chrome)",
                         &o.browser),
              textOption("--extension-version", "V",
                         "\"extension_version\" of the hello (default 0.0.0-extsim)",
                         &o.extensionVersion),
              textOption("--user-agent", "TEXT",
                         "\"user_agent\" of the hello (default omrel-extsim)", &o.userAgent),
              flagOption("--no-hello", "send no hello: type the first frame yourself", &o.hello,
                         false),
              {"--fail", "TEXT", "answer every deliver with applied 0 and this error",
               [&o](const std::string& v) {
                 // An empty failText is what selects the normal applied count in answerDeliver, so
                 // an empty --fail text could not be told apart from no --fail.
                 if (v.empty()) return Error::make("--fail needs a non-empty error text");
                 o.failText = v;
                 return Error();
               }},
              flagOption("--no-answer", "answer no deliver", &o.answer, false),
              numberOption("--deliveries", "N",
                           "close the bridge's standard input after the N-th\n"
                           "deliver has been answered",
                           {1}, &o.deliveries),
              flagOption("--ignore-stdin", "read nothing from standard input", &o.readStdin, false),
              numberOption("--timeout", "SECONDS",
                           "close the bridge's input if it still runs after this\n"
                           "long, and exit with status 124",
                           {1, 86400, "whole seconds"},
                           [&o](int64_t n) { o.timeout = std::chrono::seconds(n); }),
          },
      .arguments = true,
      .helpColumn = 27,
  };
}

// Writes {"daemon": o.daemon} as the bridge's configuration file under
// o.configDir.
Error writeBridgeConfig(const Options& o) {
  // Reached only when both configDir and daemon are set; the test finds the file at
  // configDir/omrel/bridge.json.
  std::filesystem::path file = devkit::bridgeConfigPath(o.configDir);
  std::error_code ec;
  // The error-code overload keeps create_directories from throwing; a directory that could not be
  // made surfaces as the write failure below.
  std::filesystem::create_directories(file.parent_path(), ec);
  std::string config;
  (void)json::writeObject({{"daemon", o.daemon}}, config);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << config << "\n";
  // A stream that failed to open stays failed, so flush() reports both open and write failures.
  if (!out.flush()) return Error::make("write " + file.string() + ": cannot write the file");
  printLine("wrote " + file.string() + ": " + config);
  return {};
}

}  // namespace

std::string usage() { return devkit::usageOf(commandLine); }

// Help and version return before the bridge check, so --help alone is accepted without BRIDGE.
// Everything after the options becomes the bridge argv, e.g. --no-answer -- --odd-name arg gives
// bridge {--odd-name, arg}.
Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  auto [arguments, err] = devkit::parseInto(o, commandLine, args);
  if (err) return {{}, err};
  if (o.help || o.version) return {std::move(o), {}};
  o.bridge = std::move(arguments);
  if (o.bridge.empty()) return {{}, Error::make("no bridge executable given (see --help)")};
  // startBridge writes the configuration only under a given configDir, so --daemon alone would
  // have no effect; it is refused instead.
  if (!o.daemon.empty() && o.configDir.empty()) {
    return {{}, Error::make("--daemon needs --config-dir")};
  }
  return {std::move(o), {}};
}

// Shared by run's threads, stop() and the destructor. It lives behind a unique_ptr so it keeps one
// address, which the threads capture by reference.
struct Simulator::State {
  Options options;
  devkit::ChildProcess child;

  // Everything written to the bridge's standard input goes through send()
  // under writeMu, so frames never interleave and closing is orderly.
  std::mutex writeMu;
  // Once true, send refuses to write. It is set by closeInputLocked and by run after the bridge
  // has exited.
  bool inputClosed = false;  // guarded by writeMu

  // Updated on the frames thread and read by run after that thread is joined. delivered counts
  // every deliver seen; applied counts only reports actually written.
  std::atomic<int64_t> delivered{0};
  std::atomic<int64_t> applied{0};

  std::mutex stopMu;
  std::condition_variable stopped;
  bool stopRequested = false;  // guarded by stopMu
  // The destructor sets stopRequested under stopMu before taking this thread, so a stop() after
  // that cannot start another one.
  std::thread killer;          // started by the first stop(); guarded by stopMu

  // Writes one frame; false when the bridge's input is closed or failed.
  bool send(std::string_view payload, const std::string& line) {
    // The lock is held over the write and the printed line, so answers from the frames thread and
    // typed frames never split each other, and the output shows them in the order sent.
    std::lock_guard lock(writeMu);
    if (inputClosed) {
      printLine("not sent (the bridge's standard input is closed): " + show(payload));
      return false;
    }
    // The deadline is renewed for each frame, so a bridge that stops reading for longer than
    // kWriteTimeout produces a write error here rather than a thread blocked forever.
    child.in().setDeadline(std::chrono::steady_clock::now() + kWriteTimeout);
    if (Error err = writeFrame(child.in(), payload)) {
      printLine("writing to the bridge failed: " + err.text());
      // A failed write may have left part of a frame in the pipe, so the input is closed and every
      // later send is refused.
      closeInputLocked();
      return false;
    }
    printLine(line);
    return true;
  }

  void closeInput(const std::string& why) {
    std::lock_guard lock(writeMu);
    if (inputClosed) return;
    printLine("closing the bridge's standard input: " + why);
    closeInputLocked();
  }

  // The caller holds writeMu.
  void closeInputLocked() {
    inputClosed = true;
    child.in().close();
  }

  void answerDeliver(const std::string& payload) {
    auto [fields, err] = json::readFieldMap(payload);
    // An unreadable payload or a missing field gives an empty handover id, which is still echoed
    // back.
    std::string handover = err ? std::string() : devkit::stringMember(fields, "handover_id");
    // With no items array the count falls back to 1. In the test, deliver "b" shows no items= and
    // is answered applied=1.
    int64_t count = static_cast<int64_t>(devkit::bundleItemCount(payload).value_or(1));
    std::string line = "<- deliver handover_id=" + quote(handover);
    if (auto n = devkit::bundleItemCount(payload)) line += " items=" + std::to_string(*n);
    line += " (" + std::to_string(payload.size()) + " bytes)";
    printLine(line);
    // Counted before the answer choice, so --deliveries N together with --no-answer still closes
    // the input after N delivers.
    int64_t n = ++delivered;
    if (!options.answer) {
      if (options.deliveries > 0 && n >= options.deliveries) {
        closeInput(std::to_string(n) + " deliveries received");
      }
      return;
    }
    json::Object report = {{"handover_id", handover}, {"type", "applied"}};
    std::string shown;
    if (options.failText.empty()) {
      report["applied"] = count;
      shown = "-> applied handover_id=" + quote(handover) + " applied=" + std::to_string(count);
    } else {
      report["applied"] = int64_t{0};
      report["error"] = options.failText;
      shown = "-> applied handover_id=" + quote(handover) +
              " applied=0 error=" + quote(options.failText);
    }
    std::string out;
    (void)json::writeObject(report, out);
    // With the input already closed, send prints "not sent" and applied stays unchanged. That is
    // why the test finds no answer for h2 after the limit of 2.
    if (send(out, shown)) ++applied;
    // The check uses >= so each deliver past the limit calls closeInput again, which returns at
    // once because inputClosed is already set.
    if (options.deliveries > 0 && n >= options.deliveries) {
      closeInput(std::to_string(n) + " deliveries answered");
    }
  }

  // Answers delivers, summarises status frames and prints every other frame compactly; an
  // unreadable frame is shown with its size and the parse error.
  void showFrame(const std::string& payload) {
    auto [fields, err] = json::readFieldMap(payload);
    if (err) {
      printLine("<- unreadable frame (" + std::to_string(payload.size()) +
                " bytes): " + err.text() + ": " + show(payload));
      return;
    }
    std::string type = devkit::stringMember(fields, "type");
    if (type == "deliver") {
      answerDeliver(payload);
    } else if (type == "status") {
      bool connected = false;
      std::string reason;
      const json::Field record[] = {json::boolean("connected", &connected),
                                    json::text("reason", &reason)};
      // A truthy result means the payload could not be read as these two fields, so it is shown as
      // malformed.
      if (json::readRecord(payload, record)) {
        printLine("<- status (malformed) " + show(payload));
      } else if (connected) {
        printLine("<- status connected");
      } else {
        // For example: "<- status not connected: websocket: close 1001 (going away)".
        printLine("<- status not connected: " + (reason.empty() ? "(no reason)" : reason));
      }
    } else {
      printLine("<- " + show(payload));
    }
  }

  // The bridge's standard output: frames until it ends.
  void readFrames() {
    for (;;) {
      auto [payload, err] = readFrame(child.out());
      if (!err) {
        showFrame(payload);
        continue;
      }
      // EOF means the bridge closed its output; errPipeInterrupted means run called interrupt()
      // after the bridge exited. Neither is reported.
      if (err.is(errEOF) || err.is(devkit::errPipeInterrupted)) return;
      printLine("reading the bridge's frames failed: " + err.text());
      // The framing is lost. Keep taking the output, so the bridge never
      // blocks on a full pipe, until it ends.
      char buf[65536];
      // read returns an error at end of output or on interrupt, which ends the drain.
      while (!child.out().read(buf).err) {
      }
      return;
    }
  }

  // The bridge's standard error: lines, shown with a prefix.
  void readLog() {
    // Lines are printed as they complete. A pending partial line over 64 KiB is printed with
    // "(line cut)" and dropped, so a log without line ends cannot grow without bound.
    devkit::LineSplitter lines;
    char buf[4096];
    for (;;) {
      auto [n, err] = child.err().read(buf);
      lines.add({buf, n}, [](const std::string& line) { printLine("[bridge] " + line); });
      if (lines.pending().size() > 64 * 1024) {
        printLine("[bridge] " + lines.pending() + " (line cut)");
        lines.clearPending();
      }
      // The bytes that came with the error were already added above, so none are lost.
      if (err) break;
    }
    // A final line without an end is still shown, as in the test's "(no line end)".
    if (!lines.pending().empty()) printLine("[bridge] " + lines.pending() + " (no line end)");
  }

  // This process's standard input: one JSON text per line, each sent as a
  // frame.
  void readTyped(devkit::PipeReader& in) {
    devkit::LineSplitter lines;
    // After an over-long pending part is dropped, the rest of that line up to its end still
    // arrives as one line, and this flag swallows it.
    bool skipping = false;  // inside a line that was too long
    char buf[65536];
    for (;;) {
      auto [n, err] = in.read(buf);
      lines.add({buf, n}, [&](std::string line) {
        if (skipping) {
          skipping = false;
          return;
        }
        sendTyped(std::move(line));
      });
      // kMaxLineBytes allows one full frame payload plus CR LF.
      if (lines.pending().size() > kMaxLineBytes) {
        printLine("not sent: a typed line is longer than a frame may be");
        lines.clearPending();
        skipping = true;
      }
      if (err) {
        if (err.is(errEOF)) {
          // An unterminated last line is still sent at the end, unless it is the tail of a dropped
          // line. The test's last JSON text has no newline and is sent.
          if (!lines.pending().empty() && !skipping) sendTyped(lines.pending());
          closeInput("standard input ended");
        } else if (!err.is(devkit::errPipeInterrupted)) {
          printLine("reading standard input failed: " + err.text());
        }
        return;
      }
    }
  }

  void sendHello() {
    json::Object hello = {{"browser", options.browser},
                          {"extension_version", options.extensionVersion},
                          {"type", "hello"},
                          {"user_agent", options.userAgent}};
    std::string text;
    (void)json::writeObject(hello, text);
    (void)send(text, "-> " + text);
  }

  // Drops one trailing CR so CR LF input works, skips blank lines, and sends the line as typed,
  // not re-serialised. So {"type": "hello"} reaches the bridge with its space, while the output
  // shows it compact.
  void sendTyped(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) return;
    if (Error err = json::validate(line)) {
      printLine("not sent: not one JSON text: " + err.text());
      return;
    }
    (void)send(line, "-> " + show(line));
  }
};

Simulator::Simulator(Options options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
}

// Sets stopRequested so no later stop() can start a killer, then joins any killer outside the
// lock, since that thread may wait up to kGraceTime.
Simulator::~Simulator() {
  std::thread killer;
  {
    std::lock_guard lock(state_->stopMu);
    state_->stopRequested = true;
    killer = std::move(state_->killer);
  }
  state_->stopped.notify_all();
  if (killer.joinable()) killer.join();
}

void Simulator::stop() {
  State& s = *state_;
  {
    std::lock_guard lock(s.stopMu);
    // Only the first call after the bridge started does anything; earlier calls and repeated calls
    // return at once. child is read under stopMu because startBridge assigns it under the same
    // lock.
    if (s.stopRequested || !s.child.started()) return;
    s.stopRequested = true;
    // The killer is started before the input is closed, so the grace time runs from about the
    // moment of closing.
    s.killer = std::thread([&s] {
      if (!s.child.waitFor(kGraceTime)) {
        printLine("the bridge did not end " + std::to_string(kGraceTime.count()) +
                  " s after its input was closed: killing it");
        s.child.kill();
      }
    });
  }
  s.closeInput("stop requested");
}

Error Simulator::startBridge() {
  State& s = *state_;
  const Options& o = s.options;
  devkit::ChildOptions co;
  co.argv = o.bridge;
  if (!o.configDir.empty()) {
    // The bridge gets an environment that points its configuration directory at configDir; the
    // file is written before start so it is there from the bridge's first moment.
    co.env = devkit::configDirEnvironment(o.configDir);
    if (!o.daemon.empty()) {
      if (Error err = writeBridgeConfig(o)) return err;
    }
  }
  auto [child, err] = devkit::ChildProcess::start(co);
  if (err) return err;
  {
    std::lock_guard lock(s.stopMu);
    // Assigned under stopMu because a stop() from the signal watcher checks child.started() under
    // that lock.
    s.child = std::move(child);
  }
  printLine("started " + o.bridge[0] + " (pid " + std::to_string(s.child.pid()) + ")");
  return {};
}

devkit::ExitStatus Simulator::awaitBridge(bool& timedOut) {
  State& s = *state_;
  const Options& o = s.options;
  // Without --timeout this waits indefinitely. With one, an expiry calls stop(), which closes the
  // input and arms the kill, and then waits for the real exit.
  if (o.timeout) {
    if (std::optional<devkit::ExitStatus> status = s.child.waitFor(*o.timeout)) return *status;
    timedOut = true;
    printLine("time-out: the bridge still runs after " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*o.timeout).count()) +
              " s");
    stop();
  }
  return s.child.wait();
}

Result<int> Simulator::run() {
  State& s = *state_;
  const Options& o = s.options;

  if (Error err = startBridge()) return {0, err};

  // The readers start before the hello, so the bridge's output is taken from its first byte.
  std::thread frames([&s] { s.readFrames(); });
  std::thread log([&s] { s.readLog(); });
  // The hello goes first, before anything typed.
  if (o.hello) s.sendHello();

  // Kept in run's frame so the typing thread can refer to it until it is joined.
  std::optional<devkit::PipeReader> typed;
  std::thread typing;
  if (o.readStdin) {
    auto [in, err] = devkit::PipeReader::standardInput();
    // A standard input that cannot be opened is reported, and the run goes on without typed input.
    if (err) {
      printLine("cannot read standard input: " + err.text());
    } else {
      typed = std::move(in);
      typing = std::thread([&s, &typed] { s.readTyped(*typed); });
    }
  }

  bool timedOut = false;
  const devkit::ExitStatus status = awaitBridge(timedOut);

  // The bridge has ended: its pipes hold the last of its output. Take that,
  // then stop the readers (a process the bridge started could keep the pipes
  // open).
  s.child.out().interrupt();
  s.child.err().interrupt();
  frames.join();
  log.join();
  // typed exists exactly when the typing thread was started.
  if (typing.joinable()) {
    typed->interrupt();
    typing.join();
  }
  {
    // All senders are joined by now; marking the input closed makes a late stop() from the signal
    // watcher return from closeInput at once.
    std::lock_guard lock(s.writeMu);
    s.inputClosed = true;
  }
  printLine("bridge exited: " + status.text() + " (" + std::to_string(s.delivered.load()) +
            " delivered, " + std::to_string(s.applied.load()) + " answered)");
  // A time-out wins over the bridge's own status, e.g. --timeout 1 on an echo bridge gives 124.
  if (timedOut) return {timeoutExitStatus, {}};
  return {status.shellCode(), {}};
}

}  // namespace omrel::extsim
