// The local barrage server and the stream scanner, for real: processes on loopback (ephemeral
// ports), every wait bounded by a generous deadline.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alert_sinks.h"
#include "barrage/frame_codec.h"
#include "barrage/frame_splitter.h"
#include "delivery.h"
#include "fakes/fakes.h"
#include "fakes/window_rows.h"
#include "recognition/box_message.h"
#include "recognition/broadcast.h"
#include "rockets/rocket_rows.h"
#include "stream_generator.h"
#include "support/child_process.h"
#include "support/core/recognition.h"
#include "text/text.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using testing::BuildPath;
using testing::ChildProcess;

const std::string kServer = BuildPath("tools/barrage_server/kestrova-barrage-server");
const std::string kScan = BuildPath("tools/scan/kestrova-scan");

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  for (;;) {
    const auto tab = line.find('\t', at);
    fields.push_back(line.substr(at, tab - at));
    if (tab == std::string::npos) return fields;
    at = tab + 1;
  }
}

// A moment as the list shows it with a 24-hour clock, "yyyy-M-dd HH:mm:ss" in UTC+8, worked out
// with the C library's calendar rather than the program's.
std::string ListTime(std::time_t unixSeconds) {
  const std::time_t wall = unixSeconds + 8 * 3600;
  std::tm fields{};
  gmtime_r(&wall, &fields);
  char text[96];
  std::snprintf(text, sizeof text, "%d-%d-%02d %02d:%02d:%02d", fields.tm_year + 1900,
                fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
  return text;
}

TEST(ListTime, WorkedExamples) {
  EXPECT_EQ(ListTime(1500000000), "2017-7-14 10:40:00");
  EXPECT_EQ(ListTime(1504281540 + 120), "2017-9-02 00:01:00");
}

// The eight cells the window should list for a server "rocket" line, in UTF-8, with a 24-hour
// clock.
std::string ExpectedCells(const std::string& rocketLine) {
  const auto f = Fields(rocketLine);  // rocket, client, sn, dn, gn, gc, drid, time
  const auto time = static_cast<std::time_t>(std::stoll(f[7]));
  return "[有礼包]\t" + f[2] + "\t" + f[3] + "\t" + f[4] + "\t" + f[5] + "\t" + ListTime(time) +
         "\t" + ListTime(time + 120) + "\t" + f[6];
}

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SendMessage(int fd, const AnsiText& text) {
  const ByteBuffer frame = barrage::EncodeMessage(text);
  ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(frame.size()));
}

class ServerLoopback : public ::testing::TestWithParam<const char*> {};

TEST_P(ServerLoopback, EveryGiftBoxRocketBecomesARowAndClientMessagesAreLoggedInOrder) {
  ChildProcess server;
  ASSERT_TRUE(server.Start({kServer, "--listen", "127.0.0.1:0", "--delivery", GetParam(),
                            "--rockets", "12", "--rocket-rate", "60", "--noise-rate", "2000",
                            "--seed", "9", "--linger", "60", "--duration", "90"}));
  const auto listening = server.ReadLine(20s);
  ASSERT_TRUE(listening && listening->rfind("listening 127.0.0.1:", 0) == 0) << *listening;
  const int port = std::stoi(listening->substr(listening->rfind(':') + 1));
  ASSERT_GT(port, 0);
  const int fd = ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  SendMessage(fd, barrage::LoginMessage("100"));
  SendMessage(fd, barrage::JoinGroupMessage("100"));

  fakes::FakeWindow window;
  fakes::FakeClock clock;
  fakes::WindowRows list(window);
  rockets::RocketRows rows(clock, text::ClockStyle::TwentyFourHour, {&list});
  barrage::FrameSplitter splitter;
  std::vector<std::string> sent;
  std::vector<std::string> received;
  bool done = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline &&
         !(done && window.rows.size() >= sent.size())) {
    pollfd p[2] = {{fd, POLLIN, 0}, {server.OutputFd(), POLLIN, 0}};
    ::poll(p, 2, 200);
    if (p[0].revents & POLLIN) {
      std::uint8_t buffer[65536];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      ASSERT_GT(got, 0);
      splitter.Feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got)),
                    [&](std::span<const std::uint8_t> frame) { rows.OnBarrageFrame(frame); });
    }
    if (p[1].revents & POLLIN) server.Pump(0ms);
    while (auto line = server.TakeLine()) {
      if (line->rfind("rocket\t", 0) == 0) sent.push_back(ExpectedCells(*line));
      if (line->rfind("recv ", 0) == 0) received.push_back(*line);
      if (line->rfind("done rockets", 0) == 0) done = true;
    }
  }
  ASSERT_TRUE(done);
  ASSERT_EQ(sent.size(), 12u);
  ASSERT_EQ(window.rows.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    std::string shown;
    for (const auto& cell : window.rows[sent.size() - 1 - i]) {
      shown += (shown.empty() ? "" : "\t") + text::GbkToUtf8(cell);
    }
    EXPECT_EQ(shown, sent[i]);
  }
  EXPECT_EQ(splitter.DroppedBytes(), 0u);

  SendMessage(fd, barrage::KeepAliveMessage("1500000000"));
  SendMessage(fd, barrage::LogoutMessage());
  while (received.size() < 4) {
    const auto line = server.ReadLine(20s);
    ASSERT_TRUE(line);
    if (line->rfind("recv ", 0) == 0) received.push_back(*line);
  }
  EXPECT_EQ(received[0], "recv 1 loginreq type@=loginreq/roomid@=100/");
  EXPECT_EQ(received[1], "recv 1 joingroup type@=joingroup/rid@=100/gid@=-9999/");
  EXPECT_EQ(received[2], "recv 1 keeplive type@=keeplive/tick@=1500000000/");
  EXPECT_EQ(received[3], "recv 1 logout type@=logout/");
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Delivery, ServerLoopback, ::testing::Values("whole", "split", "batch"));

TEST(ServerExit, RocketBoundEndsTheServerCleanlyWhileAClientIsStillConnected) {
  // Its accepted sockets are torn down with it: that must be an exit, not a crash.
  ChildProcess server;
  ASSERT_TRUE(server.Start({kServer, "--listen", "127.0.0.1:0", "--rockets", "2", "--rocket-rate",
                            "200", "--linger", "0", "--duration", "60"}));
  const auto listening = server.ReadLine(20s);
  ASSERT_TRUE(listening && listening->rfind("listening 127.0.0.1:", 0) == 0);
  const int fd = ConnectLoopback(std::stoi(listening->substr(listening->rfind(':') + 1)));
  ASSERT_GE(fd, 0);
  SendMessage(fd, barrage::LoginMessage("100"));
  SendMessage(fd, barrage::JoinGroupMessage("100"));
  std::string output;
  EXPECT_EQ(server.WaitForExit(output, 30s), 0);
  EXPECT_NE(output.find("exit rockets"), std::string::npos) << output;
  ::close(fd);
}

// A plain socket that has logged in and joined: the frames it got after the answer to its login,
// and how its connection ended.
struct RawClient {
  RawClient() = default;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }

  // Whatever has arrived, without waiting.
  void Read() {
    while (fd >= 0 && !ended) {
      std::uint8_t buffer[65536];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) {
        splitter.Feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got)),
                      [&](std::span<const std::uint8_t> frame) {
                        if (recognition::FrameBody(frame).starts_with("type@=loginres/")) {
                          ++loginReplies;
                        } else {
                          frames.emplace_back(frame.begin(), frame.end());
                        }
                      });
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      ended = true;
      endError = got < 0 ? errno : 0;
    }
  }

  // The frames whose body starts with `start`.
  int Count(std::string_view start) const {
    return static_cast<int>(std::count_if(frames.begin(), frames.end(), [start](const auto& f) {
      return recognition::FrameBody(f).starts_with(start);
    }));
  }

  int fd = -1;
  barrage::FrameSplitter splitter;
  std::vector<ByteBuffer> frames;
  int loginReplies = 0;
  bool ended = false;
  int endError = 0;  // 0 for an orderly close, ECONNRESET for a reset
};

// A server with its stdout gathered into lines, and the clients the test has connected to it.
class BroadcastServer {
 public:
  explicit BroadcastServer(std::vector<std::string> options) {
    std::vector<std::string> args{kServer,    "--listen", "127.0.0.1:0", "--broadcast",
                                  "--linger", "60",       "--duration",  "90"};
    args.insert(args.end(), options.begin(), options.end());
    started = m_server.Start(args);
    const auto listening = m_server.ReadLine(20s);
    if (listening && listening->rfind("listening 127.0.0.1:", 0) == 0) {
      port = std::stoi(listening->substr(listening->rfind(':') + 1));
    }
  }

  // Connects, logs in and joins; the server numbers clients in the order they connect.
  void Join(RawClient& client, const AnsiText& room = "100") {
    client.fd = ConnectLoopback(port);
    ASSERT_GE(client.fd, 0);
    const std::string connected = "client " + std::to_string(++m_clients) + " connected";
    ASSERT_TRUE(PumpUntil([&] { return Has(connected); }));
    SendMessage(client.fd, barrage::LoginMessage(room));
    SendMessage(client.fd, barrage::JoinGroupMessage(room));
  }

  // Reads the clients and the server's lines until `done` holds or a generous deadline passes.
  bool PumpUntil(const std::function<bool()>& done, std::vector<RawClient*> clients = {}) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::vector<pollfd> p{{m_server.OutputFd(), POLLIN, 0}};
      for (RawClient* client : clients) {
        if (client->fd >= 0 && !client->ended) p.push_back({client->fd, POLLIN, 0});
      }
      ::poll(p.data(), p.size(), 100);
      for (RawClient* client : clients) client->Read();
      if (p[0].revents & POLLIN) m_server.Pump(0ms);
      while (auto line = m_server.TakeLine()) lines.push_back(*line);
    }
    return true;
  }

  bool Has(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // The fields after "rocket<TAB>CLIENT<TAB>" of every rocket line, with the client's id.
  std::vector<std::string> Rockets(std::vector<std::string>* clients = nullptr) const {
    std::vector<std::string> rockets;
    for (const auto& line : lines) {
      if (line.rfind("rocket\t", 0) != 0) continue;
      const auto f = Fields(line);
      if (clients != nullptr) clients->push_back(f[1]);
      rockets.push_back(line.substr(line.find('\t', 7) + 1));
    }
    return rockets;
  }

  bool started = false;
  int port = 0;
  std::vector<std::string> lines;

 private:
  ChildProcess m_server;
  int m_clients = 0;
};

// The gift-box rockets among frames, each as its six texts in UTF-8, tab-separated, as the
// server's rocket lines give them.
std::vector<std::string> GiftBoxRockets(const std::vector<ByteBuffer>& frames) {
  static const fakes::FakeClock clock;
  std::vector<std::string> rockets;
  for (const ByteBuffer& frame : frames) {
    const auto record = recognition::RecognizeBroadcast(frame, clock);
    if (!record || record->size() < recognition::kRocketTexts) continue;
    std::string texts;
    for (std::size_t i = 0; i < recognition::kRocketTexts; ++i) {
      texts += (i == 0 ? "" : "\t") + text::GbkToUtf8((*record)[i]);
    }
    rockets.push_back(texts);
  }
  return rockets;
}

// Where `part` sits in `whole` as an unbroken run of frames; npos when it does not.
std::size_t RunAt(const std::vector<ByteBuffer>& whole, const std::vector<ByteBuffer>& part) {
  const auto at = std::search(whole.begin(), whole.end(), part.begin(), part.end());
  return at == whole.end() || part.empty() ? std::string::npos
                                           : static_cast<std::size_t>(at - whole.begin());
}

struct FaultCase {
  const char* name;
  const char* option;
  const char* line;
};

class BroadcastFault : public ::testing::TestWithParam<FaultCase> {};

// Three clients on one broadcast, split delivery: the first joins alone and gets it all, the
// other two join a moment later. The fault cuts client 2 off right after the third gift-box
// rocket; clients 1 and 3 go on to the end with the very same frames.
TEST_P(BroadcastFault, EveryClientGetsTheSameFramesFromItsJoinAndTheFaultHitsOnlyItsClient) {
  const FaultCase& param = GetParam();
  constexpr std::size_t kRockets = 8;
  constexpr std::size_t kAfter = 3;
  BroadcastServer server({"--delivery", "split", "--rockets", std::to_string(kRockets),
                          "--rocket-rate", "20", "--noise-rate", "1000", "--seed", "5",
                          param.option, "2:" + std::to_string(kAfter)});
  ASSERT_TRUE(server.started);
  ASSERT_GT(server.port, 0);
  RawClient first;
  RawClient second;
  RawClient third;
  std::vector<RawClient*> all{&first, &second, &third};
  ASSERT_NO_FATAL_FAILURE(server.Join(first));
  ASSERT_TRUE(server.PumpUntil([&] { return !first.frames.empty(); }, all));
  ASSERT_NO_FATAL_FAILURE(server.Join(second));
  ASSERT_NO_FATAL_FAILURE(server.Join(third));

  const bool muting = std::string(param.line) == "mute";
  const std::string fault = std::string(param.line) + " 2";
  ASSERT_TRUE(server.PumpUntil(
      [&] {
        return server.Has("done rockets " + std::to_string(kRockets)) &&
               GiftBoxRockets(first.frames).size() == kRockets && !third.frames.empty() &&
               third.frames.back() == first.frames.back() && server.Has(fault) &&
               (muting || second.ended);
      },
      all));

  // Every broadcast rocket is logged once, for client 0, and the first client has them all.
  std::vector<std::string> clients;
  const auto logged = server.Rockets(&clients);
  EXPECT_EQ(clients, std::vector<std::string>(kRockets, "0"));
  EXPECT_EQ(GiftBoxRockets(first.frames), logged);
  EXPECT_EQ(RunAt(first.frames, third.frames), first.frames.size() - third.frames.size());
  EXPECT_EQ(first.splitter.DroppedBytes() + third.splitter.DroppedBytes(), 0u);
  EXPECT_EQ(first.splitter.PendingBytes() + third.splitter.PendingBytes(), 0u);

  if (muting) {
    // The muted client is still read but answered no more; a keep-alive of the first client
    // sent after the server logged the muted one's is answered after that, so any answer to
    // the muted client would be in its socket by then.
    SendMessage(second.fd, barrage::KeepAliveMessage("1500000000"));
    ASSERT_TRUE(server.PumpUntil(
        [&] { return server.Has("recv 2 keeplive type@=keeplive/tick@=1500000000/"); }, all));
    const std::size_t before = first.frames.size();
    SendMessage(first.fd, barrage::KeepAliveMessage("1500000001"));
    ASSERT_TRUE(server.PumpUntil([&] { return first.frames.size() > before; }, all));
    EXPECT_EQ(recognition::FrameBody(first.frames.back()), "type@=keeplive/tick@=1500000001/");
    first.frames.pop_back();
    EXPECT_FALSE(second.ended);
  } else {
    ASSERT_TRUE(server.PumpUntil([&] { return server.Has("client 2 closed"); }, all));
    EXPECT_EQ(second.endError, std::string(param.line) == "reset" ? ECONNRESET : 0);
    EXPECT_LT(std::find(server.lines.begin(), server.lines.end(), fault),
              std::find(server.lines.begin(), server.lines.end(), "client 2 closed"));
  }
  second.Read();
  // The second client's frames are the broadcast's from its join, up to the frame of the third
  // gift-box rocket, whole.
  const std::size_t at = RunAt(first.frames, second.frames);
  ASSERT_NE(at, std::string::npos);
  ASSERT_GT(at, 0u) << "the second client should join a stream already under way";
  const auto rocketsBefore = GiftBoxRockets(
      {first.frames.begin(), first.frames.begin() + static_cast<std::ptrdiff_t>(at)});
  EXPECT_EQ(rocketsBefore.size() + GiftBoxRockets(second.frames).size(), kAfter);
  EXPECT_EQ(GiftBoxRockets({second.frames.back()}).size(), 1u);
  EXPECT_EQ(second.splitter.PendingBytes(), 0u);

  // Nothing happened to the others.
  for (const char* line : {"drop 1", "reset 1", "mute 1", "client 1 closed", "drop 3", "reset 3",
                           "mute 3", "client 3 closed"}) {
    EXPECT_FALSE(server.Has(line)) << line;
  }
  EXPECT_FALSE(first.ended || third.ended);
}

INSTANTIATE_TEST_SUITE_P(Table, BroadcastFault,
                         ::testing::Values(FaultCase{"close", "--close", "drop"},
                                           FaultCase{"reset", "--reset", "reset"},
                                           FaultCase{"mute", "--mute", "mute"}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

// The platform ignores some new connections without a word: the first ones here hear nothing,
// not even the answer to their login, while the next one is served as ever.
TEST(IgnoredConnections, HearNothingWhileTheNextIsServed) {
  BroadcastServer server({"--ignore-first", "2", "--rocket-rate", "50", "--noise-rate", "50"});
  ASSERT_TRUE(server.started);
  RawClient first;
  RawClient second;
  RawClient third;
  server.Join(first);
  server.Join(second);
  server.Join(third);
  ASSERT_TRUE(
      server.PumpUntil([&] { return third.Count("type@=spbc/") >= 2; }, {&first, &second, &third}));
  EXPECT_EQ(third.loginReplies, 1);
  for (const RawClient* ignored : {&first, &second}) {
    EXPECT_EQ(ignored->loginReplies, 0);
    EXPECT_TRUE(ignored->frames.empty());
    EXPECT_FALSE(ignored->ended);
  }
  EXPECT_TRUE(server.Has("ignore 1"));
  EXPECT_TRUE(server.Has("ignore 2"));
  EXPECT_FALSE(server.Has("ignore 3"));
  EXPECT_TRUE(server.Has("recv 1 loginreq type@=loginreq/roomid@=100/"));
}

// pingreq at its interval to every logged-in client; one that answers with mrkl stays, one that
// leaves a pingreq unanswered until the next is due is closed.
TEST(Pingreq, AnsweredKeepsTheConnectionUnansweredEndsIt) {
  BroadcastServer server(
      {"--pingreq", "0.2", "--rocket-rate", "0", "--noise-rate", "0", "--broadcast-rate", "0"});
  ASSERT_TRUE(server.started);
  RawClient answering;
  RawClient silent;
  server.Join(answering);
  server.Join(silent);
  int answered = 0;
  ASSERT_TRUE(server.PumpUntil(
      [&] {
        for (; answered < answering.Count("type@=pingreq/"); ++answered) {
          SendMessage(answering.fd, barrage::MarkAliveMessage());
        }
        return silent.ended && answered >= 4;
      },
      {&answering, &silent}));
  EXPECT_FALSE(answering.ended);
  EXPECT_EQ(silent.Count("type@=pingreq/"), 1);
  EXPECT_TRUE(server.Has("unanswered 2"));
  EXPECT_TRUE(server.Has("drop 2"));
  EXPECT_FALSE(server.Has("unanswered 1"));
  EXPECT_TRUE(server.Has("recv 1 mrkl type@=mrkl/"));
}

TEST(BroadcastRepeat, EverySecondGiftBoxRocketComesTwiceInARowWithTheSameBytes) {
  BroadcastServer server({"--delivery", "batch", "--repeat-every", "2", "--rockets", "6",
                          "--rocket-rate", "40", "--noise-rate", "500", "--seed", "8"});
  ASSERT_TRUE(server.started);
  RawClient client;
  ASSERT_NO_FATAL_FAILURE(server.Join(client));
  ASSERT_TRUE(server.PumpUntil(
      [&] { return server.Has("done rockets 6") && GiftBoxRockets(client.frames).size() == 6; },
      {&client}));

  // Rockets 1, 2, 2, 3, 4, 4: the second copy is logged and counted like the first.
  const auto logged = server.Rockets();
  ASSERT_EQ(logged.size(), 6u);
  EXPECT_EQ(logged[1], logged[2]);
  EXPECT_EQ(logged[4], logged[5]);
  EXPECT_NE(logged[0], logged[1]);
  EXPECT_NE(logged[2], logged[3]);
  EXPECT_NE(logged[3], logged[4]);
  EXPECT_EQ(GiftBoxRockets(client.frames), logged);
  std::size_t pairs = 0;
  for (std::size_t i = 0; i + 1 < client.frames.size(); ++i) {
    if (GiftBoxRockets({client.frames[i]}).size() == 1 &&
        client.frames[i] == client.frames[i + 1]) {
      ++pairs;
      ++i;
    }
  }
  EXPECT_EQ(pairs, 2u);
}

// --box-rooms: a login to a room the server has sent a gift-box rocket into is that room's. After
// the join it hears a broadcast from elsewhere, which is no rocket of the stream's, then a box
// message for the rocket, made at the gift, opening SECONDS later and closing 120 s after that,
// and a grab from the box once it is open; no stream. The main client streams as ever.
TEST(BoxRooms, ARocketsRoomTellsItsBoxAndStreamsNothing) {
  BroadcastServer server({"--box-rooms", "0", "--rocket-rate", "20", "--giftbox-share", "1",
                          "--noise-rate", "0", "--broadcast-rate", "0"});
  ASSERT_TRUE(server.started);
  RawClient main;
  server.Join(main);
  static const fakes::FakeClock clock;
  std::optional<recognition::Broadcast> rocket;
  ASSERT_TRUE(server.PumpUntil(
      [&] {
        for (const ByteBuffer& frame : main.frames) {
          if (!rocket) rocket = recognition::RecognizeRocket(frame, clock);
        }
        return rocket.has_value();
      },
      {&main}));
  ASSERT_FALSE(rocket->giverId.empty());

  RawClient room;
  server.Join(room, rocket->room);
  ASSERT_TRUE(server.PumpUntil(
      [&] { return room.Count("type@=tsboxb/") >= 1 && room.Count("type@=tsgs/") >= 1; },
      {&main, &room}));
  EXPECT_TRUE(server.Has("room 2 " + rocket->room));
  EXPECT_EQ(room.loginReplies, 1);
  ASSERT_GE(room.frames.size(), 3u);
  // A gift-box rocket, but not one of the stream's.
  const std::vector<std::string> elsewhere = GiftBoxRockets({room.frames[0]});
  ASSERT_EQ(elsewhere.size(), 1u);
  const std::vector<std::string> logged = server.Rockets();
  EXPECT_EQ(std::find(logged.begin(), logged.end(), elsewhere[0]), logged.end());

  const std::int64_t made = std::stoll(rocket->giftTime);
  const auto box = recognition::ReadBoxMessage(recognition::FrameBody(room.frames[1]));
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->room, rocket->room);
  EXPECT_EQ(box->giverId, rocket->giverId);
  EXPECT_EQ(box->giver, rocket->giver);
  EXPECT_EQ(box->created, made);
  EXPECT_EQ(box->opens, made);
  EXPECT_EQ(box->closes, made + 120);
  EXPECT_TRUE(server.Has("box 2 " + rocket->room + " " + std::to_string(made) + " " +
                         std::to_string(made + 120)));
  const auto grab = recognition::ReadGrabMessage(recognition::FrameBody(room.frames[2]));
  ASSERT_TRUE(grab.has_value());
  EXPECT_EQ(grab->giverId, rocket->giverId);
  EXPECT_EQ(grab->grabber, text::Utf8ToGbk("吃瓜群众"));
  EXPECT_EQ(room.Count("type@=spbc/"), 1);
}

TEST(Scan, ListsEveryGiftBoxRocketWhateverTheChunking) {
  const std::string stream = BuildPath("tests/barrage/scan_stream.bin");
  ChildProcess generate;
  ASSERT_TRUE(generate.Start({kServer, "--generate", stream, "--rockets", "40", "--seed", "4",
                              "--rocket-rate", "5", "--noise-rate", "300"}));
  std::string generated;
  ASSERT_EQ(generate.WaitForExit(generated, 60s), 0);
  std::string expected;
  std::size_t lines = 0;
  for (std::size_t at = 0; at < generated.size();) {
    const auto end = generated.find('\n', at);
    expected += ExpectedCells(generated.substr(at, end - at)) + "\n";
    ++lines;
    at = end + 1;
  }
  ASSERT_EQ(lines, 40u);
  for (const std::vector<std::string>& chunking : {std::vector<std::string>{},
                                                   {"--chunk", "1"},
                                                   {"--chunk", "13"},
                                                   {"--random-chunks", "3"}}) {
    std::vector<std::string> args{kScan, "--clock", "24"};
    args.insert(args.end(), chunking.begin(), chunking.end());
    args.push_back(stream);
    ChildProcess scan;
    ASSERT_TRUE(scan.Start(args));
    std::string output;
    EXPECT_EQ(scan.WaitForExit(output, 60s), 0);
    EXPECT_EQ(output, expected) << (chunking.empty() ? "default" : chunking[0]);
  }
}

TEST(DeliveryPlanner, EveryModeKeepsTheBytesInOrder) {
  tools::StreamGenerator generator(5);
  std::vector<ByteBuffer> frames;
  ByteBuffer whole;
  for (int i = 0; i < 300; ++i) {
    frames.push_back(tools::ServerFrame(generator.Next(1500000000, {}).body));
    whole.insert(whole.end(), frames.back().begin(), frames.back().end());
  }
  for (auto mode :
       {tools::DeliveryMode::Whole, tools::DeliveryMode::Split, tools::DeliveryMode::Batch}) {
    tools::DeliveryPlanner planner(mode, 11);
    ByteBuffer out;
    std::size_t writes = 0;
    for (std::size_t i = 0; i < frames.size(); i += 30) {
      const std::vector<ByteBuffer> due(frames.begin() + static_cast<std::ptrdiff_t>(i),
                                        frames.begin() + static_cast<std::ptrdiff_t>(i + 30));
      for (const auto& w : planner.Plan(due)) {
        out.insert(out.end(), w.begin(), w.end());
        ++writes;
      }
    }
    const ByteBuffer held = planner.Flush();
    out.insert(out.end(), held.begin(), held.end());
    EXPECT_EQ(out, whole);
    if (mode == tools::DeliveryMode::Whole) {
      EXPECT_EQ(writes, frames.size());
    }
    if (mode == tools::DeliveryMode::Batch) {
      EXPECT_LT(writes, frames.size() / 2);
    }
  }
}

TEST(StreamGenerator, EscapesWhatTheWireCannotCarry) {
  EXPECT_EQ(tools::EscapeStt("AC/DC@me"), "AC@SDC@Ame");
}

}  // namespace
}  // namespace kestrova
