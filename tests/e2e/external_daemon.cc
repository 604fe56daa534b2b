/*
 * Runs a WebSocket daemon from another library as a child process and turns each line of its
 * standard output into an event a test can wait for. start launches python3 or node, starts a
 * reader thread running collect, and waits for the "listening" event to learn the port. collect
 * parses whole lines into DaemonEvents, queues them under mu_ and wakes waiters on cv_. When the
 * output ends it sets ended_, so waiters stop. The destructor sends quit and closes the input,
 * waits up to 10 s before killing, then interrupts the output and joins the reader.
 */
#include "external_daemon.h"

#include <utility>

#include "json/json.h"

namespace omrel::e2e {

const char* serverName(ServerKind kind) {
  return kind == ServerKind::python ? "python3-websockets" : "node-ws";
}

Result<std::unique_ptr<ExternalDaemon>> ExternalDaemon::start(ServerKind kind, bool echo) {
  std::unique_ptr<ExternalDaemon> d(new ExternalDaemon());
  devkit::ChildOptions opts;
  if (kind == ServerKind::python) {
    opts.argv = {"/usr/bin/python3", OMREL_INTEROP_DIR "/daemon.py"};
  } else {
    opts.argv = {"node", OMREL_INTEROP_NODE_DIR "/daemon.js"};
  }
  if (echo) opts.argv.push_back("--echo");
  opts.err = devkit::ChildOptions::Stream::inherit;
  Result<devkit::ChildProcess> child = devkit::ChildProcess::start(opts);
  if (child.err) return {nullptr, child.err};
  d->child_ = std::move(child.value);
  // The thread keeps a raw pointer to d; the destructor joins it before any member is destroyed.
  d->reader_ = std::thread([p = d.get()] { p->collect(); });
  // If the child exits without announcing a port, collect sets ended_ and this returns early
  // instead of waiting the full 30 s.
  std::optional<DaemonEvent> listening = d->next("listening", std::chrono::seconds(30));
  if (!listening) return {nullptr, Error::make(std::string(serverName(kind)) + " did not start")};
  d->address_ = "127.0.0.1:" + std::to_string(listening->port);
  return {std::move(d), {}};
}

ExternalDaemon::~ExternalDaemon() {
  (void)command(R"({"op":"quit"})");
  child_.in().close();
  if (!child_.waitFor(std::chrono::seconds(10))) child_.kill();
  child_.out().interrupt();
  if (reader_.joinable()) reader_.join();
}

Error ExternalDaemon::command(std::string_view json) {
  std::string line(json);
  line += '\n';
  return child_.in().write(line);
}

void ExternalDaemon::collect() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    Result<size_t> n = child_.out().read(chunk);
    if (n.err) break;
    buf.append(chunk, n.value);
    size_t start = 0;
    // Only complete lines are parsed: with buf "a\nb", "a" becomes an event and "b" stays in buf
    // for the next read.
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      DaemonEvent e;
      e.line = buf.substr(start, nl - start);
      std::string data, reason;
      const json::Field fields[] = {
          json::text("ev", &e.ev),        json::text("text", &e.text),
          json::text("data", &data),      json::text("reason", &reason),
          json::text("path", &e.path),    json::text("sha1", &e.sha1),
          json::integer("size", &e.size), json::integer("code", &e.code),
          json::integer("port", &e.port), json::boolean("binary", &e.binary),
      };
      (void)json::readRecord(e.line, fields);
      // Pong data and the close reason both land in text, so tests read one field whatever the
      // kind.
      if (e.ev == "pong") e.text = data;
      if (e.ev == "closed") e.text = reason;
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
      cv_.notify_all();
    }
    buf.erase(0, start);
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

std::optional<DaemonEvent> ExternalDaemon::next(std::string_view ev, Clock::duration within) {
  const Deadline deadline = deadlineAfter(within);
  std::unique_lock lock(mu_);
  std::optional<DaemonEvent> found;
  // Returns on a match, on ended_, or on timeout; in the last two cases found stays empty.
  cv_.wait_until(lock, deadline, [&] {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (it->ev == ev) {
        found = std::move(*it);
        events_.erase(it);
        return true;
      }
    }
    return ended_;
  });
  return found;
}

std::optional<DaemonEvent> ExternalDaemon::nextRequest(Clock::duration within) {
  const Deadline deadline = deadlineAfter(within);
  for (;;) {
    // Each wait gets what is left of one deadline, so skipped greetings never lengthen the total
    // wait.
    std::optional<DaemonEvent> e = next("message", deadline - Clock::now());
    if (!e) return e;
    // Matches these type members anywhere in the text, not only at its start.
    if (e->text.find("\"type\":\"hello\"") != std::string::npos ||
        e->text.find("\"type\":\"browser.bridge.attach\"") != std::string::npos) {
      continue;
    }
    return e;
  }
}

}  // namespace omrel::e2e
