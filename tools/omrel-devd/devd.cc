#include "devd.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/quote.h"
#include "bridge/config.h"
#include "control.h"
#include "greeting.h"
#include "json/json.h"
#include "options.h"
#include "output.h"
#include "platform/socket.h"
#include "websocket/frame.h"
#include "ws_server.h"

namespace omrel::devd {

using devkit::ControlRequest;
using devkit::WsServerConn;

namespace {

// The largest bundle file accepted: what the bridge reads from the daemon
// (16 MiB) less room for the event's own members.
constexpr uintmax_t kMaxBundleFileBytes = (16u << 20) - 4096;
// The largest request accepted from a client. The bridge's largest request
// is an applied report carrying an extension's error text, itself bounded by
// the 1 MiB native-messaging frame; escaping can make that a few times longer.
constexpr size_t kMaxRequestBytes = 8u << 20;
// How long a closing handshake may take before the connection is cut.
constexpr auto kCloseWait = std::chrono::seconds(5);
// At most this many hand-over ids are remembered per connection to check
// applied reports against.
constexpr size_t kRememberedHandovers = 1024;
// Longest value shown on a request line.
constexpr size_t kShownValueBytes = 160;

void say(const std::string& line) { devkit::printLine(line); }

Result<std::chrono::milliseconds> parseSeconds(std::string_view option, std::string_view text) {
  // Decimal seconds with up to three decimals ("1", "0.25").
  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  auto fail = [&] {
    return Result<std::chrono::milliseconds>{
        {},
        Error::make(std::string(option) + " wants seconds such as 1 or 0.25, not " + quote(text))};
  };
  if ((whole.empty() && frac.empty()) || frac.size() > 3 || whole.size() > 7) return fail();
  int64_t ms = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return fail();
    ms = ms * 10 + (c - '0');
  }
  ms *= 1000;
  int64_t scale = 100;
  for (char c : frac) {
    if (c < '0' || c > '9') return fail();
    ms += (c - '0') * scale;
    scale /= 10;
  }
  return {std::chrono::milliseconds(ms), {}};
}

// "<- browser.session.applied id=3 applied=2 handover_id="h-1"": the type,
// the id, then every other member in name order.
std::string describe(const ControlRequest& req) {
  // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict, falsely) about
  // a chain of operator+ here.
  std::string line = "<- ";
  // A type is shown as it is when it is a plain name, quoted otherwise: the
  // line must stay one line whatever a client sends.
  bool plain = !req.type.empty();
  for (unsigned char c : req.type) plain = plain && c > ' ' && c < 0x7f;
  line += plain ? req.type : quote(req.type);
  line += " id=";
  line += std::to_string(req.id);
  for (const auto& [name, value] : req.fields) {
    if (name == "id" || name == "type") continue;
    line += ' ';
    line += name;
    line += '=';
    line += devkit::shownJson(value, kShownValueBytes);
  }
  return line;
}

// The command line, its options writing into o.
devkit::CommandLine commandLine(Options& o) {
  using devkit::flagOption, devkit::numberOption, devkit::textOption;
  return {
      .intro = R"(Usage: omrel-devd [options]

A development daemon for omrel-bridge. It serves the control protocol at
ws://ADDR/ws/control on a loopback address, to every bridge that connects
(one per browser or profile): it answers "hello" and "browser.bridge.attach",
then pushes session bundles ("browser.session.deliver" events) to each and
takes the "browser.session.applied" reports, checking each against the
bundles of its own connection: a report for a bundle not delivered on it, a
second report for one bundle, a missing, fractional or negative count each
draw a "warning:" line, and the line at each disconnect counts the bundles
delivered, the reports and the bundles left without one ("3 delivered,
3 reported, 0 unreported"). Every request and every report is printed on
standard output, one line each; while several bridges are connected, each
line about one of them starts with its address. SIGINT or SIGTERM stops it.
)",
      .options =
          {
              textOption("--listen", "ADDR",
                         "loopback address to listen on (default 127.0.0.1:9700);\n"
                         "port 0 picks a free port, shown on the first line",
                         &o.listen),
              textOption("--bundles", "DIR",
                         "deliver the *.json files of DIR in name order, each a\n"
                         "JSON object; \"handover_id\" is added when missing\n"
                         "(default: built-in sample bundles)",
                         &o.bundlesDir),
              {"--interval", "SECONDS",
               "time between deliveries, such as 1 or 0.25 (default 1);\n"
               "the first goes out as soon as the bridge has attached",
               [&o](const std::string& v) {
                 auto [interval, err] = parseSeconds("--interval", v);
                 if (!err) o.interval = interval;
                 return err;
               }},
              numberOption("--count", "N",
                           "deliveries per connection, going round the bundles\n"
                           "(default: each bundle once; 0: without end)",
                           {0}, &o.count),
              numberOption("--window", "N",
                           "at most N bundles in flight: a bundle goes out only\n"
                           "while fewer than N have no report (default: no limit)",
                           {1}, &o.window),
              numberOption("--protocol", "N",
                           "protocol version to announce in the hello reply\n"
                           "(default 2; the bridge needs at least 2)",
                           {0}, &o.protocol),
              numberOption("--max-bridges", "N",
                           "serve at most N bridges at once; one more is turned\n"
                           "away with HTTP 503 (default: no limit)",
                           {1}, &o.maxBridges),
              flagOption("--refuse-greeting", "answer \"hello\" with an error reply",
                         &o.refuseGreeting)
                  .headed("Fault modes:"),
              numberOption("--close-after", "N",
                           "close the connection once N bundles have been\n"
                           "delivered and reported on",
                           {1}, &o.closeAfter),
              flagOption("--stall", "answer nothing after the WebSocket handshake", &o.stall),
              flagOption("--oversized",
                         "after the bundles, deliver one whose deliver message\n"
                         "exceeds the 1 MiB native-messaging limit",
                         &o.oversized),
          },
  };
}

}  // namespace

std::string usage() { return devkit::usageOf(commandLine); }

Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  if (Error err = devkit::parseInto(o, commandLine, args).err) return {{}, err};
  return {std::move(o), {}};
}

Result<std::vector<Bundle>> loadBundles(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json" && it->is_regular_file(ec)) files.push_back(it->path());
  }
  if (ec) return {{}, Error::make("read bundles from " + dir + ": " + ec.message())};
  if (files.empty()) return {{}, Error::make("no *.json bundle files in " + dir)};
  std::sort(files.begin(), files.end());
  std::vector<Bundle> bundles;
  for (const fs::path& p : files) {
    uintmax_t size = fs::file_size(p, ec);
    if (ec) return {{}, Error::make("read " + p.string() + ": " + ec.message())};
    if (size > kMaxBundleFileBytes) {
      return {{},
              Error::make(p.string() + ": a bundle file may hold at most " +
                          std::to_string(kMaxBundleFileBytes) + " bytes")};
    }
    std::ifstream in(p, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) return {{}, Error::make("read " + p.string() + ": cannot read the file")};
    std::string json = text.str();
    // Checked (and compacted) now, so a bad file stops the daemon at start.
    auto [compact, err] = devkit::withHandoverId(json, "");
    if (err) return {{}, Error::wrap(p.string() + ": ", err)};
    bundles.push_back({p.stem().string(), json});
  }
  return {std::move(bundles), {}};
}

std::vector<Bundle> sampleBundles() {
  return {
      {"sample-cookies",
       R"({"origin":"https://shop.example","items":[)"
       R"({"kind":"cookie","name":"session","value":"5f0b","domain":"shop.example","path":"/"},)"
       R"({"kind":"cookie","name":"cart","value":"3","domain":"shop.example","path":"/"},)"
       R"({"kind":"cookie","name":"lang","value":"en","domain":".example","path":"/"}]})"},
      {"sample-storage", R"({"origin":"https://mail.example","items":[)"
                         R"({"kind":"local_storage","key":"theme","value":"dark"}]})"},
      {"sample-tabs", R"({"origin":"https://news.example","items":[)"
                      R"({"kind":"tab","url":"https://news.example/"},)"
                      R"({"kind":"tab","url":"https://news.example/world"}]})"},
  };
}

Bundle oversizedBundle() {
  // 1.1 MB of padding: the deliver message the bridge would write is above
  // 1048576 bytes, so the bridge must report it back instead.
  std::string json = R"({"note":"larger than native messaging allows","padding":")";
  json.append(1100000, 'x');
  json += "\"}";
  return {"oversized", std::move(json)};
}

// One bridge's connection: the session thread reads and answers requests,
// the push thread delivers bundles. Shared with stop() through Daemon::State.
struct Session {
  WsServerConn conn;
  std::string peer;

  std::mutex mu;
  std::condition_variable changed;
  bool ending = false;    // the session is over or the daemon stops
  bool attached = false;  // the greeting is complete; pushes may start
  int64_t delivered = 0;  // bundles pushed
  int64_t reported = 0;   // applied reports received
  // The ids pushed, newest last, each with whether a report came for it.
  struct Handover {
    std::string id;
    bool reported = false;
  };
  std::deque<Handover> handovers;
  int64_t reportedOnce = 0;  // pushed bundles with a report

  int64_t unreported() const { return delivered - reportedOnce; }

  void end() {
    {
      std::lock_guard lock(mu);
      ending = true;
    }
    changed.notify_all();
  }
};

struct Daemon::State {
  Options options;
  std::vector<Bundle> sequence;  // bundles in delivery order, the oversized one last
  TcpListener listener;
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> deliveries{0};  // over the daemon's life, for hand-over ids

  // A session and the thread serving it, until the accept loop joins it.
  struct Running {
    std::shared_ptr<Session> session;
    std::thread thread;
  };
  std::mutex mu;
  std::vector<Running> running;  // guarded by mu
  // Connections past their handshake and not yet ended: while there is more
  // than one, lines about a connection name it.
  std::atomic<int64_t> connected{0};

  int64_t deliveriesPerConnection() const {
    if (options.count >= 0) return options.count;
    return static_cast<int64_t>(sequence.size());
  }

  void runSession(std::shared_ptr<Session> s);
  void push(Session& s);
  void answer(Session& s, const ControlRequest& req, int64_t expectedId);
  // Counts an applied report and adds what is wrong with it to warnings.
  void checkReport(Session& s, const ControlRequest& req, std::vector<std::string>& warnings);
  // Prints a line about one connection's traffic.
  void tell(const Session& s, const std::string& line) const {
    say(connected.load() > 1 ? s.peer + " " + line : line);
  }
  // Shuts every session down; with join, also waits for their threads.
  void endSessions(bool join);
};

void Daemon::State::answer(Session& s, const ControlRequest& req, int64_t expectedId) {
  std::string line = describe(req);
  std::vector<std::string> warnings;
  if (req.id != expectedId) {
    warnings.push_back("id " + std::to_string(req.id) + " where " + std::to_string(expectedId) +
                       " was due");
  }
  if (auto fault = devkit::greetingOrderFault(req.type, expectedId)) warnings.push_back(*fault);

  const bool attach = req.type == devkit::attachRequestType;
  std::string reply;
  if (options.stall) {
    line += "  (stalled: not answered)";
  } else if (req.type == devkit::helloRequestType && options.refuseGreeting) {
    reply = devkit::errorReply(req.id, "refused", "omrel-devd was told to refuse the greeting");
    line += "  => refused";
  } else if (auto greeted = devkit::greetingReply(req, {options.protocol, "{\"attached\":true}"})) {
    reply = std::move(*greeted);
    line += attach ? "  => attached" : "  => protocol " + std::to_string(options.protocol);
  } else if (req.type == "browser.session.applied") {
    checkReport(s, req, warnings);
    reply = devkit::resultReply(req.id, "{\"ok\":true}");
  } else {
    reply = devkit::errorReply(req.id, "unknown_request",
                               "omrel-devd does not know the request type " + quote(req.type));
    line += "  => unknown_request";
  }
  tell(s, line);
  for (const std::string& w : warnings) tell(s, "warning: " + w);
  if (!reply.empty()) {
    if (Error err = s.conn.writeText(reply)) {
      say("reply to " + s.peer + " failed: " + err.text());
      s.conn.shutdownNow();
    }
  }
  if (!options.stall && !options.refuseGreeting && attach) {
    {
      std::lock_guard lock(s.mu);
      s.attached = true;
    }
    s.changed.notify_all();
  }
}

void Daemon::State::checkReport(Session& s, const ControlRequest& req,
                                std::vector<std::string>& warnings) {
  const std::string id = devkit::stringMember(req.fields, "handover_id");
  if (id.empty()) warnings.push_back("a report without a handover_id");
  if (auto raw = req.fields.find("applied")) {
    // Read as the bridge writes it: an integer literal within 64 bits.
    int64_t applied = 0;
    const json::Field field[] = {json::integer("applied", &applied)};
    if (json::readRecord("{\"applied\":" + std::string(*raw) + "}", field) || *raw == "null") {
      warnings.push_back("\"applied\" is not an integer: " + devkit::shownJson(*raw, 40));
    } else if (applied < 0) {
      warnings.push_back("a negative applied count (" + std::to_string(applied) + ")");
    }
  } else {
    warnings.push_back("a report without an applied count");
  }
  {
    std::lock_guard lock(s.mu);
    ++s.reported;
    auto it = std::find_if(s.handovers.begin(), s.handovers.end(),
                           [&](const Session::Handover& h) { return h.id == id; });
    if (it == s.handovers.end()) {
      if (!id.empty()) {
        warnings.push_back("no bundle with this handover_id was delivered on this connection");
      }
    } else if (it->reported) {
      warnings.push_back("a second report for this handover_id");
    } else {
      it->reported = true;
      ++s.reportedOnce;
    }
  }
  s.changed.notify_all();
}

void Daemon::State::push(Session& s) {
  const int64_t limit = deliveriesPerConnection();
  const int64_t closeAfter = options.closeAfter;
  std::unique_lock lock(s.mu);
  s.changed.wait(lock, [&] { return s.ending || s.attached; });
  auto next = std::chrono::steady_clock::now();
  for (int64_t k = 0; !s.ending && (limit == 0 || k < limit) && (closeAfter == 0 || k < closeAfter);
       ++k) {
    if (k > 0) {
      next += options.interval;
      if (s.changed.wait_until(lock, next, [&] { return s.ending; })) break;
    }
    if (options.window > 0) {
      // At most window bundles without a report: the next waits for one.
      if (s.unreported() >= options.window) {
        tell(s, "waiting: " + std::to_string(s.unreported()) +
                    " bundles without a report (--window " + std::to_string(options.window) + ")");
      }
      s.changed.wait(lock, [&] { return s.ending || s.unreported() < options.window; });
      if (s.ending) break;
      // The interval counts from when the window opened.
      next = std::max(next, std::chrono::steady_clock::now());
    }
    const Bundle& b = sequence[static_cast<size_t>(k) % sequence.size()];
    uint64_t seq = ++deliveries;
    lock.unlock();
    std::string handover = b.name + "-" + std::to_string(seq);
    auto [bundle, err] = devkit::withHandoverId(b.json, handover);
    std::string event;
    if (!err) {
      auto built = devkit::deliverEvent(bundle);
      event = std::move(built.value);
      err = built.err;
    }
    std::string id;
    if (!err) {
      auto [fields, ferr] = json::readFieldMap(bundle);
      if (!ferr) id = devkit::stringMember(fields, "handover_id");
    }
    std::string line = "-> browser.session.deliver handover_id=" + quote(id);
    if (auto n = devkit::bundleItemCount(bundle)) line += " items=" + std::to_string(*n);
    line += " (" + std::to_string(event.size()) + " bytes)";
    // The hand-over is remembered before the event goes out: the bridge's
    // report can arrive before this thread gets the lock back.
    if (!err) {
      lock.lock();
      s.handovers.push_back({id});
      if (s.handovers.size() > kRememberedHandovers) s.handovers.pop_front();
      lock.unlock();
      err = s.conn.writeText(event);
    }
    lock.lock();
    if (err) {
      lock.unlock();
      say("delivery to " + s.peer + " failed: " + err.text());
      s.conn.shutdownNow();
      return;
    }
    ++s.delivered;
    lock.unlock();
    tell(s, line);
    lock.lock();
  }
  if (closeAfter == 0 || s.ending || s.delivered < closeAfter) return;
  // Close once the reports are in, or when they are overdue.
  s.changed.wait_until(lock, std::chrono::steady_clock::now() + options.interval + kCloseWait,
                       [&] { return s.ending || s.reported >= closeAfter; });
  if (s.ending) return;
  lock.unlock();
  tell(s, "closing the connection after " + std::to_string(closeAfter) + " bundles");
  (void)s.conn.sendClose(ws::closeNormal,
                         "omrel-devd: closing after " + std::to_string(closeAfter) + " bundles");
  lock.lock();
  // The bridge answers with its own close; cut the connection if it does not.
  if (!s.changed.wait_for(lock, kCloseWait, [&] { return s.ending; })) s.conn.shutdownNow();
}

void Daemon::State::runSession(std::shared_ptr<Session> sp) {
  Session& s = *sp;
  if (Error err = s.conn.handshake("/ws/control")) {
    // Ended before the line goes out: a client that reads it may connect
    // again at once and must not find the daemon busy.
    s.end();
    say("handshake with " + s.peer + " failed: " + err.text());
    return;
  }
  ++connected;
  say("bridge connected from " + s.peer);
  std::thread pusher([this, &s] { push(s); });
  int64_t expectedId = 1;
  std::string why;
  for (;;) {
    auto [msg, err] = s.conn.readMessage();
    if (err) {
      why = err.text();
      break;
    }
    auto [req, perr] = devkit::parseControlRequest(std::move(msg.payload));
    if (perr) {
      // A bridge never sends this: drop the client so its author notices.
      why = "dropped: " + perr.text();
      (void)s.conn.sendClose(1008, "not a control-protocol request");
      break;
    }
    answer(s, req, expectedId);
    // Any id may come from a client, the largest too.
    expectedId = req.id < INT64_MAX ? req.id + 1 : req.id;
  }
  s.conn.shutdownNow();
  s.end();
  pusher.join();
  --connected;
  int64_t delivered, reported, unreported;
  {
    std::lock_guard lock(s.mu);
    delivered = s.delivered;
    reported = s.reported;
    unreported = s.unreported();
  }
  if (stopping) {
    why = "the daemon is stopping";
  }
  say("bridge " + s.peer + " disconnected: " + why + " (" + std::to_string(delivered) +
      " delivered, " + std::to_string(reported) + " reported, " + std::to_string(unreported) +
      " unreported)");
}

Daemon::Daemon(Options options, std::vector<Bundle> bundles) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  state_->sequence = std::move(bundles);
  if (state_->options.oversized) state_->sequence.push_back(oversizedBundle());
}

Daemon::~Daemon() {
  stop();
  state_->endSessions(true);
}

void Daemon::State::endSessions(bool join) {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu);
    for (Running& r : running) {
      r.session->conn.shutdownNow();
      r.session->end();
      if (join) threads.push_back(std::move(r.thread));
    }
    if (join) running.clear();
  }
  for (std::thread& t : threads) t.join();
}

Error Daemon::listen() {
  // The bridge's own rule: a daemon on this machine only.
  if (Error err = checkLoopback(state_->options.listen)) return Error::wrap("--listen: ", err);
  auto [listener, err] = TcpListener::listen(state_->options.listen);
  if (err) return err;
  {
    // stop() may come at any moment, from the interrupt watch's thread.
    std::lock_guard lock(state_->mu);
    state_->listener = std::move(listener);
    if (state_->stopping) state_->listener.shutdownNow();
  }
  say("listening on ws://" + state_->listener.address() + "/ws/control");
  return {};
}

Error Daemon::serve() {
  State& st = *state_;
  devkit::WsServerLimits limits;
  limits.maxMessageBytes = kMaxRequestBytes;
  Error result;
  while (!st.stopping) {
    auto [sock, err] = st.listener.accept();
    if (err) {
      if (!st.stopping) result = Error::wrap("accept: ", err);
      break;
    }
    std::string peer = sock.remoteAddress();
    // Sessions that have ended are taken off the list (their threads are
    // about to return); the others count against --max-bridges.
    std::vector<std::thread> finished;
    std::unique_lock lock(st.mu);
    int64_t active = 0;
    for (auto it = st.running.begin(); it != st.running.end();) {
      bool ended;
      {
        std::lock_guard sl(it->session->mu);
        ended = it->session->ending;
      }
      if (ended) {
        finished.push_back(std::move(it->thread));
        it = st.running.erase(it);
      } else {
        ++active;
        ++it;
      }
    }
    const int64_t max = st.options.maxBridges;
    if (max > 0 && active >= max) {
      // One too many: told so and let go.
      lock.unlock();
      std::string many = max == 1 ? "one bridge" : std::to_string(max) + " bridges";
      (void)sock.write(devkit::refusalResponse(
                           503, Error::make("omrel-devd serves at most " + many + " at once")),
                       deadlineAfter(std::chrono::seconds(1)));
      sock.shutdownNow();
      say("turned away " + peer + ": already serving " + many + " (--max-bridges)");
    } else {
      auto s = std::make_shared<Session>();
      s->conn = WsServerConn(std::move(sock), limits);
      s->peer = peer;
      st.running.push_back({s, std::thread([&st, s] { st.runSession(s); })});
      lock.unlock();
    }
    for (std::thread& t : finished) t.join();
  }
  st.endSessions(true);
  return result;
}

void Daemon::stop() {
  State& st = *state_;
  {
    std::lock_guard lock(st.mu);
    st.stopping = true;
    st.listener.shutdownNow();
  }
  st.endSessions(false);
}

}  // namespace omrel::devd
