// The gate against the real configuration server program on loopback, for a good configuration
// and for each way the server can go wrong: the status a user reads, the retry and the button.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/cipher.h"
#include "config/config_gate.h"
#include "fakes/fakes.h"
#include "loopback_http.h"
#include "support/child_process.h"
#include "text/program_texts.h"
#include "text/text.h"

namespace kestrova::config {
namespace {

using namespace std::chrono_literals;

// The configuration server program, stopped by its own pid when the test is done with it.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(),
                     kestrova::testing::BuildPath("tools/config_server/kestrova-config-server"));
    m_process.Start(arguments);
  }
  // The port it printed first; 0 when none came.
  int Port() {
    const auto line = m_process.ReadLine(10s);
    return line ? std::atoi(line->c_str()) : 0;
  }
  // Everything it printed until it exited, for the one-shot commands.
  std::string ReadAll() {
    std::string output;
    m_process.WaitForExit(output, 10s);
    return output;
  }

 private:
  kestrova::testing::ChildProcess m_process;
};

// The real download, made on the test's thread: the gate cannot tell it from the program's.
class BlockingDownloader final : public ConfigDownloader {
 public:
  explicit BlockingDownloader(FetchOptions options) : m_options(std::move(options)) {}
  void Start(const AnsiText& url, Done done) override {
    done(DownloadConfiguration(url, m_options));
  }
  void Cancel() override {}

 private:
  FetchOptions m_options;
};

struct GateRun {
  explicit GateRun(const FetchOptions& options) : downloader(options) {
    window.edits[ports::EditBox::ConfigKey] = kDefaultConfigKey;
    window.edits[ports::EditBox::OwnVersion] = "1.1";
  }
  AnsiText Status() const { return window.StatusText(ports::kMessagePane); }

  fakes::FakeWindow window;
  ProgramState state;
  BlockingDownloader downloader;
  fakes::FakeTimer retry;
  ConfigGate gate{window, state, downloader, retry};
};

std::unique_ptr<GateRun> GateAgainst(int port, const FetchOptions& options = {}) {
  auto run = std::make_unique<GateRun>(options);
  run->gate.Begin("127.0.0.1:" + std::to_string(port) + "/config");
  return run;
}

std::vector<std::string> Serve(std::vector<std::string> extra) {
  std::vector<std::string> args{"--listen", "127.0.0.1:0", "--stop-after", "120"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(ConfigServer, EncipherCommandPrintsTheConfigurationText) {
  ServerProcess process({"encipher", "--room", "4321", "--version", "2.5"});
  EXPECT_EQ(process.ReadAll(), EncipherConfig("4321#2.5", kDefaultConfigKey) + "\n");
}

TEST(ConfigServer, GoodConfigurationMakesTheProgramReady) {
  ServerProcess server(Serve({"--room", "9999", "--version", "1.1"}));
  const int port = server.Port();
  ASSERT_GT(port, 0);
  const auto run = GateAgainst(port);
  EXPECT_EQ(run->gate.Outcome(), GateOutcome::Ready);
  EXPECT_EQ(run->state.configuredRoomId, "9999");
  EXPECT_TRUE(run->window.buttonEnabled);
  EXPECT_EQ(run->Status(), text::Texts().initialised);
}

TEST(ConfigServer, ZeroByteAfterTheTextIsCutOff) {
  ServerProcess server(Serve({"--misbehave", "nul-tail"}));
  const int port = server.Port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(GateAgainst(port)->gate.Outcome(), GateOutcome::Ready);
}

TEST(ConfigServer, OnlyTheBodyLimitStopsTheHugeConfiguration) {
  // The huge body is a valid configuration padded to 10 MB, so a larger limit accepts it.
  ServerProcess server(Serve({"--misbehave", "huge"}));
  const int port = server.Port();
  ASSERT_GT(port, 0);
  FetchOptions roomy;
  roomy.bodyLimit = std::size_t{16} * 1024 * 1024;
  EXPECT_EQ(GateAgainst(port, roomy)->gate.Outcome(), GateOutcome::Ready);
  EXPECT_EQ(GateAgainst(port)->gate.Outcome(), GateOutcome::Retrying);
}

// Each way the server can go wrong, as a user meets it: the reason and the next try on status
// pane 1, 按钮1 disabled, no message box; and the try after the wait, which fails the same way.
TEST(ConfigServer, EveryFailureIsShownAndTriedAgain) {
  struct Case {
    std::vector<std::string> args;
    const char* status;
  };
  const Case cases[] = {
      {{"--misbehave", "empty"}, "配置下载失败（服务器返回空内容），5 秒后重试"},
      {{"--misbehave", "http-500"}, "配置下载失败（服务器返回 HTTP 500），5 秒后重试"},
      {{"--misbehave", "garbage"}, "配置下载失败（网络错误），5 秒后重试"},
      {{"--misbehave", "garbage-body"}, "配置文件无效（校验失败），5 秒后重试"},
      {{"--misbehave", "wrong-tag"}, "配置文件无效（校验失败），5 秒后重试"},
      {{"--misbehave", "lower-tag"}, "配置文件无效（校验失败），5 秒后重试"},
      {{"--misbehave", "nul"}, "配置文件无效（校验失败），5 秒后重试"},
      {{"--misbehave", "huge"}, "配置下载失败（文件超过 8 MiB），5 秒后重试"},
      {{"--misbehave", "redirect-loop"}, "配置下载失败（重定向次数过多），5 秒后重试"},
      // The transport's time-outs; a short one here keeps the test quick.
      {{"--misbehave", "silent"}, "配置下载失败（连接超时），5 秒后重试"},
      {{"--misbehave", "slow", "--delay", "30"}, "配置下载失败（连接超时），5 秒后重试"},
      {{"--plain", "12345"}, "配置文件无效（缺少版本号），5 秒后重试"},
      {{"--plain", "abc#1.1"}, "配置文件无效（房间号不是数字），5 秒后重试"},
      {{"--plain", "12;34#1.1"}, "配置文件无效（房间号不是数字），5 秒后重试"},
  };
  FetchOptions quick;
  quick.totalTimeout = 500ms;
  for (const Case& c : cases) {
    const std::string name = c.args[1];
    SCOPED_TRACE(name);
    ServerProcess server(Serve(c.args));
    const int port = server.Port();
    ASSERT_GT(port, 0);
    const auto run = GateAgainst(port, quick);
    EXPECT_EQ(run->gate.Outcome(), GateOutcome::Retrying);
    EXPECT_EQ(run->Status(), text::Utf8ToGbk(c.status));
    EXPECT_EQ(run->retry.period, 5000);
    EXPECT_FALSE(run->window.buttonEnabled);
    EXPECT_TRUE(run->window.messages.empty());
    EXPECT_EQ(run->state.configuredRoomId, "");
    ASSERT_TRUE(run->retry.Fire());
    EXPECT_EQ(run->gate.Attempts(), 2);
    EXPECT_EQ(run->retry.period, 10000);
  }
}

TEST(ConfigServer, RefusedServerIsShownAndTriedAgain) {
  const auto run = GateAgainst(testing::UnusedPort());
  EXPECT_EQ(run->gate.Outcome(), GateOutcome::Retrying);
  EXPECT_EQ(run->Status(), text::Utf8ToGbk("配置下载失败（连接被拒绝），5 秒后重试"));
  EXPECT_TRUE(run->window.messages.empty());
  EXPECT_FALSE(run->window.buttonEnabled);
}

// The version is compared before the room: an old program hears of the update, once, for good.
TEST(ConfigServer, NewerVersionShowsTheUpdateMessageOnce) {
  for (const char* plain : {"9999#2.0", "abc#2.0"}) {
    SCOPED_TRACE(plain);
    ServerProcess server(Serve({"--plain", plain}));
    const int port = server.Port();
    ASSERT_GT(port, 0);
    const auto run = GateAgainst(port);
    EXPECT_EQ(run->gate.Outcome(), GateOutcome::UpdateOffered);
    ASSERT_EQ(run->window.messages.size(), 1u);
    EXPECT_EQ(run->window.messages[0].text, text::Texts().updateAvailable);
    EXPECT_FALSE(run->window.buttonEnabled);
    EXPECT_EQ(run->retry.period, 0);
    EXPECT_EQ(run->Status(), text::Texts().downloading);
  }
}

TEST(ConfigServer, AServerThatFailsTwiceIsWaitedForAndThenAccepted) {
  ServerProcess server(Serve({"--fail-first", "2", "--room", "4242"}));
  const int port = server.Port();
  ASSERT_GT(port, 0);
  const auto run = GateAgainst(port);
  const AnsiText failed = text::Utf8ToGbk("配置下载失败（服务器返回 HTTP 500），");
  EXPECT_EQ(run->Status(), failed + text::Utf8ToGbk("5 秒后重试"));
  ASSERT_TRUE(run->retry.Fire());
  EXPECT_EQ(run->Status(), failed + text::Utf8ToGbk("10 秒后重试"));
  EXPECT_FALSE(run->window.buttonEnabled);
  ASSERT_TRUE(run->retry.Fire());
  EXPECT_EQ(run->gate.Outcome(), GateOutcome::Ready);
  EXPECT_EQ(run->gate.Attempts(), 3);
  EXPECT_TRUE(run->window.buttonEnabled);
  EXPECT_EQ(run->state.configuredRoomId, "4242");
  EXPECT_EQ(run->Status(), text::Texts().initialised);
  EXPECT_EQ(run->retry.period, 0);
}

// One raw HTTP exchange with the server, the whole answer as it came.
std::string Exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) break;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return answer;
}

// --gateway stands in for the platform's gateway: its POST gets the servers as JSON, and
// /config is served beside it as ever.
TEST(ConfigServer, GatewayAnswersThePostWithTheServers) {
  ServerProcess server(Serve({"--gateway", "127.0.0.1:8501,localhost:9"}));
  const int port = server.Port();
  ASSERT_GT(port, 0);
  const std::string answer =
      Exchange(port,
               "POST /lapi/live/gateway/web/288016?isH5=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_TRUE(answer.ends_with(
      "\r\n\r\n{\"error\":0,\"msg\":\"ok\",\"data\":{\"wss\":[{\"domain\":\"127.0.0.1\","
      "\"port\":8501},{\"domain\":\"localhost\",\"port\":9}]}}"))
      << answer;
  // Only the gateway's own request: another path, or a GET, is not found.
  EXPECT_EQ(Exchange(port, "POST /lapi/other HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                .rfind("HTTP/1.1 404", 0),
            0u);
  EXPECT_EQ(Exchange(port, "GET /lapi/live/gateway/web/1?isH5=1 HTTP/1.1\r\n\r\n")
                .rfind("HTTP/1.1 404", 0),
            0u);
  EXPECT_EQ(Exchange(port, "GET /config HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
}

}  // namespace
}  // namespace kestrova::config
