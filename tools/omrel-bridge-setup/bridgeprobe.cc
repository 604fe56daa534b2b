#include "bridgeprobe.h"

#include <stop_token>

#include "config.h"
#include "daemon.h"
#include "hello.h"
#include "byteio.h"
#include "platform/configdir.h"
#include "platform/fs.h"

namespace omrel::setup {

BridgeProbe::Config bridgeConfig(HostSystem& sys) {
  BridgeProbe::Config c;
  auto dir = userConfigDir();
  if (dir.err) {
    // The text the bridge prints after "omrel-bridge: ".
    c.err = Error::wrap("find the user config directory: ", dir.err);
    return c;
  }
  c.path = joinPath({dir.value, "omrel", "bridge.json"});
  auto cfg = loadConfig(dir.value);
  if (cfg.err) {
    c.err = cfg.err;
    return c;
  }
  c.fileExists = sys.fileKind(c.path) != FileKind::missing;
  c.daemon = cfg.value.Daemon;
  return c;
}

namespace {

// The link's reader task may log (a refused request); the doctor's output is
// its own lines only.
class DiscardWriter final : public ByteWriter {
 public:
  Error write(std::string_view) override { return {}; }
};

}  // namespace

BridgeProbe::Greeting greetDaemon(const std::string& addr) {
  static DiscardWriter discard;
  const Logf logf(discard);
  // The daemon sees an attach like a browser's; these say who it is.
  const attachInfo info{"omrel-bridge-setup", OMREL_VERSION, "omrel-bridge-setup doctor"};
  auto l = dialDaemon(std::stop_token{}, addr, info, logf);
  if (l.err) return {0, l.err};
  l.value->close();
  return {l.value->protocol, {}};
}

}  // namespace omrel::setup
