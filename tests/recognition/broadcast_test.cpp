#include "recognition/broadcast.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broadcast_fixtures.h"
#include "fakes/fakes.h"
#include "recognition/recognition_roads.h"
#include "support/core/recognition.h"
#include "text/regex_object.h"
#include "text/text.h"

namespace kestrova::recognition {
namespace {

using fixtures::MakeFrame;

constexpr std::int64_t kArrival = 1700000000;

std::optional<RocketRecord> Recognize(const std::string& body) {
  const fakes::FakeClock clock(kArrival);
  return RecognizeBroadcast(MakeFrame(body), clock);
}

// Expected texts are written in UTF-8 and compared as code page 936.
RocketRecord Gbk(const std::vector<std::string>& utf8) {
  RocketRecord out;
  for (const auto& text : utf8) out.push_back(text::Utf8ToGbk(text));
  return out;
}

struct RocketCase {
  const char* name;
  std::string body;
  std::vector<std::string> expected;
};

class RecognizesRocket : public ::testing::TestWithParam<RocketCase> {};

TEST_P(RecognizesRocket, GivesTheSixTexts) {
  const auto record = Recognize(GetParam().body);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, Gbk(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Broadcasts, RecognizesRocket,
    ::testing::Values(
        RocketCase{"TimeFromBidNotFromNegativeRid",
                   fixtures::kGiftBoxRocket,
                   {"飞翔的小鱼", "主播小美", "火箭", "1", "5189167", "1497455820"}},
        RocketCase{"NegativeIfsBeforeBid",
                   "type@=spbc/sn@=a/dn@=b/gn@=火箭/gc@=1/drid@=1/gs@=6/gb@=1/es@=1/gfid@=196/"
                   "eid@=143/bgl@=3/ifs@=-1253966326/rid@=1/gid@=0/bid@=30002_1497455820_33/",
                   {"a", "b", "火箭", "1", "1", "1497455820"}},
        RocketCase{"NoTenDigitRunTakesArrivalTime",
                   fixtures::kOldServerRocket,
                   {"老用户", "老主播", "火箭", "2", "56040", "1700000000"}},
        RocketCase{"DescribedExampleWithoutBid",
                   "type@=spbc/sn@=A/dn@=B/gn@=C/gc@=2/drid@=123456/ts@=1500000000/gb@=1/",
                   {"A", "B", "C", "2", "123456", "1500000000"}},
        RocketCase{"FirstTenDigitsOfALongerRun",
                   "type@=spbc/sn@=A/dn@=B/gn@=C/gc@=2/drid@=1/x@=150000000012345/gb@=1/",
                   {"A", "B", "C", "2", "1", "1500000000"}},
        RocketCase{"MalformedBidFallsBackToFirstRun",
                   "type@=spbc/sn@=A/dn@=B/gn@=C/gc@=2/drid@=1/ts@=1500000000/gb@=1/"
                   "bid@=30002_149745582_33/",
                   {"A", "B", "C", "2", "1", "1500000000"}},
        RocketCase{"EmptyValues",
                   "type@=spbc/sn@=/dn@=/gn@=/gc@=/drid@=/gb@=1/bid@=1_1497455820_2/",
                   {"", "", "", "", "", "1497455820"}},
        RocketCase{"EscapesUndoneSlashFirst",
                   "type@=spbc/sn@=a@Sb@Ac@AS/dn@=x@Ay/gn@=火箭/gc@=1/drid@=7/gb@=1/"
                   "bid@=1_1497455820_2/",
                   {"a/b@c@S", "x@y", "火箭", "1", "7", "1497455820"}},
        // 丂 is 81 40 in code page 936: its trail byte is "@" and must not be unescaped.
        RocketCase{"TrailByteAtIsNotAnEscape",
                   "type@=spbc/sn@=丂S/dn@=B/gn@=C/gc@=1/drid@=7/gb@=1/bid@=1_1497455820_2/",
                   {"丂S", "B", "C", "1", "7", "1497455820"}},
        RocketCase{"PercentEscapesInValues",
                   "type@=spbc/sn@=%E9%A3%9E%E9%B1%BC/dn@=B/gn@=%E7%81%AB%E7%AE%AD/gc@=%31/"
                   "drid@=9/gb@=%31/bid@=1%5F1497455820%5F2/",
                   {"飞鱼", "B", "火箭", "1", "9", "1497455820"}},
        // Percent escapes are undone before the protocol's own, each in its value.
        RocketCase{"PercentThenProtocolEscapes",
                   "type@=spbc/sn@=a%40Sb%2540S/dn@=B/gn@=C/gc@=1/drid@=7/gb@=1/"
                   "bid@=1_1497455820_2/",
                   {"a/b%40S", "B", "C", "1", "7", "1497455820"}},
        // The time as the text after drid decodes: an escape's hex digits never join its run,
        // on the UTF-8 road and on the 936 one (the euro sign sends the body there).
        RocketCase{"TimeBesideAnEscape",
                   fixtures::kTimeBesideAnEscape,
                   {"A", "B", "C", "1", "5", "1500000000"}},
        RocketCase{"TimeBesideAnEscapeThrough936",
                   "type@=spbc/sn@=€/dn@=B/gn@=C/gc@=1/drid@=5/gb@=1/x@=%201500000000/",
                   {"€", "B", "C", "1", "5", "1500000000"}},
        RocketCase{"TimeMadeWholeByAnEscape",
                   "type@=spbc/sn@=A/dn@=B/gn@=C/gc@=1/drid@=5/gb@=1/x@=%31500000000/",
                   {"A", "B", "C", "1", "5", "1500000000"}},
        RocketCase{"CapitalTypeAndKeys",
                   "TYPE@=SPBC/SN@=A/DN@=B/GN@=C/GC@=1/DRID@=5/gb@=1/ts@=1497455820/",
                   {"A", "B", "C", "1", "5", "1497455820"}},
        RocketCase{"LineBreakInsideAValue",
                   "type@=spbc/sn@=第一行\n第二行/dn@=B/gn@=C/gc@=1/drid@=5/gb@=1/"
                   "bid@=1_1497455820_2/",
                   {"第一行\n第二行", "B", "C", "1", "5", "1497455820"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RejectCase {
  const char* name;
  std::string body;
};

class RejectsFrame : public ::testing::TestWithParam<RejectCase> {};

TEST_P(RejectsFrame, GivesNoRecord) {
  EXPECT_FALSE(Recognize(GetParam().body).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Broadcasts, RejectsFrame,
    ::testing::Values(
        RejectCase{"Chat", fixtures::kChat}, RejectCase{"Gift", fixtures::kGift},
        RejectCase{"Anbc", fixtures::kAnbc}, RejectCase{"Cthn", fixtures::kCthn},
        RejectCase{"Rnewbc", fixtures::kRnewbc},
        RejectCase{"RocketWithoutBox", fixtures::kRocketWithoutBox},
        RejectCase{"FirstGbCounts", "type@=spbc/sn@=A/dn@=B/gn@=C/gc@=1/drid@=1/gb@=0/x@=1/gb@=1/"},
        RejectCase{"GbTen", "type@=spbc/sn@=A/dn@=B/gn@=C/gc@=1/drid@=1/gb@=10/"},
        RejectCase{"GbUnclosed", "type@=spbc/sn@=A/dn@=B/gn@=C/gc@=1/drid@=1/gb@=1"},
        RejectCase{"GbComparedExactly", "TYPE@=SPBC/SN@=A/DN@=B/GN@=C/GC@=1/DRID@=1/GB@=1/"},
        // Items are found on the raw body: escapes cannot make a key or the type marker.
        RejectCase{"EscapedTypeMarker", "type%40%3dspbc%2fsn@=A/dn@=B/gn@=C/gc@=1/drid@=1/gb@=1/"},
        RejectCase{"EscapedGbKey", "type@=spbc/sn@=A/dn@=B/gn@=C/gc@=1/drid@=1/gb%40=1/"},
        RejectCase{"GbMadeByAName", "type@=spbc/sn@=x%2Fgb@=1%2F/dn@=B/gn@=C/gc@=1/drid@=1/gb@=0/"},
        RejectCase{"Empty", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecognizeBroadcast, ShortFramesGiveNoRecord) {
  const fakes::FakeClock clock(kArrival);
  const std::string rocket = fixtures::kGiftBoxRocket;
  for (std::size_t size : {0U, 1U, 12U, 13U}) {
    ByteBuffer frame(rocket.begin(), rocket.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_FALSE(RecognizeBroadcast(frame, clock).has_value()) << size;
  }
}

TEST(RecognizeBroadcast, OnlyTheFirstFrameOfABlockIsJudged) {
  const fakes::FakeClock clock(kArrival);
  ByteBuffer block = MakeFrame(fixtures::kChat);
  const ByteBuffer rocket = MakeFrame(fixtures::kGiftBoxRocket);
  block.insert(block.end(), rocket.begin(), rocket.end());
  EXPECT_FALSE(RecognizeBroadcast(block, clock).has_value());

  ByteBuffer rocketFirst = rocket;
  const ByteBuffer chat = MakeFrame(fixtures::kChat);
  rocketFirst.insert(rocketFirst.end(), chat.begin(), chat.end());
  const auto record = RecognizeBroadcast(rocketFirst, clock);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)[5], "1497455820");
}

TEST(RecognizeBroadcast, FiltersPassedButPatternMissedGivesEmptyRecordAndNoBroadcast) {
  // dn is missing: the described routine gives a record of no texts, the typed one nothing.
  const std::string body = "type@=spbc/sn@=A/gn@=C/gc@=1/drid@=1/gb@=1/";
  const auto record = Recognize(body);
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->empty());
  const fakes::FakeClock clock(kArrival);
  EXPECT_EQ(RecognizeRocket(MakeFrame(body), clock), std::nullopt);
}

// A broadcast whose texts are written in UTF-8: giver, anchor, gift, count, room and the
// ten-digit time, then gfid, cl2, bid, es, gs and sid.
Broadcast Expected(const std::vector<std::string>& texts, const std::vector<std::string>& items,
                   bool timeOfItsOwn = true) {
  Broadcast b;
  AnsiText* const textFields[] = {&b.giver, &b.anchor, &b.gift, &b.count, &b.room, &b.giftTime};
  for (std::size_t i = 0; i < texts.size(); ++i) *textFields[i] = text::Utf8ToGbk(texts[i]);
  AnsiText* const itemFields[] = {&b.giftId, &b.category, &b.bid, &b.es, &b.gs, &b.giverId};
  for (std::size_t i = 0; i < items.size(); ++i) *itemFields[i] = text::Utf8ToGbk(items[i]);
  b.timeOfItsOwn = timeOfItsOwn;
  b.giftTimeRead = {GiftTimeText::Unit::Seconds, std::stoll(b.giftTime)};
  b.giftSeconds = b.giftTimeRead.number;
  return b;
}

// The typed broadcast holds what the record holds, under names, with the gift's moment read once
// and the items outputs key on: each the first after the type marker, escapes undone, empty when
// absent.
TEST(RecognizeRocket, NamedFieldsMomentAndItems) {
  const fakes::FakeClock clock(kArrival);
  const struct {
    const char* name;
    std::string body;
    Broadcast expected;
  } cases[] = {
      {"RealRocket", fixtures::kGiftBoxRocket,
       Expected({"飞翔的小鱼", "主播小美", "火箭", "1", "5189167", "1497455820"},
                {"196", "0", "30002_1497455820_33", "1", "6", "23711004"})},
      {"ArrivalTimeAndNoItems", "type@=spbc/sn@=A/dn@=B/gn@=C/gc@=2/drid@=7/gb@=1/",
       Expected({"A", "B", "C", "2", "7", "1700000000"}, {}, false)},
      // An item before the type marker is not the broadcast's; the first after it counts, and a
      // bid of another shape is still the bid, though its time is not taken.
      {"FirstAfterTheTypeMarker",
       "rid@=1/gfid@=1/cl2@=9/type@=spbc/sn@=A/dn@=B/gn@=C/gc@=2/drid@=7/gb@=1/gfid@=2/"
       "cl2@=@S%E7%81%AB/bid@=x@A1/es@=/gfid@=3/bid@=1_1497455820_2/",
       Expected({"A", "B", "C", "2", "7", "1497455820"}, {"2", "/火", "x@1", "", ""})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RecognizeRocket(MakeFrame(c.body), clock), c.expected);
  }
}

// A decoded "/" is part of its value: it neither ends the value nor starts an item.
TEST(RecognizeBroadcast, DecodedSlashStaysInItsValue) {
  const auto record =
      Recognize("type@=spbc/sn@=A%2Fdn@=X%2F/dn@=B/gn@=C/gc@=1/drid@=1/gb@=1/ts@=1500000000/");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, Gbk({"A/dn@=X/", "B", "C", "1", "1", "1500000000"}));
}

// The raw-byte test may only reject what the full path rejects as well.
TEST(MightBeRocketBody, NeverRejectsWhatTheFullPathAccepts) {
  const fakes::FakeClock clock(kArrival);
  const std::vector<std::string> bodies = {
      fixtures::kGiftBoxRocket, fixtures::kOldServerRocket, fixtures::kChat, fixtures::kGift,
      fixtures::kAnbc, "tYpE@=sPbC/sn@=A/dn@=B/gn@=C/gc@=1/drid@=1/gb@=1/",
      // 16-byte chunk edges: "spbc" split across a chunk boundary.
      "0123456789abtype@=spbc/sn@=A/dn@=B/gn@=C/gc@=1/drid@=1/gb@=1/",
      "0123456789abcdtype@=spbc/sn@=A/dn@=B/gn@=C/gc@=1/drid@=1/gb@=1/"};
  for (const auto& body : bodies) {
    if (RecognizeBody(body, clock).has_value()) {
      EXPECT_TRUE(MightBeRocketBody(body)) << body;
    }
  }
  EXPECT_FALSE(MightBeRocketBody(fixtures::kChat));
  EXPECT_FALSE(MightBeRocketBody(fixtures::kGift));
  EXPECT_FALSE(MightBeRocketBody("spb"));
  // The type marker must stand in the raw bytes: an escape that spells it is no rocket on the
  // full path either.
  const std::string escaped = "type@=%73pbc/sn@=A/dn@=B/gn@=C/gc@=1/drid@=1/gb@=1/";
  EXPECT_FALSE(MightBeRocketBody(escaped));
  EXPECT_FALSE(RecognizeBody(escaped, clock).has_value());
  EXPECT_FALSE(MightBeRocketBody("type@=chatmsg/nn@=%E4%BD%A0/txt@=hi/spbc/"));
}

// The one-pass form that the links use says what the two-pass form says, zero bytes and
// escapes cut by them included.
TEST(RocketCandidateBody, IsFrameBodyWhenMightBeRocketBodyPassesItWithOrWithoutThePass) {
  using namespace std::string_literals;
  for (const std::string& body :
       {fixtures::kGiftBoxRocket, fixtures::kChat, fixtures::kGift, "spb"s, "%53PbC"s,
        "type@=chatmsg/nn@=%E4%BD%A0/txt@=hi/"s, "type@=spbc/\0/gb@=1/"s, "ab%4\0spbc"s,
        "ab%\0spbc"s, "xxxxxxxxxxxxxxxx%7\0"s, "0123456789abcdefghijklmn%53pbc\0tail"s}) {
    const std::vector<std::uint8_t> frame = MakeFrame(body);
    const std::string_view twoPass = FrameBody(frame);
    const std::optional<std::string_view> onePass = RocketCandidateBody(frame);
    ASSERT_EQ(onePass.has_value(), MightBeRocketBody(twoPass)) << body;
    if (onePass) {
      EXPECT_EQ(*onePass, twoPass) << body;
    }
    // The same with the splitter's pass made by ReadRocketBody; another reader's word, even a
    // wrong one, is not taken.
    const barrage::BodyPass pass = ReadRocketBody(std::span(frame).subspan(12, frame.size() - 13));
    EXPECT_EQ(RocketCandidateBody(frame, pass), onePass) << body;
    const barrage::BodyPass foreign{.firstZero = 0, .reader = barrage::FindZeroByte, .word = 1};
    EXPECT_EQ(RocketCandidateBody(frame, foreign), onePass) << body;
  }
}

TEST(FrameBody, DropsHeaderAndLastByteAndStopsAtZero) {
  EXPECT_EQ(FrameBody(MakeFrame("abc")), "abc");
  const std::string withZero("ab\0cd", 5);
  EXPECT_EQ(FrameBody(MakeFrame(withZero)), "ab");
  // A frame split over two blocks: the tail is judged as if it had a header.
  const ByteBuffer frame = MakeFrame("0123456789abcdefXYZ");
  const ByteBuffer tail(frame.begin() + 16, frame.end());
  EXPECT_EQ(FrameBody(tail), "XYZ");
}

// Built from the keys the hand matcher walks, the pattern is the described one but for the
// values taken as any characters and the optional time.
TEST(BroadcastPattern, IsTheDescribedPatternWithItsTwoDifferences) {
  std::string described =
      "type@=spbc/sn@=(.*?)/dn@=(.*?)/gn@=(.*?)/gc@=(.*?)/drid@=(.*?)/[\\s\\S]*?(\\d{10})";
  described = text::ReplaceAll(described, "(.*?)", "([\\s\\S]*?)");
  described = text::ReplaceAll(described, "/[\\s\\S]*?(\\d{10})", "/(?:[\\s\\S]*?(\\d{10}))?");
  EXPECT_EQ(kBroadcastPattern, described);
  EXPECT_EQ(kBroadcastPattern,
            "type@=spbc/sn@=([\\s\\S]*?)/dn@=([\\s\\S]*?)/gn@=([\\s\\S]*?)/gc@=([\\s\\S]*?)"
            "/drid@=([\\s\\S]*?)/(?:[\\s\\S]*?(\\d{10}))?");
}

TEST(BroadcastPattern, CapturesSixGroupsOfEachBroadcast) {
  const AnsiText one = "type@=spbc/sn@=A/dn@=B/gn@=" + text::Utf8ToGbk("火箭") +
                       "/gc@=2/drid@=123456/gs@=6/ts@=1500000000/gb@=1/";
  const AnsiText two = "type@=spbc/sn@=X/dn@=Y/gn@=Z/gc@=9/drid@=7/rid@=1500000001/";
  text::RegexObject regex;
  ASSERT_TRUE(regex.Match(AnsiText(kBroadcastPattern), one + two, kBroadcastMatchOptions));
  EXPECT_EQ(regex.MatchCount(), 2);
  EXPECT_EQ(regex.SubMatchCount(), 6);
  const char* first[] = {"A", "B", "", "2", "123456", "1500000000"};
  const char* second[] = {"X", "Y", "Z", "9", "7", "1500000001"};
  for (int g = 1; g <= 6; ++g) {
    EXPECT_EQ(regex.SubMatchText(2, g), second[g - 1]) << g;
    if (g != 3) {
      EXPECT_EQ(regex.SubMatchText(1, g), first[g - 1]) << g;
    }
  }
  EXPECT_EQ(regex.SubMatchText(1, 3), text::Utf8ToGbk("火箭"));
  EXPECT_EQ(regex.SubMatchText(1, 7), "");
  EXPECT_EQ(regex.SubMatchText(3, 1), "");
  EXPECT_EQ(regex.MatchText(0), "");
}

}  // namespace
}  // namespace kestrova::recognition
