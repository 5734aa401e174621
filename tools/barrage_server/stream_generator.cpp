/*
 * Builds synthetic barrage-server traffic as STT text bodies: key@=value fields separated by '/',
 * with values escaped by EscapeStt and, where needed, percent escapes. StreamGenerator makes every
 * random choice from one mt19937_64 seeded in its constructor, so a seed and the same sequence of
 * calls always yield the same messages; reordering any draw changes all later output. Next picks a
 * kind by the rates and hands off to Noise, NobleBroadcast or Rocket, each of which fills a body
 * from the name tables below. A gift-box Rocket also returns RocketFacts with the unescaped
 * values, which BoxMessageBody and GrabMessageBody reuse to build further messages about that
 * rocket, and ServerFrame wraps any body in a server frame.
 */
#include "stream_generator.h"

#include <array>
#include <cstdio>
#include <span>

#include "barrage/frame_codec.h"

namespace kestrova::tools {

namespace {

// Nicknames as people choose them: Chinese, mixed, and a few with the characters that need
// escaping ('/', '@', '%'). All of them fit code page 936, so the list shows them faithfully.
constexpr std::array<const char*, 24> kViewers{
    "小猫咪",     "夜空中最亮的星", "大白兔",   "风清扬",   "追风少年", "糖糖",
    "一条咸鱼",   "不吃香菜",       "阿狸",     "莫问归期", "老王隔壁", "剑心",
    "星辰大海",   "奶茶三分糖",     "Lucky_7",  "kiki酱",   "AC/DC迷",  "me@斗鱼",
    "100%真爱粉", "静静",           "北方的狼", "桃花岛主", "吃瓜群众", "一只小可爱"};
constexpr std::array<const char*, 12> kAnchors{"冯提莫", "主播小姐姐", "旭旭宝宝", "一条小团团",
                                               "大司马", "余小C",      "女流66",   "陈一发儿",
                                               "yyf",    "阿怡大小姐", "PDD",      "张大仙"};
// The rockets' gifts with the gfid the platform's gift tables give them. A rocket named for an
// event shares its kind's ids under a name of its own; 宇宙飞船's id is one the value table does
// not list, so that its name decides its kind.
struct RocketGift {
  const char* name;
  std::span<const char* const> ids;
};
constexpr std::array<const char*, 2> kPlaneIds{"195", "1373"};
constexpr std::array<const char*, 3> kRocketIds{"196", "1374", "1388"};
constexpr std::array<const char*, 2> kSuperRocketIds{"1005", "1375"};
constexpr std::array<const char*, 1> kSpaceshipIds{"20003"};
constexpr std::array<const char*, 1> kEventRocketIds{"1388"};
constexpr std::array<RocketGift, 5> kRocketGifts{{{"火箭", kRocketIds},
                                                  {"超级火箭", kSuperRocketIds},
                                                  {"飞机", kPlaneIds},
                                                  {"宇宙飞船", kSpaceshipIds},
                                                  {"周年庆火箭", kEventRocketIds}}};
constexpr std::array<const char*, 8> kChat{"666666",        "主播好厉害", "哈哈哈哈哈",
                                           "前方高能",      "来了来了",   "这波可以",
                                           "晚上好/大家好", "关注了@主播"};
constexpr std::array<const char*, 5> kSmallGifts{"鱼丸", "赞", "弱鸡", "办卡", "荧光棒"};

// Every UTF-8 byte of a Chinese character is 0x80 or above, so all of them count as not plain.
bool PlainAscii(unsigned char c) {
  return c < 0x80 && c != '%';
}

// '%' is escaped in every case, and with allNonAscii each byte of 0x80 or above becomes %XY too;
// for example "a%b" becomes "a%25b".
std::string PercentEscape(std::string_view text, bool allNonAscii) {
  std::string out;
  // Holds exactly "%XY" plus its terminating NUL.
  char piece[4];
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '%' || (allNonAscii && !PlainAscii(c))) {
      std::snprintf(piece, sizeof piece, "%%%02X", c);
      out += piece;
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

// Maps each character once, so the order of the two checks does not matter: "AC/DC迷" becomes
// "AC@SDC迷" and "me@斗鱼" becomes "me@A斗鱼".
std::string EscapeStt(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '@') {
      out += "@A";
    } else if (c == '/') {
      out += "@S";
    } else {
      out += c;
    }
  }
  return out;
}

ByteBuffer ServerFrame(std::string_view body) {
  return barrage::BuildFrame(std::span<const std::uint8_t>(
                                 reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                             barrage::kServerMessageType);
}

// STT escaping runs first; the '@' it adds is plain ASCII, so PercentEscape leaves it alone, and
// "100%真爱粉" comes out as "100%25真爱粉".
std::string WireValue(std::string_view text) {
  return PercentEscape(EscapeStt(text), false);
}

// rocket.sn holds the shown nickname, so it is escaped again here; the sic value already carries
// its @S escapes.
std::string BoxMessageBody(const RocketFacts& rocket, std::int64_t box, std::int64_t made,
                           std::int64_t opens, std::int64_t closes) {
  // The field order of the real message.
  return "type@=tsboxb/rid@=" + rocket.drid + "/rpid@=" + std::to_string(box) +
         "/rpt@=102/sid@=" + rocket.sid + "/snk@=" + WireValue(rocket.sn) +
         "/sic@=avatar_v3@S202007@Sbd33d5c01c034ba1835724b88836ecc5/tm@=" + std::to_string(made) +
         "/ot@=" + std::to_string(opens) + "/dt@=" + std::to_string(closes) + "/sd@=3/from@=2/";
}

std::string GrabMessageBody(const RocketFacts& rocket, std::string_view grabber,
                            std::int64_t silver) {
  return "type@=tsgs/rid@=" + rocket.drid + "/rpt@=102/sid@=" + rocket.sid +
         "/snk@=" + WireValue(rocket.sn) + "/did@=10043277/dnk@=" + WireValue(grabber) +
         "/silver@=" + std::to_string(silver) + "/lt@=0/lk@=0/";
}

StreamGenerator::StreamGenerator(std::uint64_t seed, std::string room)
    : m_random(seed), m_room(std::move(room)) {}

// bound must not be zero; Pick and Number only pass nonzero sizes and spans.
std::uint64_t StreamGenerator::Below(std::uint64_t bound) {
  return m_random() % bound;
}

const char* StreamGenerator::Pick(std::span<const char* const> names) {
  return names[Below(names.size())];
}

// The range includes both ends: Number(1, 3) adds Below(3), which is 0 to 2, to 1. high must not
// be below low.
std::string StreamGenerator::Number(std::uint64_t low, std::uint64_t high) {
  return std::to_string(low + Below(high - low + 1));
}

// Takes two draws, Pick and then Below(8), so one nickname in eight has every non-ASCII byte
// percent-escaped; shown stays the raw table entry.
StreamGenerator::Value StreamGenerator::Nickname(std::span<const char* const> names) {
  const std::string name = Pick(names);
  const std::string escaped = EscapeStt(name);
  // A literal '%' is always escaped, or the client would decode it; now and then the server
  // escapes every non-ASCII byte as well, as the real one does for some clients.
  return {PercentEscape(escaped, Below(8) == 0), name};
}

// The rates act as weights. With the defaults the total is 201.2: a draw below 1.0 makes a rocket,
// one from 1.0 up to 1.2 a noble broadcast, and the rest noise.
GeneratedMessage StreamGenerator::Next(std::int64_t nowSeconds, const StreamRates& rates) {
  const double total = rates.noisePerSecond + rates.rocketsPerSecond + rates.broadcastsPerSecond;
  // With no positive total there is nothing to weigh, so noise is returned without a draw.
  if (total <= 0.0) {
    return Noise(nowSeconds);
  }
  const double draw = std::uniform_real_distribution<double>(0.0, total)(m_random);
  // The gift-box draw is consumed only on this path.
  if (draw < rates.rocketsPerSecond) {
    const bool giftBox =
        std::uniform_real_distribution<double>(0.0, 1.0)(m_random) < rates.giftBoxShare;
    return Rocket(nowSeconds, giftBox);
  }
  if (draw < rates.rocketsPerSecond + rates.broadcastsPerSecond) {
    return NobleBroadcast();
  }
  return Noise(nowSeconds);
}

// uid, level and avatar are drawn before the switch, so every noise message uses up those draws
// whatever its kind; the cases split 3:2:5 among gifts, room entries and chat.
GeneratedMessage StreamGenerator::Noise(std::int64_t nowSeconds) {
  const std::string uid = Number(10000, 399999999);
  const std::string level = Number(1, 60);
  const std::string avatar =
      "ic@=avatar_v3@S2019" + Number(10, 12) + "@S" + Number(1000, 9999) + "/";
  switch (Below(10)) {
    case 0:
    case 1:
    case 2:
      return {"type@=dgb/rid@=" + m_room + "/gfid@=" + Number(190, 830) + "/gs@=0/uid@=" + uid +
                  "/nn@=" + Nickname(kViewers).wire + "/str@=0/level@=" + level + "/dw@=0/gfcnt@=" +
                  Number(1, 99) + "/hits@=" + Number(1, 520) + "/bcnt@=1/bst@=0/ct@=0/el@=/cm@=0/" +
                  avatar + "gn@=" + PercentEscape(Pick(kSmallGifts), false) + "/sahf@=0/fc@=0/",
              std::nullopt};
    case 3:
    case 4:
      return {"type@=uenter/rid@=" + m_room + "/uid@=" + uid + "/nn@=" + Nickname(kViewers).wire +
                  "/level@=" + level + "/" + avatar + "rni@=0/el@=/sahf@=0/wgei@=0/",
              std::nullopt};
    default: {
      // The seconds with three random digits appended form a millisecond time between
      // seconds×1000+100 and seconds×1000+999.
      const std::string ms = std::to_string(nowSeconds) + Number(100, 999);
      return {"type@=chatmsg/rid@=" + m_room + "/ct@=2/uid@=" + uid +
                  "/nn@=" + Nickname(kViewers).wire +
                  "/txt@=" + PercentEscape(EscapeStt(Pick(kChat)), false) +
                  "/cid@=" + Number(100000000, 999999999) + "a2b80f0000000000/" + avatar +
                  "level@=" + level + "/sahf@=0/nl@=0/cst@=" + ms +
                  "/bnn@=/bl@=0/brid@=0/hc@=/el@=/lk@=/urlev@=1/dms@=3/pdg@=0/pdk@=0/",
              std::nullopt};
    }
  }
}

GeneratedMessage StreamGenerator::NobleBroadcast() {
  // Each of the two types comes up about half the time.
  const char* type = Below(2) == 0 ? "anbc" : "rnewbc";
  return {std::string("type@=") + type + "/uid@=" + Number(10000, 399999999) +
              "/unk@=" + Nickname(kViewers).wire + "/uic@=avatar@S" + Number(100, 999) +
              "/drid@=" + Number(10000, 9999999) + "/donk@=" + Nickname(kAnchors).wire +
              "/nl@=" + Number(1, 7) + "/",
          std::nullopt};
}

// rid repeats drid, and the same seconds string goes into bid and into RocketFacts, so later box
// and grab messages can be matched to this broadcast.
GeneratedMessage StreamGenerator::Rocket(std::int64_t nowSeconds, bool giftBox) {
  const Value sn = Nickname(kViewers);
  const Value dn = Nickname(kAnchors);
  const RocketGift& gift = kRocketGifts[Below(kRocketGifts.size())];
  // The gift names contain no '@', '/' or '%', so gn goes on the wire unescaped and equals what is
  // shown.
  const std::string gn = gift.name;
  const std::string gc = Number(1, 3);
  const std::string drid = Number(10000, 9999999);
  const std::string time = std::to_string(nowSeconds);
  // The field order of the real broadcast: the gift time appears first inside bid.
  std::string body = "type@=spbc/sn@=" + sn.wire + "/dn@=" + dn.wire + "/gn@=" + gn + "/gc@=" + gc +
                     "/drid@=" + drid + "/gs@=6/gb@=" + (giftBox ? "1" : "0") +
                     "/es@=1/gfid@=" + Pick(gift.ids) + "/eid@=0/bgl@=3/ifs@=0/rid@=" + drid +
                     "/gid@=-9999/bid@=" + Number(1000, 99999) + "_" + time + "_" +
                     Number(1000, 9999);
  // Drawn after the body, which fixes its place in the seeded sequence.
  const std::string sid = Number(10000, 399999999);
  body += "/sid@=" + sid + "/cl2@=0/";
  GeneratedMessage message{std::move(body), std::nullopt};
  // Only gift-box rockets carry facts; they hold the shown nicknames, which is what the client is
  // expected to list.
  if (giftBox) {
    message.giftBoxRocket = RocketFacts{sn.shown, dn.shown, gn, gc, drid, time, sid};
  }
  return message;
}

// A fixed reply that makes no draws, so calling it does not shift the stream that follows.
std::string StreamGenerator::LoginReply() {
  return "type@=loginres/userid@=0/roomgroup@=0/pg@=0/sessionid@=0/username@=/nickname@=/"
         "is_signined@=0/signin_count@=0/live_stat@=0/npv@=0/best_dlev@=0/cur_lev@=0/";
}

}  // namespace kestrova::tools
