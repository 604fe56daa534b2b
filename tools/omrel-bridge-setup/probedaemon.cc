#include "probedaemon.h"

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "greeting.h"
#include "platform/socket.h"
#include "ws_server.h"

namespace omrel::setup {
namespace {

class Server final : public ProbeDaemon {
 public:
  explicit Server(TcpListener listener) : listener_(std::move(listener)) {
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~Server() override {
    listener_.shutdownNow();
    accepter_.join();
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    for (Session& s : sessions_) s.conn.shutdownNow();
    for (Session& s : sessions_) s.thread.join();
  }
  const std::string& address() const override { return listener_.address(); }
  int greeted() const override { return greeted_.load(); }

 private:
  struct Session {
    devkit::WsServerConn conn;
    std::thread thread;
  };

  void acceptLoop() {
    for (;;) {
      auto [sock, err] = listener_.accept();
      if (err) return;  // shut down
      std::lock_guard<std::mutex> g(mu_);
      if (stopping_) return;
      Session& s = sessions_.emplace_back();
      s.conn = devkit::WsServerConn(std::move(sock));
      s.thread = std::thread([this, &s] { serve(s.conn); });
    }
  }

  // The greeting, then nothing: every message the bridge sends later is
  // read and left unanswered until it closes the connection.
  void serve(devkit::WsServerConn& conn) {
    if (conn.handshake("/ws/control")) return;
    if (devkit::answerGreeting(conn, {}, Clock::now() + std::chrono::seconds(10)).err) return;
    greeted_.fetch_add(1);
    while (!conn.readMessage().err) {
    }
  }

  TcpListener listener_;
  std::thread accepter_;
  std::mutex mu_;
  bool stopping_ = false;
  std::list<Session> sessions_;  // stable addresses for the threads
  std::atomic<int> greeted_{0};
};

}  // namespace

Result<std::unique_ptr<ProbeDaemon>> ProbeDaemon::start() {
  auto [listener, err] = TcpListener::listen("127.0.0.1:0");
  if (err) return {nullptr, Error::wrap("listen on 127.0.0.1: ", err)};
  return {std::make_unique<Server>(std::move(listener)), {}};
}

}  // namespace omrel::setup
