#include "config/config_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <future>
#include <memory>

#include "config/cipher.h"
#include "fakes/fakes.h"
#include "loopback_http.h"
#include "text/program_texts.h"
#include "text/text.h"

namespace kestrova::config {
namespace {

using text::Texts;

DownloadResult Served(const AnsiText& text, int httpStatus = 200) {
  DownloadResult result;
  result.body.assign(text.begin(), text.end());
  result.httpStatus = httpStatus;
  return result;
}

DownloadResult Failed(NetworkFailure failure, int httpStatus = 0) {
  DownloadResult result;
  result.failure = failure;
  result.httpStatus = httpStatus;
  return result;
}

DownloadResult TooLarge() {
  DownloadResult result;
  result.tooLarge = true;
  return result;
}

AnsiText Enciphered(const AnsiText& plain) {
  return EncipherConfig(plain, kDefaultConfigKey);
}

// Starts nothing itself: the test answers each download when it likes.
class FakeDownloader final : public ConfigDownloader {
 public:
  std::vector<AnsiText> urls;
  int cancels = 0;
  Done pending;

  void Start(const AnsiText& url, Done done) override {
    urls.push_back(url);
    pending = std::move(done);
  }
  void Cancel() override {
    ++cancels;
    pending = {};
  }
  void Answer(DownloadResult result) {
    ASSERT_TRUE(pending) << "no download is running";
    Done done = std::exchange(pending, {});
    done(std::move(result));
  }
};

class GateTest : public ::testing::Test {
 protected:
  GateTest() {
    window.edits[ports::EditBox::ConfigKey] = kDefaultConfigKey;
    window.edits[ports::EditBox::OwnVersion] = "1.1";
  }
  AnsiText Status() const { return window.StatusText(ports::kMessagePane); }
  static AnsiText Utf8(const char* text) { return text::Utf8ToGbk(text); }

  fakes::FakeWindow window;
  ProgramState state;
  FakeDownloader downloader;
  fakes::FakeTimer retry;
  // What the owner was told of, each with 按钮1's state at that moment.
  struct Told {
    AnsiText room;
    bool buttonEnabled = false;
    bool operator==(const Told&) const = default;
  };
  std::vector<Told> told;
  RoomAccepted tell = [this](const AnsiText& room) {
    told.push_back({room, window.buttonEnabled});
  };
  ConfigGate gate{window, state, downloader, retry, {}, tell};
};

TEST_F(GateTest, AcceptedConfigurationsMakeTheProgramReady) {
  for (const auto& [plain, room] : {std::pair<AnsiText, AnsiText>{"12345#1.1", "12345"},
                                    {"12345#1.1#x", "12345"},
                                    {"#1.1", ""}}) {
    const DownloadResult result = Served(Enciphered(plain));
    const ConfigJudgement judgement = JudgeConfiguration(result, kDefaultConfigKey, "1.1");
    EXPECT_EQ(judgement.kind, ConfigJudgement::Kind::Accepted) << plain;
    EXPECT_EQ(judgement.room, room) << plain;
  }
  state.configuredRoomId = "previous";
  gate.Begin("127.0.0.1/config");
  EXPECT_EQ(downloader.urls, std::vector<AnsiText>{"127.0.0.1/config"});
  EXPECT_EQ(Status(), Texts().downloading);
  EXPECT_EQ(gate.Outcome(), std::nullopt);
  downloader.Answer(Served(Enciphered("12345#1.1")));
  EXPECT_EQ(gate.Outcome(), GateOutcome::Ready);
  EXPECT_EQ(state.configuredRoomId, "12345");
  EXPECT_EQ(Status(), Texts().initialised);
  EXPECT_TRUE(window.buttonEnabled);
  EXPECT_TRUE(window.messages.empty());
  EXPECT_EQ(retry.period, 0);
}

TEST_F(GateTest, AGivenRoomIsAcceptedAtOnceWithoutADownload) {
  gate.AcceptGiven("288016");
  EXPECT_TRUE(downloader.urls.empty());
  EXPECT_EQ(gate.Outcome(), GateOutcome::Ready);
  EXPECT_EQ(state.configuredRoomId, "288016");
  EXPECT_EQ(Status(), Texts().initialised);
  EXPECT_TRUE(window.buttonEnabled);
}

TEST_F(GateTest, OtherVersionsOfferTheUpdateOnceAndForGood) {
  // The version is compared before the room is looked at: an old program must hear of the
  // update whatever the room says.
  for (const char* plain : {"12345#1.0", "12345#2.0", "12345#1.1\r\n", "12345#1.1 ", "abc#2.0"}) {
    EXPECT_EQ(JudgeConfiguration(Served(Enciphered(plain)), kDefaultConfigKey, "1.1").kind,
              ConfigJudgement::Kind::OtherVersion)
        << plain;
  }
  gate.Begin("u");
  downloader.Answer(Served(Enciphered("abc#2.0"), 500));
  EXPECT_EQ(gate.Outcome(), GateOutcome::UpdateOffered);
  ASSERT_EQ(window.messages.size(), 1u);
  EXPECT_EQ(window.messages[0].text, Texts().updateAvailable);
  EXPECT_EQ(window.messages[0].caption, Texts().infoCaption);
  EXPECT_EQ(Status(), Texts().downloading);
  EXPECT_FALSE(window.buttonEnabled);
  EXPECT_EQ(state.configuredRoomId, "");
  EXPECT_EQ(retry.period, 0);
  EXPECT_FALSE(retry.Fire());
  EXPECT_EQ(downloader.urls.size(), 1u);
}

TEST_F(GateTest, EveryFailureIsShownWithItsReasonAndTheNextTry) {
  const AnsiText valid = Enciphered("12345#1.1");
  AnsiText lowerTag = valid;
  for (std::size_t i = lowerTag.size() - 9; i < lowerTag.size(); ++i) {
    lowerTag[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lowerTag[i])));
  }
  AnsiText nulInside = valid;
  nulInside.insert(4, 1, '\0');
  struct Case {
    const char* why;
    DownloadResult result;
    const char* status;
  };
  const Case cases[] = {
      {"refused", Failed(NetworkFailure::Refused), "配置下载失败（连接被拒绝），5 秒后重试"},
      {"no such host", Failed(NetworkFailure::NoSuchHost),
       "配置下载失败（找不到服务器），5 秒后重试"},
      {"timed out", Failed(NetworkFailure::TimedOut), "配置下载失败（连接超时），5 秒后重试"},
      {"redirect loop", Failed(NetworkFailure::TooManyRedirects, 302),
       "配置下载失败（重定向次数过多），5 秒后重试"},
      {"other network failure", Failed(NetworkFailure::Other),
       "配置下载失败（网络错误），5 秒后重试"},
      {"body limit", TooLarge(), "配置下载失败（文件超过 8 MiB），5 秒后重试"},
      {"no answer at all", DownloadResult{}, "配置下载失败（网络错误），5 秒后重试"},
      {"empty body", Served(""), "配置下载失败（服务器返回空内容），5 秒后重试"},
      {"HTTP 500", Served("server error", 500), "配置下载失败（服务器返回 HTTP 500），5 秒后重试"},
      {"HTTP 404 empty", Served("", 404), "配置下载失败（服务器返回 HTTP 404），5 秒后重试"},
      {"garbage", Served("<html>not a configuration</html>"),
       "配置文件无效（校验失败），5 秒后重试"},
      {"wrong tag", Served(EncipherConfig("12345#1.1", "other key")),
       "配置文件无效（校验失败），5 秒后重试"},
      {"lower-case tag", Served(lowerTag), "配置文件无效（校验失败），5 秒后重试"},
      {"zero byte inside", Served(nulInside), "配置文件无效（校验失败），5 秒后重试"},
      {"one piece", Served(Enciphered("12345")), "配置文件无效（缺少版本号），5 秒后重试"},
      {"one piece and separator", Served(Enciphered("12345#")),
       "配置文件无效（缺少版本号），5 秒后重试"},
      {"lone separator", Served(Enciphered("#")), "配置文件无效（缺少版本号），5 秒后重试"},
      {"room with protocol items", Served(Enciphered("1/type@=x/#1.1")),
       "配置文件无效（房间号不是数字），5 秒后重试"},
      {"room of letters", Served(Enciphered("abc#1.1")),
       "配置文件无效（房间号不是数字），5 秒后重试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fakes::FakeWindow w;
    w.edits = window.edits;
    ProgramState s;
    FakeDownloader d;
    fakes::FakeTimer t;
    ConfigGate g(w, s, d, t);
    g.Begin("u");
    d.Answer(c.result);
    EXPECT_EQ(g.Outcome(), GateOutcome::Retrying);
    EXPECT_EQ(w.StatusText(ports::kMessagePane), Utf8(c.status));
    EXPECT_EQ(t.period, 5000);
    EXPECT_FALSE(w.buttonEnabled);
    EXPECT_EQ(s.configuredRoomId, "");
    EXPECT_TRUE(w.messages.empty());
  }
}

TEST_F(GateTest, AUsableBodyIsAcceptedWhateverTheTransferSaid) {
  DownloadResult cutShort = Served(Enciphered("777#1.1"), 500);
  cutShort.failure = NetworkFailure::TimedOut;
  cutShort.body.push_back(0);
  cutShort.body.push_back('Z');
  gate.Begin("u");
  downloader.Answer(cutShort);
  EXPECT_EQ(gate.Outcome(), GateOutcome::Ready);
  EXPECT_EQ(state.configuredRoomId, "777");
}

TEST_F(GateTest, TriesAgainWithGrowingWaitsUntilAConfigurationIsAccepted) {
  gate.Begin("u");
  std::vector<int> waits;
  for (int i = 0; i < 8; ++i) {
    downloader.Answer(Failed(NetworkFailure::Refused));
    waits.push_back(retry.period);
    EXPECT_FALSE(window.buttonEnabled);
    ASSERT_TRUE(retry.Fire());
    // While the next download runs, the pane says so, as for the first.
    EXPECT_EQ(Status(), Texts().downloading);
    EXPECT_EQ(retry.period, 0);
  }
  EXPECT_EQ(waits, (std::vector<int>{5000, 10000, 20000, 40000, 80000, 120000, 120000, 120000}));
  EXPECT_EQ(Status(), Texts().downloading);
  downloader.Answer(Served(Enciphered("9999#1.1")));
  EXPECT_EQ(gate.Outcome(), GateOutcome::Ready);
  EXPECT_TRUE(window.buttonEnabled);
  EXPECT_EQ(gate.Attempts(), 9);
  EXPECT_EQ(downloader.urls.size(), 9u);
  EXPECT_EQ(retry.period, 0);
  EXPECT_EQ(Status(), Texts().initialised);
  ConfigJudgement refused;
  refused.failure = ConfigFailure::Refused;
  EXPECT_EQ(ConfigFailureStatus(refused, std::chrono::seconds(120)),
            Utf8("配置下载失败（连接被拒绝），120 秒后重试"));
}

TEST_F(GateTest, StopEndsTheDownloadAndTheWaitAndShowsNothingMore) {
  gate.Begin("u");
  downloader.Answer(Failed(NetworkFailure::Refused));
  ASSERT_GT(retry.period, 0);
  const AnsiText shown = Status();
  gate.Stop();
  EXPECT_EQ(retry.period, 0);
  EXPECT_FALSE(retry.Fire());
  EXPECT_GE(downloader.cancels, 1);
  EXPECT_EQ(Status(), shown);
  EXPECT_EQ(downloader.urls.size(), 1u);
}

// The owner hears of the room once it is stored and 按钮1 enabled, and of nothing else: not of a
// failure, nor of an update offered.
TEST_F(GateTest, TheOwnerIsToldOfTheAcceptedRoomAfterTheButtonIsEnabled) {
  gate.Begin("u");
  downloader.Answer(Failed(NetworkFailure::Refused));
  ASSERT_TRUE(retry.Fire());
  downloader.Answer(Served(Enciphered("12345#1.1")));
  EXPECT_EQ(told, (std::vector<Told>{{"12345", true}}));

  fakes::FakeWindow otherWindow;
  otherWindow.edits = window.edits;
  ProgramState otherState;
  FakeDownloader otherDownloader;
  fakes::FakeTimer otherRetry;
  int toldOther = 0;
  ConfigGate offering(otherWindow, otherState, otherDownloader, otherRetry, {},
                      [&toldOther](const AnsiText&) { ++toldOther; });
  offering.Begin("u");
  otherDownloader.Answer(Served(Enciphered("12345#2.0")));
  EXPECT_EQ(offering.Outcome(), GateOutcome::UpdateOffered);
  EXPECT_EQ(toldOther, 0);
}

TEST_F(GateTest, AGivenRoomIsToldAsADownloadedOneIs) {
  gate.AcceptGiven("288016");
  EXPECT_EQ(told, (std::vector<Told>{{"288016", true}}));
}

TEST_F(GateTest, KeyAndVersionAreReadFromTheWindow) {
  window.edits[ports::EditBox::ConfigKey] = "other";
  window.edits[ports::EditBox::OwnVersion] = "3.0";
  gate.Begin("u");
  downloader.Answer(Served(EncipherConfig("5#3.0", "other")));
  EXPECT_EQ(gate.Outcome(), GateOutcome::Ready);
  EXPECT_EQ(state.configuredRoomId, "5");
}

TEST(ConfigDownload, DeliversWhatCameOnItsOwnThread) {
  testing::LoopbackHttpServer server([](const std::string&) {
    return testing::ResponseText("503 Service Unavailable", {}, "downloaded");
  });
  std::promise<std::pair<DownloadResult, std::thread::id>> result;
  ConfigDownload download("127.0.0.1:" + std::to_string(server.Port()) + "/config", FetchOptions{},
                          [&](DownloadResult got) {
                            result.set_value({std::move(got), std::this_thread::get_id()});
                          });
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [got, thread] = future.get();
  EXPECT_EQ(std::string(got.body.begin(), got.body.end()), "downloaded");
  EXPECT_EQ(got.httpStatus, 503);
  EXPECT_EQ(got.failure, NetworkFailure::None);
  EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(ConfigDownload, RefusedAndTimedOutAreToldApart) {
  const DownloadResult refused =
      DownloadConfiguration("127.0.0.1:" + std::to_string(testing::UnusedPort()) + "/config", {});
  EXPECT_EQ(refused.failure, NetworkFailure::Refused);
  EXPECT_EQ(refused.httpStatus, 0);

  testing::LoopbackHttpServer silent(
      [](const std::string&) { return testing::LoopbackHttpServer::kHold; });
  FetchOptions quick;
  quick.totalTimeout = std::chrono::milliseconds(300);
  const DownloadResult timedOut =
      DownloadConfiguration("127.0.0.1:" + std::to_string(silent.Port()) + "/config", quick);
  EXPECT_EQ(timedOut.failure, NetworkFailure::TimedOut);
}

TEST(ConfigDownload, DestroyingItCancelsAtOnceWithoutACallback) {
  testing::LoopbackHttpServer server(
      [](const std::string&) { return testing::LoopbackHttpServer::kHold; });
  std::atomic<bool> called{false};
  auto download =
      std::make_unique<ConfigDownload>("127.0.0.1:" + std::to_string(server.Port()) + "/config",
                                       FetchOptions{}, [&](DownloadResult) { called = true; });
  ASSERT_TRUE(server.WaitForRequests(1));
  auto closing = std::async(std::launch::async, [&] { download.reset(); });
  ASSERT_EQ(closing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace kestrova::config
