// A request that gets no answer, or an answer short of what a test reads from it, fails the test
// with the path it read and never crashes it (the tests after it still run).
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "HostProcess.h"
#include "agent/server/AgentSocketServer.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using testing::AgentSocketTestClient;
using testing::Reading;

TEST(UnansweredRequestTest, ReadingWhatDidNotComeFailsTheTestAndReadsOnAsNothing) {
    testing::TempDir dir;
    const std::string path = (dir / "agent.sock").string();
    auto server = AgentSocketServer::create(path, 0);
    // Ends the connection unanswered, as a host that died does.
    server->setOnLine([](std::string, std::shared_ptr<AgentConnectionSession>, AgentPeer,
                         AgentSocketServer::Reply reply) { reply(std::nullopt); });
    server->start();
    AgentSocketTestClient client(path);
    int id = 0;
    std::optional<bool> playing = true;
    EXPECT_NONFATAL_FAILURE(
        playing = testing::resultOf(client, id, "transport", R"({"action":"play"})")["playing"]->boolValue(),
        "transport answered <no answer>");
    EXPECT_EQ(playing, std::nullopt);

    const Reading answered(AgentJSONValue::decode(R"({"playing":true,"tracks":[]})"), "get_transport");
    double seconds = 0;
    EXPECT_NONFATAL_FAILURE(seconds = answered["playhead_seconds"].number(),
                            "get_transport[\"playhead_seconds\"] is missing from {\"playing\":true,\"tracks\":[]}");
    EXPECT_TRUE(std::isnan(seconds));
    EXPECT_NONFATAL_FAILURE(answered["tracks"][0]["id"].text(), "get_transport[\"tracks\"][0] is missing from []");
    EXPECT_NONFATAL_FAILURE(answered["playing"].elements(), "get_transport[\"playing\"] is not an array: true");
    EXPECT_EQ(answered["playing"]->boolValue(), true);
    EXPECT_TRUE(answered.has("tracks"));
    EXPECT_FALSE(answered.has("bar"));
}

}  // namespace
}  // namespace qarn
