// WebhookSink against a real receiver on loopback: delivery through an outage, refusals, a full
// queue, answers that never end, Retry-After, TLS, and what is said about it all. And how an
// answer is judged, directly.
#include "push/webhook_sink.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peers/http_receiver.h"
#include "peers/push_fixtures.h"
#include "support/test_pki.h"

namespace kestrova::push {
namespace {

using testing::FastClock;
using testing::GuiThread;
using testing::HttpReceiver;
using testing::ReceivedRequest;
using testing::Reply;
using testing::Row;
using testing::WaitUntil;

constexpr std::int64_t kNow = 1700000000;

std::string IdOf(const ReceivedRequest& request) {
  return nlohmann::json::parse(request.body)["id"];
}

WebhookTuning QuickRetries(std::chrono::milliseconds first, std::chrono::milliseconds longest) {
  WebhookTuning tuning;
  tuning.firstRetry = first;
  tuning.longestRetry = longest;
  tuning.connectTimeout = std::chrono::seconds(2);
  tuning.requestTimeout = std::chrono::seconds(5);
  // Notes still paced, but a held one is due soon.
  tuning.noteInterval = std::chrono::milliseconds(50);
  return tuning;
}

// Which answers are tried again and which are final, and the waits a Retry-After asks for.
TEST(WebhookAnswers, AreJudgedByTheirStatusAndRetryAfter) {
  const std::vector<std::pair<long, Answer>> judged = {
      {200, Answer::Delivered}, {204, Answer::Delivered}, {299, Answer::Delivered},
      {0, Answer::TryAgain},    {408, Answer::TryAgain},  {425, Answer::TryAgain},
      {429, Answer::TryAgain},  {500, Answer::TryAgain},  {503, Answer::TryAgain},
      {599, Answer::TryAgain},  {301, Answer::Refused},   {400, Answer::Refused},
      {401, Answer::Refused},   {403, Answer::Refused},   {404, Answer::Refused},
      {410, Answer::Refused},
  };
  for (const auto& [status, answer] : judged) {
    EXPECT_EQ(JudgeAnswer(status), answer) << status;
  }

  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> waits = {
      {"120", 120},
      {" 7 ", 7},
      {"0", 0},
      {"86401", 86400},  // a day at most
      {"99999999999999999999999", 86400},
      {"Tue, 14 Nov 2023 22:14:50 GMT", 90},
      {"Tuesday, 14-Nov-23 22:14:50 GMT", 90},
      {"Tue Nov 14 22:14:50 2023", 90},
      {"Tue, 14 Nov 2023 22:00:00 GMT", 0},  // gone by
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& [value, seconds] : waits) {
    const std::optional<std::chrono::seconds> wait = RetryAfter(value, now);
    EXPECT_EQ(wait.has_value(), seconds.has_value()) << value;
    if (wait && seconds) {
      EXPECT_EQ(wait->count(), *seconds) << value;
    }
  }
}

// The receiver refuses connections for 10 s, answers 500 until 20 s, then takes everything, on a
// clock fifty times the wall clock. Rows whose boxes close meanwhile are never sent; every other
// alerting row arrives once, after the outage and before its box closes.
TEST(WebhookSink, OutageOfTwentySecondsLosesNoOpenBoxAndSendsNoClosedOne) {
  const FastClock clock(kNow, 50);
  std::mutex mutex;
  std::vector<std::pair<std::string, double>> delivered;  // id, seconds on the clock
  int failedAnswers = 0;
  HttpReceiver receiver(
      [&](const ReceivedRequest& request) {
        const double at = clock.SecondsAt(request.at);
        const std::lock_guard lock(mutex);
        if (at < 20) {
          ++failedAnswers;
          return 500;
        }
        delivered.emplace_back(IdOf(request), at);
        return 200;
      },
      HttpReceiver::Start::Refusing);
  GuiThread gui;
  WebhookSink sink(*ParseReceiver(receiver.Origin() + "/hook"),
                   {clock, gui.MakeNotes(), gui.MakeTrace(), gui.MakePost()},
                   QuickRetries(clock.Real(1), clock.Real(8)));

  const rows::RocketRow closesAt10 = Row("a", kNow - 110);
  const rows::RocketRow closesAt15 = Row("b", kNow - 105);
  rows::RocketRow quiet = Row("q", kNow);
  quiet.alert = false;
  rows::RocketRow toldItCloses = Row("g", kNow);
  for (const rows::RocketRow& row : {closesAt10, closesAt15, Row("c1", kNow), quiet, toldItCloses,
                                     Row("c2", kNow), Row("c3", kNow)}) {
    sink.OnRow(row);
  }
  // Its room told the box's own moments later: it closes at 12 s, not at 120.
  toldItCloses.boxOpens = kNow;
  toldItCloses.boxCloses = kNow + 12;
  sink.OnRowUpdated(toldItCloses);

  std::this_thread::sleep_until(std::chrono::steady_clock::now() + clock.Real(10));
  receiver.Listen();
  ASSERT_TRUE(WaitUntil(gui, [&] { return sink.Tally().delivered == 3; }));
  EXPECT_GE(clock.SecondsAt(std::chrono::steady_clock::now()), 20);
  sink.OnRow(Row("late", kNow + 25));
  ASSERT_TRUE(WaitUntil(gui, [&] { return sink.Tally().delivered == 4; }));

  const WebhookSink::Counts counts = sink.Tally();
  EXPECT_EQ(counts.expired, 3u);
  EXPECT_EQ(counts.refused + counts.overflowed, 0u);
  const std::lock_guard lock(mutex);
  EXPECT_GE(failedAnswers, 1);
  std::multiset<std::string> ids;
  for (const auto& [id, at] : delivered) {
    ids.insert(id);
    EXPECT_GE(at, 20);
    EXPECT_LT(at, 120) << id << " after its box closed";
  }
  EXPECT_EQ(ids, (std::multiset<std::string>{"c1", "c2", "c3", "late"}));

  // Said while it lasted, and what was dropped is said after.
  const bool saidRetrying = std::any_of(gui.notes.begin(), gui.notes.end(), [](const auto& note) {
    return note.second.find("正在重试") != std::string::npos;
  });
  EXPECT_TRUE(saidRetrying);
  EXPECT_TRUE(WaitUntil(
      gui,
      [&] {
        return gui.LastNote() == "推送 " + receiver.Origin() + "/***：已丢弃 3 条（礼包已结束）";
      },
      std::chrono::seconds(2)))
      << gui.LastNote();
  EXPECT_EQ(gui.notes.back().first.rfind("webhook " + receiver.Origin() + "/*** #", 0), 0u);
}

// A refusal is not retried: that row is dropped and said, and the next goes on. The second
// refusal's note comes within the pacing's interval of the first, and is held; with nothing
// left to send, the sink still posts it when the interval is up.
TEST(WebhookSink, RefusedRowIsDroppedAtOnceAndTheNextGoesOn) {
  const FastClock clock(kNow, 1);
  std::atomic<int> answered{0};
  HttpReceiver receiver([&answered](const ReceivedRequest&) {
    const int answer = answered++;
    return answer == 0 ? 401 : answer == 1 ? 403 : 200;
  });
  GuiThread gui;
  WebhookTuning tuning;
  tuning.noteInterval = std::chrono::milliseconds(200);
  WebhookSink sink(*ParseReceiver(receiver.Origin()),
                   {clock, gui.MakeNotes(), gui.MakeTrace(), gui.MakePost()}, tuning);
  for (const char* id : {"first", "second", "third"}) sink.OnRow(Row(id, kNow));
  ASSERT_TRUE(WaitUntil(gui, [&] { return sink.Tally().delivered == 1; }));
  EXPECT_EQ(sink.Tally().refused, 2u);
  std::vector<std::string> ids;
  for (const ReceivedRequest& request : receiver.Requests()) ids.push_back(IdOf(request));
  EXPECT_EQ(ids, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(WaitUntil(
      gui,
      [&] {
        return gui.LastNote().find("已丢弃 2 条（接收方拒收，HTTP 403）") != std::string::npos;
      },
      std::chrono::seconds(2)))
      << gui.Everything();
  ASSERT_EQ(gui.notes.size(), 2u) << gui.Everything();
  EXPECT_NE(gui.notes[0].second.find("已丢弃 1 条（接收方拒收，HTTP 401）"), std::string::npos);
}

// A dead receiver fills its own queue and no more: the oldest rows make room for the newest.
TEST(WebhookSink, FullQueueDropsItsOldestRowsAndSaysSo) {
  const FastClock clock(kNow, 1);
  HttpReceiver receiver([](const ReceivedRequest&) { return 200; }, HttpReceiver::Start::Refusing);
  GuiThread gui;
  WebhookTuning tuning = QuickRetries(std::chrono::milliseconds(20), std::chrono::milliseconds(50));
  tuning.queueBound.count = 3;
  WebhookSink sink(*ParseReceiver(receiver.Origin()),
                   {clock, gui.MakeNotes(), gui.MakeTrace(), gui.MakePost()}, tuning);
  for (const char* id : {"1", "2", "3", "4", "5"}) sink.OnRow(Row(id, kNow));
  EXPECT_EQ(sink.Tally().overflowed, 2u);
  receiver.Listen();
  ASSERT_TRUE(WaitUntil(gui, [&] { return sink.Tally().delivered == 3; }));
  std::set<std::string> ids;
  for (const ReceivedRequest& request : receiver.Requests()) ids.insert(IdOf(request));
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_TRUE(ids.count("4") && ids.count("5"));
  const bool saidFull = std::any_of(gui.traces.begin(), gui.traces.end(), [](const auto& line) {
    return line.find("queue full (3 rows), dropped the oldest row") != std::string::npos;
  });
  EXPECT_TRUE(saidFull);
  EXPECT_TRUE(WaitUntil(
      gui, [&] { return gui.LastNote().find("已丢弃 2 条（队列已满）") != std::string::npos; },
      std::chrono::seconds(2)))
      << gui.LastNote();
}

// Every receiver fails once, then refuses: notes and --verbose lines are written about each, and
// none of them holds a token, a key or a secret path.
TEST(WebhookSink, NothingItSaysShowsTheReceiversSecrets) {
  struct Case {
    std::string url;
    std::vector<std::string> secrets;
  };
  const FastClock clock(kNow, 1);
  std::mutex mutex;
  std::map<std::string, int> answered;  // by path
  HttpReceiver receiver([&](const ReceivedRequest& request) {
    const std::lock_guard lock(mutex);
    return answered[request.path]++ == 0 ? 503 : 403;
  });
  const std::vector<Case> cases = {
      {"ntfy://tk_NTFYTOKEN@ntfy.sh/NTFYTOPIC", {"NTFYTOKEN", "NTFYTOPIC"}},
      {"bark://BARKKEY@api.day.app", {"BARKKEY"}},
      {"serverchan://SCTSENDKEY", {"SCTSENDKEY"}},
      {"telegram://4242:BOTTOKEN@12345", {"BOTTOKEN"}},
      {receiver.Origin() + "/hooks/SECRETPATH?token=SECRETQUERY", {"SECRETPATH", "SECRETQUERY"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    GuiThread gui;
    WebhookTuning tuning =
        QuickRetries(std::chrono::milliseconds(10), std::chrono::milliseconds(10));
    tuning.originOverride = receiver.Origin();
    // Every note is posted as it changes: the sink counts the refusal and notes it at once.
    tuning.noteInterval = std::chrono::milliseconds(0);
    {
      WebhookSink sink(*ParseReceiver(c.url),
                       {clock, gui.MakeNotes(), gui.MakeTrace(), gui.MakePost()}, tuning);
      sink.OnRow(Row("r", kNow));
      ASSERT_TRUE(WaitUntil(gui, [&] { return sink.Tally().refused == 1; }));
    }
    const std::string said = gui.Everything();
    EXPECT_NE(gui.LastNote().find("HTTP 403"), std::string::npos) << said;
    EXPECT_NE(said.find("HTTP 503"), std::string::npos) << said;
    EXPECT_NE(said.find("HTTP 403"), std::string::npos) << said;
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(said.find(secret), std::string::npos) << secret << " in:\n" << said;
    }
  }
}

// A receiver that says 200 and then never ends its body, whether it stalls or keeps sending:
// the status is the answer, so each row is delivered once, and the rest of the answer is not
// waited for longer than its bound (answerWait, kAnswerBytes).
TEST(WebhookSink, TwoHundredWhoseBodyNeverEndsIsDeliveredOnce) {
  for (const Reply::Body body : {Reply::Body::Stalls, Reply::Body::Streams}) {
    SCOPED_TRACE(body == Reply::Body::Stalls ? "stalls" : "streams");
    HttpReceiver receiver([body](const ReceivedRequest&) { return Reply(200, {}, body); });
    const FastClock clock(kNow, 1);
    GuiThread gui;
    WebhookTuning tuning =
        QuickRetries(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
    tuning.requestTimeout = std::chrono::seconds(1);
    tuning.answerWait = std::chrono::milliseconds(100);
    WebhookSink sink(*ParseReceiver(receiver.Origin() + "/hook"),
                     {clock, gui.MakeNotes(), gui.MakeTrace(), gui.MakePost()}, tuning);
    sink.OnRow(Row("r1", kNow));
    sink.OnRow(Row("r2", kNow));
    EXPECT_TRUE(WaitUntil(
        gui, [&] { return sink.Tally().delivered == 2; }, std::chrono::seconds(3)))
        << gui.Everything();
    std::vector<std::string> ids;
    for (const ReceivedRequest& request : receiver.Requests()) ids.push_back(IdOf(request));
    EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(gui.Everything().find("not delivered"), std::string::npos) << gui.Everything();
  }
}

// A receiver that answers 429 or 503 with a Retry-After of an hour (in seconds, or as a date)
// is tried once: the first row waits for it until its box closes and is given up then, and the
// next row, whose box closes a second later, is never tried either. The two receivers run side
// by side.
TEST(WebhookSink, RetryAfterIsObeyedUntilTheBoxCloses) {
  struct Case {
    int status;
    std::string retryAfter;
  };
  const std::vector<Case> cases = {{429, "3600"}, {503, "Tue, 14 Nov 2023 23:13:20 GMT"}};
  const FastClock clock(kNow, 1);
  std::vector<std::unique_ptr<HttpReceiver>> receivers;
  std::vector<std::unique_ptr<GuiThread>> guis;
  std::vector<std::unique_ptr<WebhookSink>> sinks;
  for (const Case& c : cases) {
    receivers.push_back(std::make_unique<HttpReceiver>(
        [c](const ReceivedRequest&) { return Reply(c.status, {"Retry-After: " + c.retryAfter}); }));
    guis.push_back(std::make_unique<GuiThread>());
    GuiThread& gui = *guis.back();
    sinks.push_back(std::make_unique<WebhookSink>(
        *ParseReceiver(receivers.back()->Origin()),
        rows::OutputPorts{clock, gui.MakeNotes(), gui.MakeTrace(), gui.MakePost()},
        QuickRetries(std::chrono::milliseconds(50), std::chrono::milliseconds(50))));
    sinks.back()->OnRow(Row("closes-at-1", kNow - 119));
    sinks.back()->OnRow(Row("closes-at-2", kNow - 118));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].status);
    GuiThread& gui = *guis[i];
    WebhookSink& sink = *sinks[i];
    ASSERT_TRUE(WaitUntil(
        gui, [&] { return sink.Tally().expired == 2; }, std::chrono::seconds(5)))
        << gui.Everything();
    const std::vector<ReceivedRequest> requests = receivers[i]->Requests();
    ASSERT_EQ(requests.size(), 1u) << gui.Everything();
    EXPECT_EQ(IdOf(requests[0]), "closes-at-1");
    const std::string said = gui.Everything();
    EXPECT_NE(said.find("(HTTP " + std::to_string(cases[i].status) +
                        ", retry after 3600 s), next attempt in 3600.0 s"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("要求 3600 秒后再试"), std::string::npos) << said;
  }
}

struct SslContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// HTTPS is verified: a receiver whose certificate the system does not trust gets nothing, and the
// note says why; trusting its CA (the tests' seam) lets the rows through.
TEST(WebhookSink, HttpsReceiverGetsRowsOnlyWithACertificateThatVerifies) {
  QString error;
  const TestPki* pki = SharedTestPki(&error);
  ASSERT_NE(pki, nullptr) << error.toStdString();
  const std::unique_ptr<SSL_CTX, SslContextDeleter> tls(SSL_CTX_new(TLS_server_method()));
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(tls.get(), pki->serverCertificate.toLocal8Bit()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(tls.get(), pki->serverKey.toLocal8Bit(), SSL_FILETYPE_PEM),
            1);
  HttpReceiver receiver([](const ReceivedRequest&) { return 200; }, HttpReceiver::Start::Listening,
                        tls.get());
  const FastClock clock(kNow, 1);
  const Receiver address = *ParseReceiver(receiver.Origin() + "/hook");

  GuiThread untrusting;
  {
    WebhookSink sink(address, {clock, untrusting.MakeNotes(), {}, untrusting.MakePost()},
                     QuickRetries(std::chrono::seconds(5), std::chrono::seconds(5)));
    sink.OnRow(Row("unverified", kNow));
    EXPECT_TRUE(WaitUntil(
        untrusting, [&] { return untrusting.LastNote().find("正在重试") != std::string::npos; }));
    EXPECT_EQ(sink.Tally().delivered, 0u);
  }
  EXPECT_TRUE(receiver.Requests().empty());
  EXPECT_NE(untrusting.LastNote().find("certificate"), std::string::npos) << untrusting.LastNote();

  GuiThread trusting;
  WebhookTuning tuning;
  tuning.caFile = pki->caCertificate.toStdString();
  WebhookSink sink(address, {clock, trusting.MakeNotes(), {}, trusting.MakePost()}, tuning);
  sink.OnRow(Row("verified", kNow));
  ASSERT_TRUE(WaitUntil(trusting, [&] { return sink.Tally().delivered == 1; }));
  ASSERT_EQ(receiver.Requests().size(), 1u);
  EXPECT_EQ(IdOf(receiver.Requests().front()), "verified");
}

}  // namespace
}  // namespace kestrova::push
