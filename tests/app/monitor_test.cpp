// The monitor holds one row source: the links to the barrage server with the gate in front of
// them, or, with --hub, the follower alone, with nothing of the links made at all.
#include "app/monitor.h"

#include <gtest/gtest.h>

#include <QUrl>
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "hub/hub_texts.h"
#include "text/program_texts.h"

namespace kestrova::app {
namespace {

// Everything that builds more of the barrage side: several links, the box watch and the
// platform's gateway, with a room that needs no download.
Options Everything() {
  Options options = DefaultOptions();
  options.barrageServers = {*transport::ParseBarrageEndpoint("127.0.0.1:9")};
  options.room = "9999";
  options.links = 3;
  options.boxTimes = true;
  options.probeLiveGateway = true;
  return options;
}

// The platform's gateway stands at a port where nothing answers.
Timings Local() {
  Timings timings;
  timings.liveGatewayPrefix = "http://127.0.0.1:9/";
  return timings;
}

struct Monitored {
  explicit Monitored(const Options& options)
      : monitor(options, Local(), state, window, clock, {},
                [this](const std::string& line) { said.push_back(line); }) {
    window.caption = text::Texts().startCaption;
  }

  ProgramState state;
  fakes::FakeWindow window;
  fakes::FakeClock computer{1700000000};
  barrage::ServerClock clock{computer};
  std::vector<std::string> said;
  Monitor monitor;
};

TEST(Monitor, FollowingAHubBuildsNothingOfTheBarrageLinks) {
  Options options = Everything();
  options.hubUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
  Monitored run(options);
  // No gate, link, client, link timer, gateway or box watch: all of them belong to the links.
  EXPECT_EQ(run.monitor.Barrage(), nullptr);

  // The follower makes 按钮1 ready at once, with no room and no download, and the click is
  // its own.
  run.monitor.StartGate();
  EXPECT_TRUE(run.window.buttonEnabled);
  EXPECT_EQ(run.window.StatusText(ports::kMessagePane).rfind(hub::Texts().followReady, 0), 0u);
  EXPECT_EQ(run.state.configuredRoomId, "");
  run.monitor.OnButtonClicked();
  EXPECT_EQ(run.window.caption, text::Texts().stopCaption);
  EXPECT_EQ(run.state.monitoredRoomId, std::nullopt);
  run.monitor.Shutdown();
}

TEST(Monitor, WithoutAHubTheLinksAndTheGateAreTheSource) {
  Monitored run(Everything());
  BarrageSource* barrage = run.monitor.Barrage();
  ASSERT_NE(barrage, nullptr);
  EXPECT_EQ(run.monitor.Links().Size(), 3u);
  EXPECT_NE(barrage->BoxWatch(), nullptr);
  EXPECT_TRUE(barrage->AsksGateway());

  run.monitor.StartGate();
  EXPECT_EQ(run.monitor.Gate().Outcome(), config::GateOutcome::Ready);
  EXPECT_TRUE(run.window.buttonEnabled);
  EXPECT_EQ(run.state.configuredRoomId, "9999");
  run.monitor.OnButtonClicked();
  EXPECT_EQ(run.window.caption, text::Texts().stopCaption);
  EXPECT_TRUE(run.monitor.Links().Monitoring());
  EXPECT_EQ(run.state.monitoredRoomId, "9999");
  run.monitor.OnButtonClicked();
  EXPECT_EQ(run.window.caption, text::Texts().startCaption);
  EXPECT_FALSE(run.monitor.Links().Monitoring());
  run.monitor.Shutdown();
}

TEST(Monitor, WithoutTheOptionsNoBoxWatchOrGatewayIsMade) {
  Options options = DefaultOptions();
  options.barrageServers = {*transport::ParseBarrageEndpoint("127.0.0.1:9")};
  Monitored run(options);
  ASSERT_NE(run.monitor.Barrage(), nullptr);
  EXPECT_EQ(run.monitor.Links().Size(), 1u);
  EXPECT_EQ(run.monitor.Barrage()->BoxWatch(), nullptr);
  EXPECT_FALSE(run.monitor.Barrage()->AsksGateway());
}

}  // namespace
}  // namespace kestrova::app
