#include "ws_handshake_server.h"

#include <optional>
#include <utility>

#include "base/ascii.h"
#include "websocket/base64.h"
#include "websocket/handshake.h"

namespace omrel::devkit {

const Error& errHandshakeTooLarge =
    Error::keep(Error::make("request head is larger than 8192 bytes"));
const Error& errBadRequestLine = Error::keep(Error::make("malformed request line"));
const Error& errMethodNotGet = Error::keep(Error::make("method is not GET"));
const Error& errOldHttpVersion = Error::keep(Error::make("HTTP version is below 1.1"));
const Error& errPathNotFound = Error::keep(Error::make("no WebSocket endpoint at this path"));
const Error& errBadHeaderLine = Error::keep(Error::make("malformed header line"));
const Error& errNoHost = Error::keep(Error::make("no Host header"));
const Error& errNotUpgrade = Error::keep(Error::make("not a WebSocket upgrade request"));
const Error& errBadKey = Error::keep(Error::make("Sec-WebSocket-Key is not 16 bytes in base64"));
const Error& errUnsupportedVersion = Error::keep(Error::make("Sec-WebSocket-Version is not 13"));
const Error& errHasBody = Error::keep(Error::make("upgrade request has a body"));

namespace {

// RFC 9110 token characters.
bool isTchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTchar(c)) return false;
  }
  return true;
}

using ascii::equalFold;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated list holds token (ASCII case ignored).
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (equalFold(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

HandshakeRead refuse(const Error& why, int status) {
  HandshakeRead r;
  r.status = HandshakeRead::Status::refused;
  r.refusal = why;
  r.httpStatus = status;
  return r;
}

// Checks "METHOD SP TARGET SP HTTP/d.d"; fills target. Returns the refusal,
// or nothing.
std::optional<HandshakeRead> checkRequestLine(std::string_view line, std::string* target) {
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return refuse(errBadRequestLine, 400);
  std::string_view method = line.substr(0, sp1);
  std::string_view tgt = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method) || tgt.empty()) return refuse(errBadRequestLine, 400);
  for (unsigned char c : tgt) {
    // A target is visible ASCII; anything else cannot come from a client.
    if (c <= ' ' || c >= 0x7f) return refuse(errBadRequestLine, 400);
  }
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return refuse(errBadRequestLine, 400);
  }
  if (method != "GET") return refuse(errMethodNotGet, 405);
  if (version[5] == '0' || (version[5] == '1' && version[7] == '0')) {
    return refuse(errOldHttpVersion, 400);
  }
  *target = std::string(tgt);
  return std::nullopt;
}

// What the header lines say, beyond what goes into the request itself.
struct HeaderFacts {
  int hosts = 0, keys = 0;
  std::string upgrade, connection, version;  // lists, repeated headers joined by commas
  bool versionSeen = false, body = false;
};

// A head without its end yet: refuses what cannot become a request without
// waiting for the rest (a method token broken by a non-token byte, a complete
// bad first line, a head past the bound); nothing while it may still.
std::optional<HandshakeRead> refuseUnfinished(std::string_view bytes) {
  size_t firstEol = bytes.find("\r\n");
  if (firstEol != std::string_view::npos) {
    std::string target;
    if (auto r = checkRequestLine(bytes.substr(0, firstEol), &target)) return r;
  } else {
    for (unsigned char c : bytes.substr(0, bytes.find(' '))) {
      if (!isTchar(c)) return refuse(errBadRequestLine, 400);
    }
  }
  if (bytes.size() >= maxHandshakeBytes) return refuse(errHandshakeTooLarge, 431);
  return std::nullopt;
}

// Takes one header the server looks at into req and facts; the others are
// ignored. A header that is a list (repeated, its values are joined by
// commas) is appended to.
void takeHeader(std::string_view name, std::string_view value, HandshakeRequest& req,
                HeaderFacts& facts) {
  const std::pair<std::string_view, std::string*> lists[] = {
      {"Upgrade", &facts.upgrade},
      {"Connection", &facts.connection},
      {"Sec-WebSocket-Version", &facts.version},
      {"Sec-WebSocket-Protocol", &req.protocols},
      {"Sec-WebSocket-Extensions", &req.extensions},
  };
  for (const auto& [listName, list] : lists) {
    if (!equalFold(name, listName)) continue;
    if (!list->empty()) *list += ',';
    *list += value;
  }
  if (equalFold(name, "Sec-WebSocket-Version")) facts.versionSeen = true;
  if (equalFold(name, "Host")) {
    ++facts.hosts;
    req.host = std::string(value);
  } else if (equalFold(name, "Sec-WebSocket-Key")) {
    ++facts.keys;
    req.key = std::string(value);
  } else if (equalFold(name, "User-Agent")) {
    req.userAgent = std::string(value);
  } else if (equalFold(name, "Content-Length")) {
    facts.body = facts.body || value != "0";
  } else if (equalFold(name, "Transfer-Encoding")) {
    facts.body = true;
  }
}

// Reads the header lines (lines, after the request line) into req and facts.
// Returns the refusal of a malformed line, or nothing.
std::optional<HandshakeRead> readHeaderLines(std::string_view rest, HandshakeRequest& req,
                                             HeaderFacts& facts) {
  while (!rest.empty()) {
    size_t next = rest.find("\r\n");
    std::string_view line = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 2);
    // Obsolete line folding and stray CR or LF bytes are refused outright.
    if (line.empty() || line.front() == ' ' || line.front() == '\t' ||
        line.find_first_of("\r\n") != std::string_view::npos) {
      return refuse(errBadHeaderLine, 400);
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      return refuse(errBadHeaderLine, 400);
    }
    takeHeader(line.substr(0, colon), trim(line.substr(colon + 1)), req, facts);
  }
  return std::nullopt;
}

// Checks that a well-formed request is an upgrade for path. Returns the
// refusal, or nothing.
std::optional<HandshakeRead> checkUpgrade(const HandshakeRequest& req, const HeaderFacts& facts,
                                          std::string_view path) {
  std::string_view targetPath = std::string_view(req.target).substr(0, req.target.find('?'));
  if (targetPath != path) return refuse(errPathNotFound, 404);
  if (facts.hosts != 1) return refuse(errNoHost, 400);
  if (!hasToken(facts.upgrade, "websocket") || !hasToken(facts.connection, "upgrade")) {
    return refuse(errNotUpgrade, 400);
  }
  if (!facts.versionSeen || trim(facts.version) != "13") {
    return refuse(errUnsupportedVersion, 426);
  }
  if (facts.keys != 1) return refuse(errBadKey, 400);
  auto decoded = base64Decode(req.key);
  if (decoded.err || decoded.value.size() != 16) return refuse(errBadKey, 400);
  if (facts.body) return refuse(errHasBody, 400);
  return std::nullopt;
}

}  // namespace

HandshakeRead readHandshakeRequest(std::string_view bytes, std::string_view path) {
  size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (auto r = refuseUnfinished(bytes)) return *r;
    return {};
  }
  size_t consumed = end + 4;
  if (consumed > maxHandshakeBytes) return refuse(errHandshakeTooLarge, 431);

  std::string_view head = bytes.substr(0, end);
  size_t eol = head.find("\r\n");
  HandshakeRequest req;
  if (auto r = checkRequestLine(head.substr(0, eol), &req.target)) return *r;
  HeaderFacts facts;
  std::string_view lines =
      eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  if (auto r = readHeaderLines(lines, req, facts)) return *r;
  if (auto r = checkUpgrade(req, facts, path)) return *r;

  HandshakeRead r;
  r.status = HandshakeRead::Status::request;
  r.request = std::move(req);
  r.consumed = consumed;
  return r;
}

std::string switchingProtocolsResponse(std::string_view key) {
  return "HTTP/1.1 101 Switching Protocols\r\n"
         "Upgrade: websocket\r\n"
         "Connection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         ws::acceptKey(key) + "\r\n\r\n";
}

std::string refusalResponse(int httpStatus, const Error& reason) {
  const char* phrase = "Bad Request";
  switch (httpStatus) {
    case 404:
      phrase = "Not Found";
      break;
    case 405:
      phrase = "Method Not Allowed";
      break;
    case 426:
      phrase = "Upgrade Required";
      break;
    case 431:
      phrase = "Request Header Fields Too Large";
      break;
    case 503:
      phrase = "Service Unavailable";
      break;
  }
  std::string body = reason.text() + "\n";
  std::string out = "HTTP/1.1 " + std::to_string(httpStatus) + " " + phrase + "\r\n";
  out += "Connection: close\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (httpStatus == 426) out += "Sec-WebSocket-Version: 13\r\n";
  if (httpStatus == 405) out += "Allow: GET\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace omrel::devkit
