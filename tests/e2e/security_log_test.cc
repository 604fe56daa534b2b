// Nothing that passes through the bridge reaches its log: a full run end to
// end with a marker in every bundle (names, values, hand-over ids, nested
// and escaped forms, an oversized bundle), in every report from the
// extension, in a frame dropped while the daemon is away and in the message
// of an error reply, and the log checked for the marker afterwards.
#include <gtest/gtest.h>

#include <string>

#include "bridge_harness.h"

namespace omrel::e2e {
namespace {

constexpr std::string_view kMarker = "Zq7Marker";

TEST(SecurityLogTest, NoBundleContentReachesTheLog) {
  TempDir dir;
  TestDaemon daemon;
  writeConfig(dir.path(), configFor(daemon.address()));
  auto bridge = Bridge::start(dir.path());
  ASSERT_NE(bridge, nullptr);
  ASSERT_FALSE(bridge->sendHello());
  const std::string m(kMarker);
  const std::string bundles[] = {
      "\"handover_id\":\"" + m + "-1\",\"" + m + "\":\"" + m + "\"",
      "\"handover_id\":\"h2\",\"tabs\":[{\"url\":\"https://" + m + "/\",\"title\":\"" + m + "\"}]",
      "\"handover_id\":\"h3\",\"escaped\":\"\\u005a\\u0071" + m.substr(2) + "<&>\"",
      "\"handover_id\":\"" + m + "-big\",\"pad\":\"" + std::string(1100 * 1024, 'x') + m + "\"",
      "\"handover_id\":\"h5\",\"nested\":{\"" + m + "\":[\"" + m + "\",{\"" + m + "\":null}]}",
  };
  for (int round = 0; round < 2; round++) {
    auto c = daemon.acceptGreeted();
    ASSERT_FALSE(c.err) << c.err.text();
    devkit::WsServerConn conn = std::move(c.value);
    auto status = bridge->readFrame();
    ASSERT_FALSE(status.err);
    int64_t id = 3;
    for (const auto& b : bundles) {
      ASSERT_FALSE(pushBundle(conn, b));
      if (b.find("-big") != std::string::npos) {
        auto req = readRequest(conn);  // reported as too large instead
        ASSERT_FALSE(req.err);
        ASSERT_FALSE(conn.writeText("{\"id\":" + std::to_string(req.value.id) +
                                    ",\"type\":\"error\",\"error\":{\"code\":\"E_REFUSED\","
                                    "\"message\":\"" +
                                    m + " refused\"}}"));
        id++;
        continue;
      }
      auto f = bridge->readFrame();
      ASSERT_FALSE(f.err) << f.err.text();
      ASSERT_NE(f.value.find("\"type\":\"deliver\""), std::string::npos);
      ASSERT_FALSE(bridge->send("{\"type\":\"applied\",\"handover_id\":\"" + m +
                                "\",\"applied\":1,\"error\":\"" + m + " failed\"}"));
      auto req = readRequest(conn);
      ASSERT_FALSE(req.err);
      EXPECT_EQ(req.value.id, id++);
    }
    EXPECT_TRUE(bridge->waitForLog("daemon refused a request: E_REFUSED", kPatience, round + 1));
    EXPECT_TRUE(bridge->waitForLog("a session bundle was too large for native messaging", kPatience,
                                   round + 1));
    // The daemon goes away; a report sent meanwhile is dropped.
    ASSERT_FALSE(conn.sendClose(1001, "restart"));
    auto down = bridge->readFrame();
    ASSERT_FALSE(down.err);
    ASSERT_FALSE(
        bridge->send("{\"type\":\"applied\",\"handover_id\":\"" + m + "\",\"applied\":0}"));
    EXPECT_TRUE(bridge->waitForLog(
        "dropped a frame from the extension: the daemon is not connected", kPatience, round + 1));
  }
  // A frame too large for native messaging ends the run with a log line.
  const std::string oversized("\x01\x00\x20\x00", 4);  // 2 MiB announced
  ASSERT_FALSE(bridge->sendRaw(oversized + m));
  auto st = bridge->waitExit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->shellCode(), 0);
  const std::string log = bridge->log();
  EXPECT_NE(log.find("disconnected: websocket: close 1001 (going away): restart"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(m), std::string::npos) << log;
  EXPECT_EQ(log.find(m.substr(2)), std::string::npos) << log;
}

}  // namespace
}  // namespace omrel::e2e
