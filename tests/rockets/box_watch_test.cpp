// The box's own moments from the rocket's room: the room's messages read as recognition reads
// items, and the room links over fake sockets, timers and clock.
#include "rockets/box_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "barrage/frame_codec.h"
#include "fakes/fakes.h"
#include "recognition/box_message.h"
#include "text/program_texts.h"
#include "text/text.h"

namespace kestrova::rockets {
namespace {

// A room's message about a box, as the platform sends it.
const std::string kSampleBox =
    "type@=tsboxb/rid@=3898464/rpid@=64779131/rpt@=102/sid@=37716512/snk@=月的星晨/"
    "sic@=avatar_v3@S202007@Sbd33d5c01c034ba1835724b88836ecc5/tm@=1609566327/ot@=1609566510/"
    "dt@=1609566630/sd@=3/from@=2/";
const std::string kSampleGrab =
    "type@=tsgs/rid@=3898464/rpt@=102/sid@=37716512/snk@=月的星晨/did@=10043277/dnk@=Biu丶水瓶/"
    "silver@=83/lt@=0/lk@=0/";

AnsiText Gbk(const char* utf8) {
  return text::Utf8ToGbk(utf8);
}

TEST(BoxMessage, ItemsOnTheRawTextThenEachValueDecoded) {
  EXPECT_EQ(recognition::ReadBoxMessage(kSampleBox),
            (recognition::BoxMessage{"3898464", "64779131", "37716512", Gbk("月的星晨"), 1609566327,
                                     1609566510, 1609566630}));
  EXPECT_EQ(
      recognition::ReadGrabMessage(kSampleGrab),
      (recognition::GrabMessage{"3898464", "37716512", Gbk("月的星晨"), Gbk("Biu丶水瓶"), "83"}));
  // Escapes undone in each value; a decoded "/" stays inside its value and makes no item.
  const auto escaped = recognition::ReadBoxMessage(
      "type@=tsboxb/rid@=1/snk@=AC@SDC@A%E5%B0%8F%2Fot@=9/ot@=100/dt@=220/");
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(escaped->giver, Gbk("AC/DC@小/ot@=9"));
  EXPECT_EQ(escaped->opens, 100);
  EXPECT_EQ(escaped->created, std::nullopt);
  // Only the first of an item counts, wherever the type stands.
  const auto typeLast = recognition::ReadBoxMessage("ot@=5/dt@=6/ot@=1/type@=tsboxb/");
  ASSERT_TRUE(typeLast.has_value());
  EXPECT_EQ(typeLast->opens, 5);

  for (const char* refused : {
           "type@=tsboxb/rid@=1/dt@=2/",                                // no opening
           "type@=tsboxb/rid@=1/ot@=3/dt@=2/",                          // closes before it opens
           "type@=tsboxb/rid@=1/ot@=1e9/dt@=2000000000/",               // not whole seconds
           "type@=tsboxb/rid@=1/ot@=1609566510000/dt@=1609566630000/",  // milliseconds
           "type@=tsboxbx/ot@=1/dt@=2/",                                // another type
           "type@=chatmsg/txt@=type@Atsboxb@Sot@A1@Sdt@A2/",            // a text about one
       }) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(recognition::ReadBoxMessage(refused), std::nullopt);
  }
  EXPECT_EQ(recognition::ReadGrabMessage(kSampleBox), std::nullopt);
}

ByteBuffer ServerFrame(const std::string& utf8Body) {
  return barrage::BuildFrame(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(utf8Body.data()),
                                    utf8Body.size()),
      barrage::kServerMessageType);
}

std::string BoxBody(const std::string& room, const std::string& box, const std::string& sid,
                    const std::string& giver, std::int64_t made, std::int64_t opens,
                    std::int64_t closes) {
  return "type@=tsboxb/rid@=" + room + "/rpid@=" + box + "/rpt@=102/sid@=" + sid +
         "/snk@=" + giver + "/tm@=" + std::to_string(made) + "/ot@=" + std::to_string(opens) +
         "/dt@=" + std::to_string(closes) + "/sd@=3/from@=2/";
}

// The protocol's escapes for a value one level down: "/" as "@S", "@" as "@A".
std::string Nested(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '/') {
      out += "@S";
    } else if (c == '@') {
      out += "@A";
    } else {
      out += c;
    }
  }
  return out;
}

// A tslist as a late joiner gets it: each box a message nested in the list's value.
std::string ListBody(const std::string& room, const std::vector<std::string>& items) {
  std::string list;
  for (const std::string& item : items) list += Nested(item) + "/";
  return "type@=tslist/rid@=" + room + "/list@=" + Nested(list) + "/";
}

std::string ListItem(const std::string& box, const std::string& sid, const std::string& giver,
                     std::int64_t made, std::int64_t opens, std::int64_t closes) {
  return "rpid@=" + box + "/rpt@=102/sid@=" + sid + "/snk@=" + giver +
         "/tm@=" + std::to_string(made) + "/ot@=" + std::to_string(opens) +
         "/dt@=" + std::to_string(closes) + "/";
}

TEST(BoxList, EachNestedItemIsABoxOfTheListsRoom) {
  const auto list = recognition::ReadBoxList(
      ListBody("7", {ListItem("10", "1", "AC@SDC", 100, 280, 400), "rpid@=11/ot@=300/",
                     "sid@=1/ot@=300/dt@=400/", "rpid@=12/ot@=x/", "rpid@=13/ot@=500/dt@=400/"}));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->room, "7");
  EXPECT_EQ(list->boxes,
            (std::vector<recognition::BoxMessage>{
                {"7", "10", "1", Gbk("AC/DC"), 100, 280, 400},
                // Without its own close, the described two minutes.
                {"7", "11", "", "", std::nullopt, 300, 300 + recognition::kListedBoxOpenSeconds},
            }));
  EXPECT_EQ(recognition::ReadBoxList("type@=tslist/rid@=7/"), (recognition::BoxList{"7", {}}));
  EXPECT_EQ(recognition::ReadBoxList(kSampleBox), std::nullopt);
  EXPECT_EQ(recognition::ReadBoxMessage(ListBody("7", {ListItem("10", "1", "x", 1, 2, 3)})),
            std::nullopt);
}

// One room link's fakes, kept by the test while the watch owns them.
struct LinkFakes {
  fakes::FakeTcpClient* client = nullptr;
  fakes::FakeTimer* keepAlive = nullptr;
  fakes::FakeTimer* linkTimer = nullptr;
};

class BoxWatchTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNow = 1609566330;

  BoxWatchTest() { Make(); }

  void Make(BoxWatchSettings settings = {}) {
    m_watch.reset();
    links.clear();
    m_watch = std::make_unique<BoxWatch>(
        [this] {
          RoomLinkParts parts;
          auto client = std::make_unique<fakes::FakeTcpClient>();
          auto keepAlive = std::make_unique<fakes::FakeTimer>();
          auto linkTimer = std::make_unique<fakes::FakeTimer>();
          links.push_back({client.get(), keepAlive.get(), linkTimer.get()});
          parts.client = std::move(client);
          parts.keepAliveTimer = std::move(keepAlive);
          parts.linkTimer = std::move(linkTimer);
          parts.options.addresses = {{"127.0.0.1", 8601}};
          parts.options.retryJitter = [] { return 0.0; };
          return parts;
        },
        endTimer, clock,
        [this](const AnsiText& id, std::int64_t opens, std::int64_t closes) {
          told.emplace_back(id, opens, closes);
        },
        [this](const std::string& line) { trace.push_back(line); }, settings);
  }

  BoxWatch& Watch() { return *m_watch; }

  static rows::RocketRow Rocket(const AnsiText& id, const AnsiText& room, const char* giver,
                                std::int64_t gift, const AnsiText& giverId = {}) {
    rows::RocketRow row;
    row.id = id;
    row.cells[static_cast<std::size_t>(rows::Column::Room)] = room;
    row.cells[static_cast<std::size_t>(rows::Column::Giver)] = Gbk(giver);
    row.giftSeconds = gift;
    row.giverId = giverId;
    return row;
  }

  // The room link that serves `room` accepts, and the room says `bodies`.
  void RoomSays(std::size_t link, const std::vector<std::string>& bodies) {
    fakes::FakeTcpClient& client = *links.at(link).client;
    if (client.state != fakes::FakeTcpClient::State::Connected) client.Accept();
    for (const std::string& body : bodies) {
      const ByteBuffer frame = ServerFrame(body);
      client.Push(std::span<const std::uint8_t>(frame));
    }
  }

  bool Traced(const std::string& part) const {
    return std::any_of(trace.begin(), trace.end(),
                       [&part](const std::string& line) { return line.find(part) != line.npos; });
  }

  fakes::FakeClock clock{kNow};
  fakes::FakeTimer endTimer;
  std::vector<LinkFakes> links;
  std::vector<std::tuple<AnsiText, std::int64_t, std::int64_t>> told;
  std::vector<std::string> trace;

 private:
  std::unique_ptr<BoxWatch> m_watch;
};

// The main path: one link to the rocket's room, logged in and joined there; the room's traffic,
// a broadcast that would be a row on a main link, another giver's box and a grab pass by; the
// giver's box tells the row; the link goes with its logout once the box has gone.
TEST_F(BoxWatchTest, ReadsTheGiversBoxInItsRoomAndLeavesOnceTheBoxHasGone) {
  Watch().OnRow(Rocket("b1", "3898464", "月的星晨", 1609566327, "37716512"));
  ASSERT_EQ(links.size(), 1u);
  fakes::FakeTcpClient& client = *links[0].client;
  ASSERT_EQ(client.connects.size(), 1u);
  EXPECT_EQ(client.connects[0].host, "127.0.0.1");
  EXPECT_EQ(client.SentBodies(false),
            (std::vector<std::string>{"type@=loginreq/roomid@=3898464/",
                                      "type@=joingroup/rid@=3898464/gid@=-9999/"}));
  EXPECT_EQ(Watch().Rooms(), std::vector<AnsiText>{"3898464"});
  // Watched at most six minutes from the rocket.
  EXPECT_EQ(endTimer.period, (1609566327 + 360 - kNow) * 1000);

  RoomSays(0, {"type@=chatmsg/rid@=3898464/nn@=x/txt@=666/",
               "type@=spbc/sn@=A/dn@=B/gn@=C/gc@=1/drid@=9/bid@=1_1609566300_2/gb@=1/",
               BoxBody("3898464", "1", "99", "someone", 1609566320, 1609566500, 1609566620),
               kSampleGrab});
  EXPECT_TRUE(told.empty());
  EXPECT_TRUE(Traced("room link 1: in room 3898464 Biu丶水瓶 got 83 from 月的星晨's box"));

  RoomSays(0, {kSampleBox, kSampleBox});
  ASSERT_EQ(told.size(), 1u);  // the same moments again are nothing new
  EXPECT_EQ(told[0], std::make_tuple(AnsiText("b1"), 1609566510, 1609566630));
  // Now the box's end ends the watch.
  EXPECT_EQ(endTimer.period, (1609566630 - kNow) * 1000);

  // A timer that fires early finds nothing due.
  clock.SetUnixSeconds(1609566629);
  ASSERT_TRUE(endTimer.Fire());
  EXPECT_EQ(Watch().Rooms().size(), 1u);
  EXPECT_EQ(endTimer.period, 1000);
  clock.SetUnixSeconds(1609566630);
  ASSERT_TRUE(endTimer.Fire());
  EXPECT_TRUE(Watch().Rooms().empty());
  EXPECT_EQ(client.SentBodies().back(), "type@=logout/");
  EXPECT_EQ(client.disconnects, 1);
  EXPECT_EQ(endTimer.period, 0);
  EXPECT_EQ(links[0].keepAlive->period, 0);
}

// Which watched rocket a box message belongs to, in one room.
TEST_F(BoxWatchTest, ABoxIsItsGiversNearestRocketsAndOnlyOnes) {
  constexpr std::int64_t t = kNow - 30;
  struct Case {
    const char* name;
    std::vector<rows::RocketRow> rockets;
    std::vector<std::string> bodies;
    std::vector<AnsiText> paired;  // the ids told, in order
  };
  const Case cases[] = {
      {"the user id decides when both have one",
       {Rocket("a", "7", "小猫", t, "1")},
       {BoxBody("7", "10", "1", "改了名", t, t + 180, t + 300)},
       {"a"}},
      {"the same name with another id is someone else",
       {Rocket("a", "7", "小猫", t, "1")},
       {BoxBody("7", "10", "2", "小猫", t, t + 180, t + 300)},
       {}},
      {"without an id, the decoded name",
       {Rocket("a", "7", "AC/DC小", t)},
       {BoxBody("7", "10", "5", "AC@SDC%E5%B0%8F", t, t + 180, t + 300)},
       {"a"}},
      {"two rockets of one giver: each box to the rocket nearest its making",
       {Rocket("a", "7", "小猫", t - 100, "1"), Rocket("b", "7", "小猫", t, "1")},
       {BoxBody("7", "11", "1", "小猫", t, t + 180, t + 300),
        BoxBody("7", "10", "1", "小猫", t - 99, t + 80, t + 200)},
       {"b", "a"}},
      {"a box told again stays with its rocket",
       {Rocket("a", "7", "小猫", t - 10, "1"), Rocket("b", "7", "小猫", t, "1")},
       {BoxBody("7", "10", "1", "小猫", t, t + 180, t + 300),
        BoxBody("7", "10", "1", "小猫", t, t + 181, t + 301)},
       {"b", "b"}},
      {"a box made long before the rocket is another's",
       {Rocket("a", "7", "小猫", t, "1")},
       {BoxBody("7", "10", "1", "小猫", t - 61, t + 180, t + 300)},
       {}},
      {"another room's box is not this room's",
       {Rocket("a", "7", "小猫", t, "1")},
       {BoxBody("8", "10", "1", "小猫", t, t + 180, t + 300)},
       {}},
      {"moments no box of this rocket can have",
       {Rocket("a", "7", "小猫", t, "1")},
       {BoxBody("7", "10", "1", "小猫", t, t + 7200, t + 7320),
        BoxBody("7", "11", "1", "小猫", t, t + 180, t + 7300)},
       {}},
      {"an opening 3000 s after the rocket, or a close 601 s after its opening, is a lie",
       {Rocket("a", "7", "小猫", t, "1")},
       {BoxBody("7", "10", "1", "小猫", t, t + 3000, t + 3120),
        BoxBody("7", "11", "1", "小猫", t, t + 180, t + 781)},
       {}},
      {"a box told again may not move its moments by more than a few seconds",
       {Rocket("a", "7", "小猫", t, "1")},
       {BoxBody("7", "10", "1", "小猫", t, t + 180, t + 300),
        BoxBody("7", "10", "1", "小猫", t, t + 240, t + 360),
        BoxBody("7", "10", "1", "小猫", t, t + 180, t + 420)},
       {"a"}},
      {"a late joiner learns the box from the room's list",
       {Rocket("a", "7", "小猫", t, "1")},
       {ListBody("7", {ListItem("9", "2", "别人", t, t + 100, t + 220),
                       ListItem("10", "1", "小猫", t, t + 180, t + 300)})},
       {"a"}},
      {"a list takes no moment that contradicts the box's own message",
       {Rocket("a", "7", "小猫", t, "1")},
       {BoxBody("7", "10", "1", "小猫", t, t + 180, t + 300),
        ListBody("7", {ListItem("10", "1", "小猫", t, t + 400, t + 520)})},
       {"a"}},
      {"another room's list is not this room's",
       {Rocket("a", "7", "小猫", t, "1")},
       {ListBody("8", {ListItem("10", "1", "小猫", t, t + 180, t + 300)})},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    told.clear();
    for (const rows::RocketRow& rocket : c.rockets) Watch().OnRow(rocket);
    ASSERT_EQ(links.size(), 1u);
    RoomSays(0, c.bodies);
    std::vector<AnsiText> paired;
    for (const auto& [id, opens, closes] : told) paired.push_back(id);
    EXPECT_EQ(paired, c.paired);
  }
}

// A room that never answers its login costs the main links' deadlines and back-off, and nothing
// after the watch's limit.
TEST_F(BoxWatchTest, ARoomThatNeverAnswersIsLeftAfterSixMinutes) {
  Watch().OnRow(Rocket("b1", "3898464", "小猫", kNow));
  ASSERT_EQ(links.size(), 1u);
  LinkFakes& link = links[0];
  link.client->Accept();
  EXPECT_EQ(link.linkTimer->period, 6000);  // the login's 6 s
  ASSERT_TRUE(link.linkTimer->Fire());      // the login went unanswered
  EXPECT_EQ(link.client->disconnects, 1);
  EXPECT_EQ(link.linkTimer->period, 1000);  // back off, as a main link does
  clock.Advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(link.linkTimer->Fire());
  EXPECT_EQ(link.client->connects.size(), 2u);

  EXPECT_EQ(endTimer.period, 360000);
  clock.Advance(std::chrono::milliseconds(359000));
  ASSERT_TRUE(endTimer.Fire());
  EXPECT_TRUE(Watch().Rooms().empty());
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(link.linkTimer->period, 0);
  EXPECT_EQ(link.keepAlive->period, 0);
  EXPECT_FALSE(link.linkTimer->Fire());
  EXPECT_EQ(link.client->connects.size(), 2u);
  EXPECT_TRUE(Traced("room link 1: done with room 3898464"));
}

// Four rooms at most: a fifth rocket takes the link of the oldest; an older one than all gets
// none; another rocket into a watched room shares its link; rows that do not alert, have no
// room number or whose box must be long gone get none. The links are kept and reused.
TEST_F(BoxWatchTest, AtMostFourRoomLinksAndTheOldestRocketsGivesWay) {
  for (int i = 1; i <= 5; ++i) {
    Watch().OnRow(Rocket("r" + std::to_string(i), std::to_string(100 + i), "小猫", kNow - 50 + i));
  }
  EXPECT_EQ(Watch().LinksMade(), 4u);
  ASSERT_EQ(links.size(), 4u);
  EXPECT_EQ(Watch().Rooms(), (std::vector<AnsiText>{"105", "102", "103", "104"}));
  // Room 101 was left with a logout, and the link logged into room 105.
  const std::vector<std::string> first = links[0].client->SentBodies();
  EXPECT_EQ(std::count(first.begin(), first.end(), "type@=logout/"), 1);
  EXPECT_EQ(first.back(), "type@=joingroup/rid@=105/gid@=-9999/");
  EXPECT_EQ(links[0].client->connects.size(), 2u);
  EXPECT_TRUE(Traced("room link 1: room 101 gives way to a newer rocket"));

  Watch().OnRow(Rocket("old", "106", "小猫", kNow - 60));
  Watch().OnRow(Rocket("again", "103", "小狗", kNow));
  rows::RocketRow quiet = Rocket("quiet", "107", "小猫", kNow);
  quiet.alert = false;
  Watch().OnRow(quiet);
  Watch().OnRow(Rocket("noroom", "12a", "小猫", kNow));
  Watch().OnRow(Rocket("gone", "108", "小猫", kNow - 361));
  EXPECT_EQ(Watch().Rooms(), (std::vector<AnsiText>{"105", "102", "103", "104"}));
  EXPECT_EQ(links[2].client->connects.size(), 1u);
  RoomSays(2, {BoxBody("103", "1", "", "小狗", kNow, kNow + 180, kNow + 300)});
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(std::get<0>(told[0]), "again");

  // Once every watch is over, a new rocket takes a link already made.
  clock.Advance(std::chrono::milliseconds(400000));
  ASSERT_TRUE(endTimer.Fire());
  EXPECT_TRUE(Watch().Rooms().empty());
  Watch().OnRow(Rocket("later", "109", "小猫", kNow + 400));
  EXPECT_EQ(Watch().LinksMade(), 4u);
  EXPECT_EQ(Watch().Rooms(), std::vector<AnsiText>{"109"});

  // The window's end: every link goes without a logout, and no row opens another.
  const std::size_t sent = links[0].client->sent.size();
  Watch().Shutdown();
  EXPECT_EQ(links[0].client->sent.size(), sent);
  EXPECT_TRUE(Watch().Rooms().empty());
  Watch().OnRow(Rocket("after", "110", "小猫", kNow + 400));
  EXPECT_TRUE(Watch().Rooms().empty());
}

}  // namespace
}  // namespace kestrova::rockets
