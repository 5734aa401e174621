// RecognizeBody and RecognizeRocket take a road over the raw UTF-8 text of a body, with a walk
// over its items and a hand-made matcher for the broadcast pattern, wherever it gives what the
// described road through the 936 text gives, fields first and each value decoded after. These
// tests hold them to that road, every field of the broadcast, over bodies made to find where the
// two could part: characters 936 lacks or maps back to others, the euro sign, the long s the
// caseless engine takes for "s", ill-formed UTF-8 and escapes that make it, zero bytes, escapes
// cut short or spelling items inside values, keys in capitals, keys missing, several broadcasts
// in one body, and bodies past the matcher's length.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "broadcast_fixtures.h"
#include "fakes/fakes.h"
#include "recognition/broadcast.h"
#include "support/core/recognition.h"
#include "text/text.h"

namespace kestrova::recognition {
namespace {

constexpr std::int64_t kArrival = 1700000000;

class BodyMaker {
 public:
  explicit BodyMaker(std::uint32_t seed) : m_random(seed) {}

  std::uint32_t Below(std::size_t bound) { return static_cast<std::uint32_t>(m_random() % bound); }

  // A value: characters of every kind the road must treat alike or tell apart.
  std::string Value() {
    static const std::array<std::string, 34> kPieces = {
        "a",          "Z",          "0",  "9",    "/",        "@",       "@S",
        "@A",         "%",          "=",  "_",    "\n",       "\t",      " ",
        "飞翔",       "主播小美",   "丂", "€",    "ſ",        "K",       "\xEF\xBF\xBD",
        "\uE000",     "\u9FB4",     "ñ",  "한",   "😀",        "🚀",       "\U00020087",
        "\U000E0001", "\U0010FFFF", "·",  "\xFF", "\xE4\xBD", "\xC0\x80"};
    std::string value;
    const std::uint32_t length = Below(6);
    for (std::uint32_t k = 0; k < length; ++k) {
      // Mostly what 936 keeps; now and then anything, so that both roads are taken.
      value += Below(20) == 0 ? kPieces[Below(kPieces.size())] : kPieces[Below(17)];
    }
    if (Below(12) == 0) value += "1500000000";
    // Servers escape values now and then; the escapes must stay inside them.
    if (Below(5) == 0) value = Escape(value);
    return value;
  }

  std::string Key(const char* key) {
    std::string out = key;
    if (Below(10) == 0) {
      for (char& c : out) {
        if (c >= 'a' && c <= 'z' && Below(2) == 0) c = static_cast<char>(c - 'a' + 'A');
      }
    }
    if (Below(60) == 0) {
      // Long s in place of "s": the caseless engine takes one for the other.
      const std::size_t s = out.find('s');
      if (s != std::string::npos) out.replace(s, 1, "ſ");
    }
    return out;
  }

  std::string Broadcast() {
    std::string body = Key("type") + "@=" + Key("spbc") + "/";
    const std::array<const char*, 5> keys = {"sn", "dn", "gn", "gc", "drid"};
    for (const char* key : keys) {
      if (Below(40) == 0) continue;  // a missing key: the pattern cannot match this start
      body += Key(key) + "@=" + Value() + "/";
    }
    const std::array<std::string, 10> items = {"gs@=6/",
                                               "gb@=1/",
                                               "gb@=0/",
                                               "rid@=-1003548456/",
                                               "ifs@=1234567890123/",
                                               "ts@=15000000/",
                                               "ext@=" + Value() + "/",
                                               "gfid@=" + Value() + "/",
                                               "cl2@=" + Value() + "/",
                                               "es@=" + Value()};
    const std::uint32_t count = Below(6);
    for (std::uint32_t k = 0; k < count; ++k) body += items[Below(items.size())];
    if (Below(4) != 0) body += "gb@=1/";
    if (Below(3) != 0) {
      body += "bid@=" + std::to_string(Below(100000)) + "_" +
              std::to_string(1400000000 + Below(400000000)) + "_" + std::to_string(Below(100)) +
              "/";
    }
    if (Below(5) == 0) body += "bid@=" + Value() + "/";
    return body;
  }

  // Escapes in upper and lower case, some of them not hex at all, some making a "/" or a byte
  // that is not UTF-8.
  std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x80 || c == '%' || Below(30) == 0) {
        static const char* kHex[2] = {"0123456789ABCDEF", "0123456789abcdef"};
        const char* hex = kHex[Below(2)];
        out += '%';
        out += hex[byte >> 4];
        out += hex[byte & 15];
      } else {
        out += c;
      }
    }
    return out;
  }

  std::string Mutate(std::string body) {
    static const std::array<std::string, 14> kJunk = {"%",
                                                      "%4",
                                                      "%G1",
                                                      "%%41",
                                                      "%00",
                                                      "%2F",
                                                      "%2f",
                                                      "%80",
                                                      "%E2%82%AC",
                                                      "%C5%BF",
                                                      std::string(1, '\0'),
                                                      "/gb@=1/",
                                                      "type@=spbc/sn@=",
                                                      "/dn@="};
    const std::uint32_t edits = 1 + Below(3);
    for (std::uint32_t k = 0; k < edits; ++k) {
      const std::size_t at = Below(body.size() + 1);
      switch (Below(3)) {
        case 0:
          body.insert(at, kJunk[Below(kJunk.size())]);
          break;
        case 1:
          body.erase(at, Below(4));
          break;
        default:
          if (at < body.size()) body[at] = static_cast<char>(Below(256));
      }
    }
    return body;
  }

  std::string Body() {
    std::string body = Broadcast();
    if (Below(8) == 0) body += Broadcast();  // the last match gives the texts
    if (Below(20) == 0) body = Escape(body);
    if (Below(3) == 0) body = Mutate(body);
    return body;
  }

 private:
  std::mt19937 m_random;
};

std::string Show(const std::optional<Broadcast>& broadcast) {
  if (!broadcast) return "none";
  const Broadcast& b = *broadcast;
  std::string shown = b.timeOfItsOwn ? "own time" : "arrival time";
  shown += b.giftSeconds ? " " + std::to_string(*b.giftSeconds) + ":" : " no moment:";
  for (const AnsiText* text : {&b.giver, &b.anchor, &b.gift, &b.count, &b.room, &b.giftTime,
                               &b.giftId, &b.category, &b.bid, &b.es, &b.gs}) {
    shown += " [" + text::GbkToUtf8(*text) + "]";
  }
  return shown;
}

std::string Show(const std::optional<FiltersPassed>& passed) {
  return passed ? "filters passed, " + Show(passed->broadcast) : "filters not passed";
}

// What both roads make of one body, taken as a whole frame and as a bare body.
void ExpectSameRoad(const std::string& body) {
  const fakes::FakeClock clock(kArrival);
  const ByteBuffer frame = fixtures::MakeFrame(body);
  const std::optional<FiltersPassed> described = RecognizeBodyThroughGbk(FrameBody(frame), clock);
  const std::optional<Broadcast> taken = RecognizeRocket(frame, clock);
  const std::optional<Broadcast> describedBroadcast =
      described ? described->broadcast : std::nullopt;
  ASSERT_EQ(Show(taken), Show(describedBroadcast)) << body;
  ASSERT_EQ(taken, describedBroadcast) << body;
  const std::optional<FiltersPassed> whole = RecognizeBodyThroughGbk(body, clock);
  const std::optional<FiltersPassed> bare = RecognizeBody(body, clock);
  ASSERT_EQ(Show(bare), Show(whole)) << body;
  ASSERT_EQ(bare, whole) << body;
  ASSERT_EQ(RecognizeBroadcast(frame, clock), RecordOf(described)) << body;
}

TEST(RecognitionRoads, AgreeOnGeneratedBodies) {
  BodyMaker maker(20240611);
  int utf8Road = 0;
  int gbkRoad = 0;
  int records = 0;
  const fakes::FakeClock clock(kArrival);
  for (int round = 0; round < 30000; ++round) {
    const std::string body = maker.Body();
    ExpectSameRoad(body);
    (text::KeepsCharactersThroughGbk(body) ? utf8Road : gbkRoad) += 1;
    const auto passed = RecognizeBody(body, clock);
    records += passed && passed->broadcast ? 1 : 0;
  }
  // The bodies must keep reaching both roads and making rows, or the comparison says little.
  EXPECT_GT(utf8Road, 6000);
  EXPECT_GT(gbkRoad, 6000);
  EXPECT_GT(records, 10000);
}

TEST(RecognitionRoads, AgreeWhereTheyCouldPart) {
  const std::string rocket =
      "type@=spbc/sn@=A/dn@=B/gn@=C/gc@=1/drid@=7/gb@=1/bid@=1_1497455820_2/";
  const std::vector<std::string> bodies = {
      fixtures::kGiftBoxRocket,
      fixtures::kOldServerRocket,
      fixtures::kRocketWithoutBox,
      fixtures::kTimeBesideAnEscape,
      // The euro sign is one byte in 936 that the double-byte routines take for a lead byte: it
      // hides the character after it from the filters.
      "€type@=spbc/sn@=A/dn@=B/gn@=C/gc@=1/drid@=7/gb@=1/",
      "type@=spbc/sn@=A/dn@=B/gn@=C/gc@=1/drid@=7/€/gb@=1/",
      "type@=spbc/sn@=A€/dn@=B/gn@=C/gc@=1/drid@=7/gb@=1/bid@=1_1497455820_2/",
      // The long s matches "s" in the engine but not in the filter.
      "type@=ſpbc/ſn@=X/dn@=B/gn@=C/gc@=1/drid@=7/gb@=1/" + rocket,
      rocket + "type@=ſpbc/ſn@=X/dn@=Y/gn@=Z/gc@=2/drid@=8/1500000000/",
      "type@=spbc/ſn@=X/dn@=B/gn@=C/gc@=1/drid@=7/gb@=1/",
      // Kelvin sign: caseless "k", which the pattern does not hold.
      "type@=spbc/sn@=K/dn@=B/gn@=C/gc@=1/drid@=7/gb@=1/",
      // Escapes that make ill-formed UTF-8, U+FFFD, a slash, a zero byte.
      "type@=spbc/sn@=%FF/dn@=B/gn@=C/gc@=1/drid@=7/gb@=1/",
      "type@=spbc/sn@=%EF%BF%BD/dn@=B/gn@=C/gc@=1/drid@=7/gb@=1/",
      "type@=spbc/sn@=A%2Fdn@=B/gn@=C/gc@=1/drid@=7/gb@=1%2F",
      "type@=spbc/sn@=A/dn@=B/gn@=C/gc@=1/drid@=7/gb@=1/%00x",
      // Values that end in an escape cut short, or that spell items, next to characters that
      // send the body down either road; raw ill-formed UTF-8 beside escapes that would complete it.
      "type@=spbc/sn@=100%/dn@=a%/gn@=gift%x/gc@=1/drid@=7/gb@=1/bid@=1_1497455820_2/",
      "type@=spbc/sn@=100%/dn@=a€%/gn@=gift%x/gc@=1/drid@=7/gb@=1/bid@=1_1497455820_2/",
      "type@=spbc/sn@=evil%2Fdn@=FAKE%2Fgn@=FAKE%2Fgc@=99%2Fdrid@=666%2F/dn@=B/gn@=C/gc@=1/"
      "drid@=7/gb@=1/",
      "type@=spbc/sn@=x%2Fgb@=1%2F/dn@=B/gn@=C/gc@=1/drid@=7/gb@=0/",
      "type@=spbc/sn@=x%2Fgb@=1%2F/dn@=€/gn@=C/gc@=1/drid@=7/gb@=0/gb@=1/",
      "type@=spbc/sn@=\xE7%81%AB/dn@=B/gn@=C/gc@=1/drid@=7/gb@=%31%00/",
      "type@=spbc/sn@=A/dn@=B/gn@=C/gc@=1/drid@=7/gb@=%31/bid@=1_14974%35%35820_2/"
      "bid@=1_1497455821_2/",
      "type@=spbc/sn@=A/dn@=B/gn@=C/gc@=1/drid@=7/gb@=1/bid@=1_149745582%_2/€/"
      "bid@=1_%31497455821_2/",
      "type@=spbc/sn@=A/dn@=B/gn@=C/gc@=1/drid@=7/gb@=1/" + std::string(1, '\0') +
          "/bid@=1_1497455820_2/",
      // Characters 936 lacks: four-byte forms, and "?" for private use.
      "type@=spbc/sn@=😀9/dn@=\uE000/gn@=\U00020087/gc@=1/drid@=7/gb@=1/",
      // Two broadcasts: the last one's texts; a second start whose keys run out.
      rocket + rocket,
      rocket + "type@=spbc/sn@=X/dn@=Y/gn@=Z/",
      "type@=spbc/sn@=X/dn@=Y/gn@=Z/gb@=1/" + rocket,
      // "spbc" made by escapes, or joined by one that gives nothing, or taken apart by one
      // that takes its letters for digits: none of them is the type marker.
      "type@=%73pbc/sn@=A/dn@=B/gn@=C/gc@=1/drid@=7/gb@=1/",
      "type@=s%00p%62%43/sn@=A/dn@=B/gn@=C/gc@=1/drid@=7/gb@=1/",
      "type@=%7spbc/sn@=A/dn@=B/gn@=C/gc@=1/drid@=7/gb@=1/",
      "type@=sp%62c/sn@=A/dn@=B/gn@=C/gc@=1/drid@=7/%67b@=1/%7",
      // Keys in capitals, a time inside a longer run, no time, a time that is only nine digits.
      "TYPE@=SPBC/SN@=A/DN@=B/GN@=C/GC@=1/DRID@=5/gb@=1/TS@=1497455820/",
      "type@=spbc/sn@=A/dn@=B/gn@=C/gc@=1/drid@=5/x@=150000000012345/gb@=1/",
      "type@=spbc/sn@=A/dn@=B/gn@=C/gc@=1/drid@=5/gb@=1/",
      "type@=spbc/sn@=A/dn@=B/gn@=C/gc@=1/drid@=5/x@=123456789/gb@=1/",
      // Escapes that make a time's digits, split one, or stand beside one, on both roads.
      "type@=spbc/sn@=A/dn@=B/gn@=C/gc@=1/drid@=5/gb@=1/x@=%31500000000/",
      "type@=spbc/sn@=A/dn@=B/gn@=C/gc@=1/drid@=5/gb@=1/x@=15000%2000000/y@=1497455820/",
      "type@=spbc/sn@=€/dn@=B/gn@=C/gc@=1/drid@=5/gb@=1/x@=%201500000000/",
      // The items outputs key on: before the type marker, escaped, empty, made by escapes, and
      // next to a character the 936 text reads differently.
      "rid@=1/gfid@=1/cl2@=9/type@=spbc/sn@=A/dn@=B/gn@=C/gc@=2/drid@=7/gb@=1/gfid@=2/"
      "cl2@=@S%E7%81%AB/bid@=x@A1/es@=/gfid@=3/bid@=1_1497455820_2/",
      "type@=spbc/sn@=A/dn@=B/gn@=C/gc@=1/drid@=7/gb@=1/%2Fgfid@=5/es@=€/gs@=%FF/cl2@=2",
      // Many keys and no "/gc@=": the engine backtracks through them all.
      "type@=spbc/sn@=" +
          [] {
            std::string keys;
            for (int i = 0; i < 300; ++i) keys += "/dn@=a/gn@=b";
            return keys;
          }() +
          "/gb@=1/",
  };
  for (const auto& body : bodies) ExpectSameRoad(body);

  // Past the hand-made matcher's length, and a value far longer than any real one.
  ExpectSameRoad("type@=spbc/sn@=" + std::string(20000, 'x') + "/dn@=B/gn@=C/gc@=1/drid@=7/gb@=1/" +
                 "bid@=1_1497455820_2/");
  ExpectSameRoad("type@=spbc/sn@=A/dn@=B/gn@=C/gc@=1/drid@=7/gb@=1/" + std::string(16000, '5'));
}

}  // namespace
}  // namespace kestrova::recognition
