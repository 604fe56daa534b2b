/*
 * Checks the extension's first frame as a hello. It takes one record from the frame channel and
 * treats a closed channel or end of input as the extension leaving, with no error. Other read
 * errors pass through. Otherwise it decodes the JSON into the attach info, with an empty browser
 * becoming chrome.
 */
#include "extension/hello.h"

#include <string>

#include "extension/frame.h"
#include "json/json.h"

namespace omrel {

const Error& errNotHello =
    Error::keep(Error::make("the first message from the extension must be hello"));

Result<std::optional<attachInfo>> awaitHello(FrameChan& frames) {
  std::optional<inFrame> first = frames.recv();
  if (!first || first->err.is(errEOF)) return {std::nullopt, {}};
  if (first->err) return {std::nullopt, first->err};

  std::string type;
  attachInfo info;
  const json::Field fields[] = {
      json::text("type", &type),
      json::text("browser", &info.Browser),
      json::text("extension_version", &info.ExtensionVersion),
      json::text("user_agent", &info.UserAgent),
  };
  // Member names match without regard to case; the value of "type" must be
  // exactly "hello".
  if (json::readRecord(first->raw, fields) || type != "hello") return {std::nullopt, errNotHello};
  if (info.Browser.empty()) info.Browser = "chrome";
  return {std::move(info), {}};
}

}  // namespace omrel
