#include "greeting.h"

#include <utility>

namespace omrel::devkit {

std::optional<std::string> greetingOrderFault(std::string_view type, int64_t position) {
  if (position == 1 && type != helloRequestType) return "the first request must be hello";
  if (position == 2 && type != attachRequestType) {
    return "the second request must be browser.bridge.attach";
  }
  return std::nullopt;
}

std::optional<std::string> greetingReply(const ControlRequest& req,
                                         const GreetingAnswers& answers) {
  if (req.type == helloRequestType) {
    return resultReply(req.id, "{\"protocol\":" + std::to_string(answers.protocol) + "}");
  }
  if (req.type == attachRequestType) return resultReply(req.id, answers.attachResult);
  return std::nullopt;
}

namespace {

Result<GreetingRequest> answerOne(WsServerConn& conn, int64_t position,
                                  const GreetingAnswers& answers, Deadline deadline) {
  auto [msg, err] = conn.readMessage(deadline);
  if (err) return {{}, err};
  GreetingRequest got;
  got.text = msg.payload;
  auto [req, perr] = parseControlRequest(std::move(msg.payload));
  if (perr) return {{}, perr};
  if (auto fault = greetingOrderFault(req.type, position)) {
    std::string shown = got.text;
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
    return {{}, Error::make(*fault + ", got " + shown)};
  }
  // Either greeting type has a reply.
  if (Error werr = conn.writeText(*greetingReply(req, answers))) return {{}, werr};
  got.request = std::move(req);
  return {std::move(got), {}};
}

}  // namespace

Result<Greeting> answerGreeting(WsServerConn& conn, const GreetingAnswers& answers,
                                Deadline deadline) {
  Greeting g;
  auto hello = answerOne(conn, 1, answers, deadline);
  if (hello.err) return {{}, hello.err};
  g.hello = std::move(hello.value);
  auto attach = answerOne(conn, 2, answers, deadline);
  if (attach.err) return {{}, attach.err};
  g.attach = std::move(attach.value);
  return {std::move(g), {}};
}

}  // namespace omrel::devkit
