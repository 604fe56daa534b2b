// Tests of omrel-devd. The options are tested in-process; everything else
// drives the real executable over loopback sockets, as a bridge would.
#include "devd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "child_process.h"
#include "control.h"
#include "lines.h"
#include "platform/socket.h"
#include "testing/tempdir.h"
#include "websocket/frame.h"

namespace omrel::devd {
namespace {

using devkit::ChildProcess;
using devkit::LineSplitter;
using std::chrono::seconds;

// Generous bound for anything that should happen at once.
constexpr auto kPrompt = seconds(15);

// The interval is read in seconds with a fraction, so "0.25" becomes 250 ms, and each flag that
// takes no value only sets its bool.
TEST(DevdOptionsTest, ReadsEveryOption) {
  auto [o, err] =
      parseOptions({"--listen", "[::1]:0", "--bundles", "/b", "--interval", "0.25", "--count", "0",
                    "--window", "5", "--protocol", "3", "--refuse-greeting", "--close-after", "2",
                    "--stall", "--oversized", "--max-bridges", "3"});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(o.listen, "[::1]:0");
  EXPECT_EQ(o.bundlesDir, "/b");
  EXPECT_EQ(o.interval, std::chrono::milliseconds(250));
  EXPECT_EQ(o.count, 0);
  EXPECT_EQ(o.window, 5);
  EXPECT_EQ(o.protocol, 3);
  EXPECT_TRUE(o.refuseGreeting);
  EXPECT_EQ(o.closeAfter, 2);
  EXPECT_TRUE(o.stall);
  EXPECT_TRUE(o.oversized);
  EXPECT_EQ(o.maxBridges, 3);

  // With no arguments, parseOptions must yield the struct's own defaults; for example, count -1
  // means each bundle once.
  auto [d, derr] = parseOptions({});
  ASSERT_FALSE(derr);
  EXPECT_EQ(d.listen, "127.0.0.1:9700");
  EXPECT_EQ(d.count, -1);
  EXPECT_EQ(d.protocol, 2);
  EXPECT_EQ(d.maxBridges, 0);
}

// Each case must fail: a flag without its value, a malformed interval, an unknown flag, an empty
// protocol, or a count past int64 range. "0.25" is accepted, but "1.2345" (1234.5 ms) is refused.
// The values -1 for count and 0 for close-after, max-bridges and window are refused on the command
// line, although Options uses them internally to mean "each once" or "no limit".
TEST(DevdOptionsTest, RefusesBadOptions) {
  const std::vector<std::string> cases[] = {
      {"--listen"},           {"--interval", "soon"}, {"--interval", "1.2345"},
      {"--interval", "-1"},   {"--count", "-1"},      {"--count", "1e3"},
      {"--close-after", "0"}, {"--max-bridges", "0"}, {"--window", "0"},
      {"--protocol", ""},     {"--frobnicate"},       {"--count", "99999999999999999999"},
  };
  // args[0] names the failing case in the message.
  for (const auto& args : cases) EXPECT_TRUE(parseOptions(args).err) << args[0];
}

// Only *.json files are taken; notes.txt is ignored. The names come back sorted, so "a" comes
// before "b" whatever the order of writing. Whitespace around the object is accepted.
TEST(DevdBundlesTest, LoadsJsonObjectsInNameOrderAndRefusesOthers) {
  TempDir dir;
  dir.write("b.json", "{\"handover_id\":\"given\"}");
  dir.write("a.json", " {\"items\": [1, 2]}\n");
  dir.write("notes.txt", "not a bundle");
  auto [bundles, err] = loadBundles(dir.str());
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(bundles.size(), 2u);
  EXPECT_EQ(bundles[0].name, "a");
  EXPECT_EQ(bundles[1].name, "b");

  // A single JSON file that holds no object fails the whole load, and the error names that file.
  dir.write("c.json", "[1, 2]");
  auto bad = loadBundles(dir.str());
  ASSERT_TRUE(bad.err);
  EXPECT_NE(bad.err.text().find("c.json"), std::string::npos) << bad.err.text();

  // An empty folder is an error, and so is a missing one.
  TempDir empty;
  EXPECT_TRUE(loadBundles(empty.str()).err);
  EXPECT_TRUE(loadBundles(empty.str() + "/missing").err);
}

// The omrel-devd executable, its output collected line by line.
class Devd {
 public:
  // The daemon gets port 0, so the system picks a free port. The caller's arguments are appended
  // after --listen. stdin is null, and stderr is inherited so that the daemon's errors appear in
  // the test log.
  explicit Devd(std::vector<std::string> args) {
    devkit::ChildOptions o;
    o.argv = {OMREL_DEVD_PATH, "--listen", "127.0.0.1:0"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.in = devkit::ChildOptions::Stream::null;
    o.err = devkit::ChildOptions::Stream::inherit;
    auto [child, err] = ChildProcess::start(o);
    EXPECT_FALSE(err) << err.text();
    child_ = std::move(child);
    // The reader must start before waitForLine, because only collect() fills lines_.
    reader_ = std::thread([this] { collect(); });
    std::string first =
        waitForLine([](const std::string& l) { return l.rfind("listening on", 0) == 0; });
    // "listening on ws://127.0.0.1:PORT/ws/control"
    size_t at = first.find("ws://");
    if (at != std::string::npos) {
      address = first.substr(at + 5, first.find("/ws/control") - at - 5);
    }
    EXPECT_FALSE(address.empty()) << first;
  }

  // The child is ended before the join: collect() returns only when reading its output reports an
  // error, so joining first could block.
  ~Devd() {
    child_.kill();
    child_.wait();
    reader_.join();
  }

  // The first line, from the start, for which pred holds; empty after kPrompt.
  std::string waitForLine(const std::function<bool(const std::string&)>& pred, size_t from = 0) {
    // On each notify the scan restarts at index from. On a timeout, found stays empty and the
    // EXPECT fails, but the caller still gets the empty string rather than an abort.
    std::unique_lock lock(mu_);
    std::string found;
    bool ok = changed_.wait_for(lock, kPrompt, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (pred(lines_[i])) {
          found = lines_[i];
          return true;
        }
      }
      // Once the output has ended, no later line can match, so waiting stops early.
      return ended_;
    });
    // ok alone proves nothing: ended_ also satisfies the predicate when nothing matched.
    EXPECT_TRUE(ok && !found.empty()) << "no such line; output so far:\n" << joined();
    return found;
  }

  size_t lineCount() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

  // The lines so far, from index from on.
  std::vector<std::string> linesFrom(size_t from) {
    std::lock_guard lock(mu_);
    // from is clamped to the size, so an index past the end gives an empty vector instead of an
    // invalid iterator.
    return {lines_.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines_.size())),
            lines_.end()};
  }

  // Waits until count connections have ended (each ends with one line).
  void waitForSessionEnds(size_t count) {
    std::unique_lock lock(mu_);
    // ended_ stops the wait if the daemon exits before count connections have ended.
    bool ok = changed_.wait_for(lock, kPrompt, [&] { return sessionEnds_ >= count || ended_; });
    EXPECT_TRUE(ok && sessionEnds_ >= count) << joined();
  }

  size_t sessionEnds() {
    std::lock_guard lock(mu_);
    return sessionEnds_;
  }

  ChildProcess& process() { return child_; }
  std::string address;

 private:
  // Each chunk is split into lines under mu_, and waiters are woken after every chunk. A read
  // error marks the output as ended and stops the thread.
  void collect() {
    LineSplitter lines;
    char buf[4096];
    for (;;) {
      // The bytes read are added even when err is set, so a last chunk that arrives with the end
      // is not lost.
      auto [n, err] = child_.out().read(buf);
      std::lock_guard lock(mu_);
      lines.add({buf, n}, [&](std::string line) {
        // A connection ends either with a failed handshake line or with a "bridge ...
        // disconnected: ..." line. Counting both shapes gives the number of ended connections that
        // waitForSessionEnds compares against.
        if ((line.rfind("handshake with ", 0) == 0 &&
             line.find(" failed: ") != std::string::npos) ||
            (line.rfind("bridge ", 0) == 0 && line.find(" disconnected: ") != std::string::npos)) {
          ++sessionEnds_;
        }
        lines_.push_back(std::move(line));
      });
      if (err) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      changed_.notify_all();
    }
  }

  // Callers already hold mu_, so lines_ is read here without taking the lock again.
  std::string joined() {
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

  ChildProcess child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  size_t sessionEnds_ = 0;
  bool ended_ = false;
};

// This is the smallest upgrade request the tests use. The key is fixed, because the response's
// accept header is never checked, only its status line.
std::string upgradeRequest(const std::string& host) {
  return "GET /ws/control HTTP/1.1\r\nHost: " + host +
         "\r\nUser-Agent: devd-test\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
         "Upgrade: websocket\r\n\r\n";
}

// WebSocket frames from a client must be masked. This builds one final text frame with a fixed
// mask key.
std::string maskedText(std::string_view payload) {
  static const ws::MaskKey key = {1, 2, 3, 4};
  std::string out;
  ws::appendFrame(out, true, ws::opText, payload, &key);
  return out;
}

// A client of the daemon speaking the bridge's side of the protocol.
class Client {
 public:
  // Connects and sends the upgrade request; status is the response's status
  // line.
  void open(const std::string& address, const std::string& request = {}) {
    // A void function is used so that ASSERT_* can return early from open() alone. After the
    // status line is read, the socket stays usable for frames.
    auto [s, err] = TcpSocket::dial(address, deadlineAfter(kPrompt));
    ASSERT_FALSE(err) << err.text();
    sock_ = std::move(s);
    ASSERT_FALSE(
        sock_.write(request.empty() ? upgradeRequest(address) : request, deadlineAfter(kPrompt)));
    const Deadline d = deadlineAfter(kPrompt);
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      // Reading stops if the daemon closes or the deadline passes, so status holds whatever first
      // line arrived, possibly empty.
      if (!fill(d)) break;
    }
    size_t end = buf_.find("\r\n\r\n");
    status = buf_.substr(0, buf_.find("\r\n"));
    // Only the header is removed. Frame bytes read along with it stay in buf_ for readMessage.
    if (end != std::string::npos) buf_.erase(0, end + 4);
  }

  Error send(std::string_view bytes) { return sock_.write(bytes, deadlineAfter(kPrompt)); }
  Error sendText(std::string_view json) { return send(maskedText(json)); }

  // The next data message; empty with ok false when the daemon closed.
  std::string readMessage(bool* ok = nullptr) {
    // One deadline covers the whole message, not each read.
    const Deadline d = deadlineAfter(kPrompt);
    for (;;) {
      auto f = parser_.parseFrame(buf_);
      if (f.status == ws::FrameParser::FrameParse::Status::frame) {
        buf_.erase(0, f.consumed);
        // A close frame ends reading with ok false and keeps its payload in lastClose for checks
        // such as the --close-after one.
        if (f.header.opcode == ws::opClose) {
          lastClose = f.payload;
          break;
        }
        // Pings and pongs are skipped, so callers only ever see data messages.
        if (ws::isControl(f.header.opcode)) continue;
        if (ok) *ok = true;
        return f.payload;
      }
      // Any other parse status means more bytes are needed. If fill fails, the message ends with
      // ok false.
      if (f.status == ws::FrameParser::FrameParse::Status::fault || !fill(d)) break;
    }
    if (ok) *ok = false;
    return {};
  }

  // The reply to a request: the next message that is not an event. Events
  // that come first are kept for nextEvent.
  std::string reply() {
    // Replies are told apart from events only by the "\"type\":\"event\"" text. Deliveries that
    // the timer pushes between a request and its reply are queued in events_, not lost.
    for (;;) {
      bool ok;
      std::string m = readMessage(&ok);
      if (!ok || m.find("\"type\":\"event\"") == std::string::npos) return m;
      events_.push_back(std::move(m));
    }
  }

  // The next event, whether reply() has already met it or not.
  std::string nextEvent() {
    // Queued events are served first, so nextEvent keeps the daemon's delivery order across calls
    // to reply().
    if (events_.empty()) return readMessage();
    std::string m = std::move(events_.front());
    events_.pop_front();
    return m;
  }

  // The hello is sent as id 1 and the attach as id 2, so the tests number their later requests
  // from 3.
  void greet() {
    ASSERT_FALSE(
        sendText("{\"client\":\"omrel-bridge\",\"id\":1,\"protocols\":[2],\"type\":\"hello\"}\n"));
    helloReply = reply();
    ASSERT_FALSE(
        sendText("{\"browser\":\"chrome\",\"extension_version\":\"\",\"id\":2,\"type\":\"browser."
                 "bridge.attach\","
                 "\"user_agent\":\"\"}\n"));
    attachReply = reply();
  }

  // The connection is shut at once, without a close frame; the daemon sees this as a disconnect.
  void close() { sock_.shutdownNow(); }

  std::string status;
  std::string helloReply, attachReply;
  std::string lastClose;

 private:
  // Whatever arrived is kept even on error. false tells the caller to stop waiting for more.
  bool fill(Deadline d) {
    char b[65536];
    auto [n, err] = sock_.read(b, d);
    buf_.append(b, n);
    return !err;
  }

  TcpSocket sock_;
  std::string buf_;
  std::deque<std::string> events_;
  // Frames are parsed as the client side receives them from the daemon.
  ws::FrameParser parser_{ws::Role::client};
};

// This is the hello reply for the default --protocol 2.
const std::string kHelloReply = "{\"id\":1,\"result\":{\"protocol\":2},\"type\":\"result\"}";

// With no --bundles, the three built-in samples are delivered, each once, at 50 ms steps.
TEST(DevdTest, GreetsDeliversAndTakesAppliedReports) {
  Devd devd({"--interval", "0.05"});
  Client c;
  c.open(devd.address);
  ASSERT_EQ(c.status, "HTTP/1.1 101 Switching Protocols");
  c.greet();
  EXPECT_EQ(c.helloReply, kHelloReply);
  EXPECT_EQ(c.attachReply, "{\"id\":2,\"result\":{\"attached\":true},\"type\":\"result\"}");
  // The three built-in samples, each once.
  for (int64_t i = 0; i < 3; ++i) {
    std::string event = c.nextEvent();
    EXPECT_NE(event.find("\"event\":\"browser.session.deliver\""), std::string::npos) << event;
    EXPECT_NE(event.find("\"type\":\"event\""), std::string::npos) << event;
    size_t at = event.find("\"handover_id\":\"");
    ASSERT_NE(at, std::string::npos) << event;
    // at + 15 skips the 15 characters of "\"handover_id\":\"", and the length runs to the next
    // quote.
    std::string id = event.substr(at + 15, event.find('"', at + 15) - at - 15);
    // Ids 3, 4 and 5 follow greet's ids 1 and 2; each reply must echo its own id.
    ASSERT_FALSE(c.sendText("{\"applied\":2,\"handover_id\":\"" + id + "\",\"id\":" +
                            std::to_string(3 + i) + ",\"type\":\"browser.session.applied\"}\n"));
    EXPECT_EQ(c.reply(), "{\"id\":" + std::to_string(3 + i) +
                             ",\"result\":{\"ok\":true},\"type\":\"result\"}");
    // The "<- " line confirms that the daemon logged the report with its members in this order.
    devd.waitForLine([&](const std::string& l) {
      return l.rfind("<- browser.session.applied id=" + std::to_string(3 + i) +
                         " applied=2 handover_id=\"" + id + "\"",
                     0) == 0;
    });
  }
  // An unknown request gets an error reply naming it.
  ASSERT_FALSE(c.sendText("{\"id\":6,\"type\":\"frobnicate\"}"));
  // An unknown type gets an error reply carrying the request's id; the connection stays open.
  EXPECT_EQ(c.reply(),
            "{\"error\":{\"code\":\"unknown_request\",\"message\":\"omrel-devd does not know the "
            "request type \\\"frobnicate\\\"\"},\"id\":6,\"type\":\"error\"}");
}

// Each block starts its own daemon, and the Devd destructor kills it when the block ends.
TEST(DevdTest, FaultModesBehaveAsDocumented) {
  {
    Devd devd({"--refuse-greeting"});
    Client c;
    c.open(devd.address);
    c.greet();
    EXPECT_EQ(c.helloReply,
              "{\"error\":{\"code\":\"refused\",\"message\":\"omrel-devd was told to refuse the "
              "greeting\"},\"id\":1,\"type\":\"error\"}");
  }
  {
    Devd devd({"--protocol", "1"});
    Client c;
    c.open(devd.address);
    c.greet();
    // The hello reply announces the protocol given by --protocol, even though the client offered
    // only 2.
    EXPECT_EQ(c.helloReply, "{\"id\":1,\"result\":{\"protocol\":1},\"type\":\"result\"}");
  }
  {
    // The fourth delivery is expected to be the oversized one. Its id is the bundle name plus the
    // delivery number, just as the first delivery of the cookies sample is "sample-cookies-1".
    Devd devd({"--oversized", "--count", "4", "--interval", "0"});
    Client c;
    c.open(devd.address);
    c.greet();
    std::string last;
    for (int i = 0; i < 4; ++i) last = c.nextEvent();
    // Above 1 MiB even without "id" and "event", as the bridge would write it.
    EXPECT_GT(last.size(), 1048576u + 64);
    EXPECT_NE(last.find("\"handover_id\":\"oversized-4\""), std::string::npos);
  }
  {
    // After the one delivery is reported, the daemon should close the connection with a normal
    // close code and a reason.
    Devd devd({"--close-after", "1", "--interval", "0"});
    Client c;
    c.open(devd.address);
    c.greet();
    std::string event = c.nextEvent();
    ASSERT_FALSE(event.empty());
    ASSERT_FALSE(
        c.sendText("{\"applied\":1,\"handover_id\":\"sample-cookies-1\",\"id\":3,\"type\":"
                   "\"browser.session.applied\"}"));
    bool ok = true;
    while (ok) c.readMessage(&ok);
    EXPECT_EQ(c.lastClose, ws::closePayload(1000, "omrel-devd: closing after 1 bundles"));
  }
  {
    // greet() is not used here: it would wait kPrompt for a reply that never comes.
    Devd devd({"--stall"});
    Client c;
    c.open(devd.address);
    ASSERT_FALSE(
        c.sendText("{\"client\":\"omrel-bridge\",\"id\":1,\"protocols\":[2],\"type\":\"hello\"}"));
    devd.waitForLine([](const std::string& l) {
      return l.find("(stalled: not answered)") != std::string::npos;
    });
    // Nothing comes back: the daemon only ends the connection when told to stop.
    devd.process().terminate();
    bool ok;
    c.readMessage(&ok);
    EXPECT_FALSE(ok);
  }
}

// The event's id is taken out as in the first test; the result is empty when the event has no
// handover_id.
std::string handoverOf(const std::string& event) {
  size_t at = event.find("\"handover_id\":\"");
  if (at == std::string::npos) return {};
  return event.substr(at + 15, event.find('"', at + 15) - at - 15);
}

std::string appliedRequest(int64_t id, const std::string& handover) {
  return "{\"applied\":1,\"handover_id\":\"" + handover + "\",\"id\":" + std::to_string(id) +
         ",\"type\":\"browser.session.applied\"}";
}

std::string okReply(int64_t id) {
  return "{\"id\":" + std::to_string(id) + ",\"result\":{\"ok\":true},\"type\":\"result\"}";
}

// Both clients are greeted before any delivery is read, so their sessions overlap.
TEST(DevdTest, ServesSeveralBridgesAtOnceEachWithItsOwnBundles) {
  Devd devd({"--interval", "0.05"});
  Client a, b;
  a.open(devd.address);
  b.open(devd.address);
  ASSERT_EQ(a.status, "HTTP/1.1 101 Switching Protocols");
  ASSERT_EQ(b.status, "HTTP/1.1 101 Switching Protocols");
  a.greet();
  b.greet();
  EXPECT_EQ(a.helloReply, kHelloReply);
  EXPECT_EQ(b.helloReply, kHelloReply);
  // Each connection gets the three samples, under hand-over ids of its own.
  std::vector<std::string> ofA, ofB;
  for (int i = 0; i < 3; ++i) {
    ofA.push_back(handoverOf(a.nextEvent()));
    ofB.push_back(handoverOf(b.nextEvent()));
  }
  for (const std::string& id : ofA) {
    ASSERT_FALSE(id.empty());
    // No id of A appears among B's, because the counter is shared across connections.
    EXPECT_EQ(std::find(ofB.begin(), ofB.end(), id), ofB.end()) << id;
  }
  // Each connection's reports are checked against its own deliveries: A's
  // own bundle passes, B's bundle reported on A draws a warning. While both
  // are connected, each line starts with its connection's address.
  // A delivery's line comes after its event: wait for the last ones.
  for (const std::string& id : {ofA[2], ofB[2]}) {
    devd.waitForLine([&](const std::string& l) {
      return l.find("-> browser.session.deliver handover_id=\"" + id + "\"") != std::string::npos;
    });
  }
  size_t from = devd.lineCount();
  ASSERT_FALSE(a.sendText(appliedRequest(3, ofA[0])));
  EXPECT_EQ(a.reply(), okReply(3));
  ASSERT_FALSE(a.sendText(appliedRequest(4, ofB[0])));
  EXPECT_EQ(a.reply(), okReply(4));
  // The warning is the last expected line, so the snapshot is taken only once it has appeared.
  devd.waitForLine([](const std::string& l) { return l.find("warning: ") != std::string::npos; },
                   from);
  const std::string expected[] = {
      "<- browser.session.applied id=3 applied=1 handover_id=\"" + ofA[0] + "\"",
      "<- browser.session.applied id=4 applied=1 handover_id=\"" + ofB[0] + "\"",
      "warning: no bundle with this handover_id was delivered on this connection"};
  std::vector<std::string> lines = devd.linesFrom(from);
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("127.0.0.1:", 0), 0u) << lines[i];
    EXPECT_EQ(lines[i].substr(lines[i].find(' ') + 1), expected[i]);
  }

  // One connection ending leaves the other served, its lines plain again.
  a.close();
  devd.waitForSessionEnds(1);
  ASSERT_FALSE(b.sendText(appliedRequest(3, ofB[1])));
  EXPECT_EQ(b.reply(), okReply(3));
  devd.waitForLine([&](const std::string& l) {
    return l == "<- browser.session.applied id=3 applied=1 handover_id=\"" + ofB[1] + "\"";
  });
}

TEST(DevdTest, WarnsOfEveryWrongReportAndCountsTheUnreportedAtDisconnect) {
  // An interval of 0 delivers the three samples back to back before any report is sent.
  Devd devd({"--interval", "0"});
  Client c;
  c.open(devd.address);
  c.greet();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(handoverOf(c.nextEvent()));
  for (const std::string& id : ids) {
    devd.waitForLine([&](const std::string& l) {
      return l.find("-> browser.session.deliver handover_id=\"" + id + "\"") != std::string::npos;
    });
  }
  // This builds a report from the given members plus the request type.
  auto report = [&](std::string_view members) {
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict, falsely)
    // about a chain of operator+ here.
    std::string r = "{";
    r += members;
    r += ",\"type\":\"browser.session.applied\"}";
    return r;
  };
  struct Case {
    std::string request;
    std::vector<std::string> warnings;
  };
  const std::string unknown =
      "warning: no bundle with this handover_id was delivered on this connection";
  // Each case lists the warnings expected, in order. The duplicate report on ids[0] warns once. A
  // bad count and an unknown id each warn, so 2.5 on "nobody-8" gives two warnings. A report
  // without a handover_id gets no unknown-id warning.
  const Case cases[] = {
      {report("\"applied\":2,\"handover_id\":\"" + ids[0] + "\",\"id\":3"), {}},
      {report("\"applied\":2,\"handover_id\":\"" + ids[0] + "\",\"id\":4"),
       {"warning: a second report for this handover_id"}},
      {report("\"applied\":1,\"handover_id\":\"nobody-7\",\"id\":5"), {unknown}},
      {report("\"applied\":-5,\"handover_id\":\"" + ids[1] + "\",\"id\":6"),
       {"warning: a negative applied count (-5)"}},
      {report("\"applied\":2.5,\"handover_id\":\"nobody-8\",\"id\":7"),
       {"warning: \"applied\" is not an integer: 2.5", unknown}},
      {report("\"applied\":\"3\",\"handover_id\":\"nobody-8\",\"id\":8"),
       {"warning: \"applied\" is not an integer: \"3\"", unknown}},
      {report("\"handover_id\":\"nobody-9\",\"id\":9"),
       {"warning: a report without an applied count", unknown}},
      {report("\"applied\":0,\"id\":10"), {"warning: a report without a handover_id"}},
  };
  // Request ids start at 3 to follow greet's two, and must match okReply(id).
  int64_t id = 3;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    size_t from = devd.lineCount();
    ASSERT_FALSE(c.sendText(k.request));
    EXPECT_EQ(c.reply(), okReply(id));
    // The warnings follow the request's line; a warning not expected shows
    // up at the latest among the next case's lines.
    std::string shown = devd.waitForLine(
        [&](const std::string& l) { return l.rfind("<- browser.session.applied id=", 0) == 0; },
        from);
    // Waiting for the last expected warning ensures that all of this case's lines are in before
    // the count.
    if (!k.warnings.empty()) {
      devd.waitForLine([&](const std::string& l) { return l == k.warnings.back(); }, from);
    }
    std::vector<std::string> lines = devd.linesFrom(from);
    std::vector<std::string> warnings;
    for (const std::string& l : lines) {
      if (l.rfind("warning: ", 0) == 0) warnings.push_back(l);
    }
    // All warning lines since from are compared in order, so a missing or extra warning fails the
    // case.
    EXPECT_EQ(warnings, k.warnings) << shown;
    ++id;
  }
  // ids[0] and ids[1] are reported (the second with a bad count), ids[2] is not.
  c.close();
  std::string gone = devd.waitForLine(
      [](const std::string& l) { return l.find(" disconnected: ") != std::string::npos; });
  // Eight reports are counted, one per applied request, whether or not it drew a warning. Only
  // ids[2] was never reported.
  EXPECT_NE(gone.find("(3 delivered, 8 reported, 1 unreported)"), std::string::npos) << gone;
}

// A window of 2 with a count of 4 makes the daemon pause after every two unreported bundles.
TEST(DevdTest, WindowHoldsBackBundlesUntilReportsComeIn) {
  Devd devd({"--interval", "0", "--window", "2", "--count", "4"});
  Client c;
  c.open(devd.address);
  c.greet();
  // This counts every deliver line since the daemon started.
  auto delivered = [&] {
    size_t n = 0;
    for (const std::string& l : devd.linesFrom(0))
      n += l.rfind("-> browser.session.deliver", 0) == 0;
    return n;
  };
  std::vector<std::string> ids = {handoverOf(c.nextEvent()), handoverOf(c.nextEvent())};
  size_t from = 0;
  // In the first pass, two bundles are out and the third waits. Reporting ids[0] frees a slot, and
  // the third arrives. In the second pass three bundles are out; reporting ids[1] lets the fourth
  // through.
  for (size_t held = 1; held <= 2; ++held) {
    // Two without a report: the next one waits, and says so.
    devd.waitForLine(
        [](const std::string& l) {
          return l.rfind("waiting: 2 bundles without a report (--window 2)", 0) == 0;
        },
        from);
    EXPECT_EQ(delivered(), held + 1);
    from = devd.lineCount();
    // The requests are numbered 3 and 4, after greet's ids.
    const int64_t id = static_cast<int64_t>(held) + 2;
    ASSERT_FALSE(c.sendText(appliedRequest(id, ids[held - 1])));
    EXPECT_EQ(c.reply(), okReply(id));
    ids.push_back(handoverOf(c.nextEvent()));
  }
  for (int64_t id : {5, 6}) {
    // Ids 5 and 6 report ids[2] and ids[3], the third and fourth deliveries.
    ASSERT_FALSE(c.sendText(appliedRequest(id, ids[static_cast<size_t>(id - 3)])));
    EXPECT_EQ(c.reply(), okReply(id));
  }
  // Waiting for the last report's line ensures the disconnect summary counts it.
  devd.waitForLine(
      [](const std::string& l) { return l.rfind("<- browser.session.applied id=6", 0) == 0; });
  c.close();
  std::string gone = devd.waitForLine(
      [](const std::string& l) { return l.find(" disconnected: ") != std::string::npos; });
  EXPECT_NE(gone.find("(4 delivered, 4 reported, 0 unreported)"), std::string::npos) << gone;
}

TEST(DevdBundlesTest, TheExampleFolderHoldsTheBuiltInSamples) {
  // OMREL_EXAMPLE_BUNDLES_DIR must load without error and match the built-in samples one by one.
  auto [loaded, err] = loadBundles(OMREL_EXAMPLE_BUNDLES_DIR);
  ASSERT_FALSE(err) << err.text();
  std::vector<Bundle> builtIn = sampleBundles();
  ASSERT_EQ(loaded.size(), builtIn.size());
  for (size_t i = 0; i < loaded.size(); ++i) {
    EXPECT_EQ(loaded[i].name, builtIn[i].name);
    // Both sides go through withHandoverId with the same id "x", so they are compared in the same
    // form.
    auto [a, aerr] = devkit::withHandoverId(loaded[i].json, "x");
    auto [b, berr] = devkit::withHandoverId(builtIn[i].json, "x");
    EXPECT_EQ(a, b) << loaded[i].name;
  }
}

TEST(DevdTest, MaxBridgesTurnsAwayOneTooMany) {
  for (size_t max : {1, 2}) {
    SCOPED_TRACE("--max-bridges " + std::to_string(max));
    Devd devd({"--max-bridges", std::to_string(max)});
    // These clients are upgraded but never greeted, and they still fill the slots.
    std::vector<Client> served(max);
    for (Client& c : served) {
      c.open(devd.address);
      ASSERT_EQ(c.status, "HTTP/1.1 101 Switching Protocols");
    }
    Client extra;
    extra.open(devd.address);
    // The client one past the limit gets 503 instead of an upgrade, and the daemon logs a
    // turned-away line.
    EXPECT_EQ(extra.status, "HTTP/1.1 503 Service Unavailable");
    devd.waitForLine([](const std::string& l) {
      return l.rfind("turned away ", 0) == 0 && l.find("(--max-bridges)") != std::string::npos;
    });
    // A slot that frees up is served again.
    served[0].close();
    // Waiting for the end line makes sure the daemon has freed the slot before next connects;
    // otherwise next could be turned away too.
    devd.waitForSessionEnds(1);
    Client next;
    next.open(devd.address);
    next.greet();
    EXPECT_EQ(next.helloReply, kHelloReply);
  }
}

TEST(DevdTest, StopsCleanlyOnSigterm) {
  Devd devd({});
  Client c;
  c.open(devd.address);
  c.greet();
  // A clean stop means exit code 0, no death by signal, and a final "stopped" line.
  devd.process().terminate();
  auto st = devd.process().waitFor(kPrompt);
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->signaled);
  EXPECT_EQ(st->code, 0);
  devd.waitForLine([](const std::string& l) { return l == "stopped"; });
}

// Random bytes, mangled requests and malformed frames: the daemon drops each
// such client and keeps serving; a proper client is still greeted.
TEST(DevdFuzzTest, DropsMisbehavingClientsAndKeepsServing) {
  // With count 0 bundles keep coming without end, so the proper client in every 40th round is
  // still being fed.
  Devd devd({"--interval", "0.01", "--count", "0"});
  // A fixed seed sends the same bytes on every run, so a failure can be reproduced.
  std::mt19937 rng(20240601);
  auto byte = [&] { return static_cast<char>(rng() & 0xff); };
  auto randomBytes = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += byte();
    return s;
  };
  auto randomFrame = [&] {
    // A header with random bits, a random length form, maybe a mask, and a
    // payload that may be shorter than announced.
    // Half of them start as a real frame would, so the checks behind the
    // first byte are reached too.
    static const uint8_t kOpcodes[] = {ws::opContinuation, ws::opText, ws::opBinary,
                                       ws::opClose,        ws::opPing, ws::opPong};
    std::string f;
    if (rng() % 2 == 0) {
      f += byte();
    } else {
      // 0x80 sets the final-frame bit half the time, together with a valid opcode.
      f += static_cast<char>((rng() % 2 ? 0x80 : 0) | kOpcodes[rng() % std::size(kOpcodes)]);
    }
    const unsigned form = rng() % 4;
    const bool mask = rng() % 4 != 0;
    unsigned char b1 = mask ? 0x80 : 0;
    size_t payload = 0;
    // Form 0 uses the 7-bit length, 0 to 125. Form 1 announces a 16-bit length.
    if (form == 0) {
      payload = rng() % 126;
      f += static_cast<char>(b1 | payload);
    } else if (form == 1) {
      payload = rng() % 70000;
      f += static_cast<char>(b1 | 126);
      f += static_cast<char>(payload >> 8);
      f += static_cast<char>(payload & 0xff);
      // The 16-bit field carries only the low bits, so payload is cut to what was announced; for
      // example, 69999 becomes 4463.
      payload &= 0xffff;
    } else if (form == 2) {
      // Form 2 announces a random 64-bit length but sends at most 63 bytes.
      f += static_cast<char>(b1 | 127);
      f += randomBytes(8);
      payload = rng() % 64;
    } else {
      // Form 3 sets the mask bit and length at random, then sends 0 to 31 bytes regardless.
      f += byte();
      payload = rng() % 32;
    }
    if (mask) f += randomBytes(4);
    // One frame in three carries half of its payload, which leaves it cut short.
    f += randomBytes(rng() % 3 == 0 ? payload / 2 : payload);
    return f;
  };
  // These are complete text frames whose JSON is odd: missing members, extreme or overflowing
  // numbers, escaped control and surrogate characters, unbalanced nesting, stray leading bytes,
  // and an empty payload.
  const std::string requests[] = {
      "{\"id\":1,\"type\":\"hello\"}",
      "{\"id\":9223372036854775807,\"type\":\"browser.session.applied\",\"applied\":\"x\"}",
      "{\"id\":-1,\"type\":\"browser.bridge.attach\",\"browser\":null}",
      "{\"id\":2,\"type\":\"\\u0000\\ud800\"}",
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",
      "{\"id\":1e400,\"type\":\"hello\"}",
      "\xff\xfe{}",
      "",
  };

  // Session ends are counted from here, so each round can wait for exactly one more.
  size_t ended = devd.sessionEnds();
  for (int round = 0; round < 240; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string bytes;
    std::string request = upgradeRequest(devd.address);
    // Six kinds of input are sent in turn; 240 rounds give 40 of each.
    switch (round % 6) {
      case 0:  // not HTTP at all
        bytes = randomBytes(1 + rng() % 3000);
        break;
      case 1:  // a request with bytes flipped
        // Three random positions are overwritten, which may or may not leave a valid request.
        for (int i = 0; i < 3; ++i) request[rng() % request.size()] = byte();
        bytes = request;
        break;
      case 2:  // random bytes after a good handshake
        bytes = request + randomBytes(1 + rng() % 3000);
        break;
      case 3:  // malformed frames
        bytes = request;
        for (int n = 1 + rng() % 5; n > 0; --n) bytes += randomFrame();
        break;
      case 4:  // well-formed frames that are no requests, or odd ones
        bytes = request;
        for (int n = 1 + rng() % 4; n > 0; --n)
          bytes += maskedText(requests[rng() % std::size(requests)]);
        break;
      case 5:  // a good start cut off in the middle of a frame
        bytes = request + maskedText("{\"id\":1,\"type\":\"hello\"}");
        // 1 to 10 bytes are cut from the end, and the 23-byte payload is cut short with them.
        bytes.resize(bytes.size() - 1 - rng() % 10);
        break;
    }
    auto [sock, err] = TcpSocket::dial(devd.address, deadlineAfter(kPrompt));
    ASSERT_FALSE(err) << err.text();
    (void)sock.write(bytes, deadlineAfter(kPrompt));
    sock.shutdownNow();
    // Every client must produce exactly one end line, and a zero-length wait confirms that the
    // daemon process is still running.
    devd.waitForSessionEnds(++ended);
    ASSERT_FALSE(devd.process().waitFor(std::chrono::seconds(0)).has_value()) << "omrel-devd ended";

    // Rounds 39, 79 and so on (six in all) check that a proper client is still greeted normally.
    if (round % 40 == 39) {
      Client c;
      c.open(devd.address);
      ASSERT_EQ(c.status, "HTTP/1.1 101 Switching Protocols");
      c.greet();
      EXPECT_EQ(c.helloReply, kHelloReply);
      c.close();
      devd.waitForSessionEnds(++ended);
    }
  }
}

}  // namespace
}  // namespace omrel::devd
