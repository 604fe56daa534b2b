#include "bridgeprobe.h"

#include "config.h"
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

}  // namespace omrel::setup
