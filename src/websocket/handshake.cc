/*
 * Builds the client side of the WebSocket opening handshake and checks the server's answer.
 * newHandshakeKey and handshakeRequest produce the GET upgrade request. ResponseHeadParser::step
 * is fed the growing receive buffer until the response head ends, collecting the status code and
 * headers into an HttpResponse. checkHandshake then verifies the 101 status, the Upgrade and
 * Connection tokens, the Sec-WebSocket-Accept value derived from the same key by acceptKey, and
 * that no extension or subprotocol was named. A bad line is reported only once the empty line ends
 * the head.
 */
#include "websocket/handshake.h"

#include <array>

#include "base/ascii.h"
#include "base/quote.h"
#include "platform/random.h"
#include "websocket/base64.h"
#include "websocket/sha1.h"

namespace omrel::ws {
namespace {

// Strips only spaces and tabs, the optional whitespace allowed around header values and list
// elements.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isTokenChar(unsigned char c) {
  // Rejects control bytes, space, DEL and every byte above 0x7e, then the separator characters.
  // What remains is allowed in a header name.
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

// A header value may hold tabs and obs-text, but no other control bytes.
bool validValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The offending line in an error text, quoted and cut short.
std::string shown(std::string_view line) {
  // A line over 100 bytes is quoted from its first 100 bytes and marked with "...".
  constexpr size_t kMax = 100;
  return line.size() > kMax ? quote(line.substr(0, kMax)) + "..." : quote(line);
}

// Whether any header named name lists token in its comma-separated value.
bool headerHasToken(const HttpResponse& r, std::string_view name, std::string_view token) {
  for (const auto& [n, v] : r.headers) {
    if (!ascii::equalFold(n, name)) continue;
    std::string_view rest = v;
    // Splits the value on every comma, so "keep-alive, Upgrade" matches the token upgrade.
    // Matching ignores case and surrounding whitespace, and every header with a matching name is
    // searched.
    for (;;) {
      const size_t comma = rest.find(',');
      if (ascii::equalFold(trimSpace(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Whether any header named name lists anything at all.
bool headerNamesAnything(const HttpResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (!ascii::equalFold(n, name)) continue;
    for (char c : v) {
      // An empty value, or one made only of commas and whitespace, names nothing.
      if (c != ',' && c != ' ' && c != '\t') return true;
    }
  }
  return false;
}

}  // namespace

// checkHandshake returns this one error for every way a response is refused, so callers see the
// same text for all of them.
const Error& errBadHandshake = Error::keep(Error::make("websocket: bad handshake"));

std::string newHandshakeKey() {
  std::array<unsigned char, 16> nonce;
  // The 16 random bytes are base64-encoded into the key that the request sends and acceptKey later
  // checks.
  randomBytes(nonce);
  return base64Encode(nonce);
}

std::string acceptKey(std::string_view key) {
  std::string s(key);
  // The expected answer is the base64 of the SHA-1 of the key followed by this fixed GUID string.
  s += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  return base64Encode(sha1(s));
}

Result<std::string> handshakeRequest(std::string_view host, std::string_view path,
                                     std::string_view key) {
  // Control bytes, space and DEL are refused in host, so the Host line cannot be broken up by CR,
  // LF or spaces.
  for (unsigned char c : host) {
    if (c <= ' ' || c == 0x7f) return {{}, Error::make("websocket: invalid host " + quote(host))};
  }
  std::string r;
  r.reserve(200 + host.size() + path.size());
  r.append("GET ").append(path).append(" HTTP/1.1\r\n");
  r.append("Host: ").append(host).append("\r\n");
  r.append("User-Agent: omrel-bridge/" OMREL_VERSION "\r\n");
  r.append("Connection: Upgrade\r\n");
  r.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
  r.append("Sec-WebSocket-Version: 13\r\n");
  r.append("Upgrade: websocket\r\n");
  r.append("\r\n");
  return {std::move(r), {}};
}

namespace {

ResponseParse malformed(Error err) {
  ResponseParse r;
  r.status = ResponseParse::Status::malformed;
  r.err = std::move(err);
  return r;
}

// "HTTP/1.1 101 Switching Protocols": the status code into r.
Error parseStatusLine(std::string_view line, HttpResponse& r) {
  // The version runs up to the first space. Extra spaces before the code are skipped, and any
  // reason phrase after the code is ignored.
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return Error::make("malformed HTTP response " + shown(line));
  const std::string_view proto = line.substr(0, sp);
  std::string_view rest = line.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const std::string_view code = rest.substr(0, rest.find(' '));
  // Only the shape HTTP/d.d is checked; any digits are accepted.
  const bool versionOk = proto.size() == 8 && proto.substr(0, 5) == "HTTP/" && proto[5] >= '0' &&
                         proto[5] <= '9' && proto[6] == '.' && proto[7] >= '0' && proto[7] <= '9';
  if (!versionOk) return Error::make("malformed HTTP version " + shown(proto));
  if (code.size() != 3 || code.find_first_not_of("0123456789") != std::string_view::npos) {
    return Error::make("malformed HTTP status code " + shown(code));
  }
  // Example: "101" gives 1*100 + 0*10 + 1 = 101.
  r.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  return {};
}

// "Name: value", appended to r's headers.
Error parseHeaderLine(std::string_view line, HttpResponse& r) {
  // The error is built up front because every refusal below returns the same text.
  const Error bad = Error::make("malformed MIME header line: " + shown(line));
  // Folded (continued) header lines are obsolete and refused.
  if (line.front() == ' ' || line.front() == '\t') return bad;
  const size_t colon = line.find(':');
  // An empty name (a colon at position 0) is refused. The value is everything after the first
  // colon, so the value may itself contain colons.
  if (colon == std::string_view::npos || colon == 0) return bad;
  const std::string_view name = line.substr(0, colon);
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return bad;
  }
  const std::string_view value = trimSpace(line.substr(colon + 1));
  if (!validValue(value)) return bad;
  r.headers.emplace_back(std::string(name), std::string(value));
  return {};
}

}  // namespace

ResponseParse ResponseHeadParser::step(std::string_view received) {
  // The head ends at the first empty line after the status line (CRLF or a
  // bare LF, as lenient HTTP readers accept), within maxResponseHead bytes.
  const std::string_view window = received.substr(0, maxResponseHead);
  // scanned_ and lineStart_ persist across calls and index into received. Each call therefore
  // expects the same buffer grown, not just the new bytes, and resumes where the last call
  // stopped.
  while (scanned_ < window.size()) {
    const size_t nl = window.find('\n', scanned_);
    if (nl == std::string_view::npos) {
      // No newline yet: the next search starts after the bytes already seen, while the partial
      // line is still taken from lineStart_.
      scanned_ = window.size();
      break;
    }
    std::string_view line = window.substr(lineStart_, nl - lineStart_);
    scanned_ = lineStart_ = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!statusSeen_) {
      statusSeen_ = true;
      // A bad status line is stored, not returned, so reading continues to the end of the head
      // before it is reported.
      err_ = parseStatusLine(line, response_);
      continue;
    }
    if (line.empty()) {
      // The first stored error wins, because no header line is parsed once err_ is set.
      if (err_) return malformed(err_);
      ResponseParse r;
      r.status = ResponseParse::Status::done;
      r.response = std::move(response_);
      // consumed counts the bytes through the final newline, so anything after it belongs to the
      // frame stream.
      r.consumed = nl + 1;
      return r;
    }
    if (!err_) err_ = parseHeaderLine(line, response_);
  }
  // An oversized buffer is refused only when no head ends within the window. A head that ends
  // within maxResponseHead bytes is accepted even if more bytes follow it.
  if (received.size() > maxResponseHead) {
    return malformed(Error::make("malformed HTTP response: header larger than " +
                                 std::to_string(maxResponseHead) + " bytes"));
  }
  return {};
}

// A one-shot parse for a buffer that already holds the whole head, using a fresh parser on each
// call.
ResponseParse parseResponseHead(std::string_view bytes) { return ResponseHeadParser().step(bytes); }

Error checkHandshake(const HttpResponse& r, std::string_view key) {
  // Any status other than 101, including other success codes, is a bad handshake.
  if (r.status != 101) return errBadHandshake;
  if (!headerHasToken(r, "Upgrade", "websocket")) return errBadHandshake;
  if (!headerHasToken(r, "Connection", "upgrade")) return errBadHandshake;
  const std::string* accept = nullptr;
  for (const auto& [n, v] : r.headers) {
    if (ascii::equalFold(n, "Sec-WebSocket-Accept")) {
      accept = &v;
      break;  // the first one counts
    }
  }
  // A missing header and a wrong value are refused alike.
  if (!accept || *accept != acceptKey(key)) return errBadHandshake;
  // The client offers no extension and no subprotocol, so a server that
  // names one has agreed to something that was never offered.
  if (headerNamesAnything(r, "Sec-WebSocket-Extensions")) return errBadHandshake;
  if (headerNamesAnything(r, "Sec-WebSocket-Protocol")) return errBadHandshake;
  return {};
}

}  // namespace omrel::ws
