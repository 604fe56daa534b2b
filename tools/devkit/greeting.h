// The daemon's side of the greeting that opens every connection: the bridge
// sends "hello" (id 1) and then "browser.bridge.attach" (id 2) with the
// browser's details, and waits for a success reply to each before anything
// else happens on the connection.
//
// answerGreeting does the whole exchange for a daemon that only needs a
// greeted connection (the end-to-end tests, the relay benchmark).
// greetingOrderFault and greetingReply are its two rules, for a daemon that
// answers requests one by one in a loop of its own (omrel-devd).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "control.h"
#include "ws_server.h"

namespace omrel::devkit {

inline constexpr std::string_view helloRequestType = "hello";
inline constexpr std::string_view attachRequestType = "browser.bridge.attach";

// What a daemon answers the greeting with.
struct GreetingAnswers {
  int64_t protocol = controlProtocolVersion;  // announced in the hello reply
  std::string_view attachResult = "{}";       // the attach reply's result, one JSON value
};

// Why a request of type cannot be request number position of a connection
// ("the first request must be hello", "the second request must be
// browser.bridge.attach"); nullopt when it can, or when position is past
// the greeting.
std::optional<std::string> greetingOrderFault(std::string_view type, int64_t position);

// The success reply to a greeting request: {"protocol":N} to "hello", the
// attach result to "browser.bridge.attach"; nullopt for any other type.
std::optional<std::string> greetingReply(const ControlRequest& req,
                                         const GreetingAnswers& answers = {});

// One greeting request as the bridge sent it.
struct GreetingRequest {
  ControlRequest request;
  std::string text;  // the message as received, its line feed included
};

struct Greeting {
  GreetingRequest hello;
  GreetingRequest attach;
};

// Reads the bridge's hello and attach requests on a connection past its
// handshake and answers each with its success reply; both must arrive by
// deadline. Fails with the read error, a message that is not a request
// (errNotARequest), a request out of order (its greetingOrderFault, ", got "
// and the message; the ids are not checked), or the write error.
[[nodiscard]] Result<Greeting> answerGreeting(WsServerConn& conn,
                                              const GreetingAnswers& answers = {},
                                              Deadline deadline = noDeadline);

}  // namespace omrel::devkit
