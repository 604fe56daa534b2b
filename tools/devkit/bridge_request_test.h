// Test support for the devkit's server side: the WebSocket upgrade request
// exactly as the bridge writes it. Header only, used by the tests alone.
#pragma once

#include <string>

namespace omrel::devkit::testing {

inline const std::string kBridgeRequest =
    "GET /ws/control HTTP/1.1\r\n"
    "Host: 127.0.0.1:9700\r\n"
    "User-Agent: omrel-bridge/0.1.0\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "Upgrade: websocket\r\n"
    "\r\n";

}  // namespace omrel::devkit::testing
