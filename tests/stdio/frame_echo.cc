// frame-echo: sends every native-messaging frame read from standard input back
// on standard output, through the same platform streams and framing code as
// the bridge, and logs one line per frame on standard error. It exists so the
// byte transparency of those streams can be checked on every platform, the
// Windows build under Wine included (frame_echo_test.py drives it).
//
// Exit status: 0 at a clean end of input, 1 when reading or writing fails.
#include <string>

#include "base/byteio.h"
#include "base/log.h"
#include "extension/frame.h"
#include "platform/stdio.h"

int main() {
  using namespace omrel;
  initStdio();
  Logf logf(standardError());
  for (;;) {
    auto [payload, err] = readFrame(standardInput());
    if (err.is(errEOF)) return 0;
    if (err) {
      logf("read: " + err.text());
      return 1;
    }
    if (Error werr = writeFrame(standardOutput(), payload)) {
      logf("write: " + werr.text());
      return 1;
    }
    logf("echoed " + std::to_string(payload.size()) + " bytes");
  }
}
