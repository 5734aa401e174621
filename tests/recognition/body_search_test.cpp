#include "recognition/body_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.h"

namespace kestrova::recognition {
namespace {

// The searches look at sixteen bytes at a time and then at the rest: texts of every length
// around those edges, with the marker at every place, in both letter cases.
std::string Filler(std::size_t length, std::mt19937& random) {
  static constexpr std::string_view kBytes =
      "/@=_0123456789abcdgnrsty\xE4\xBD\xA0"
      "ABCDGNRSTY";
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += kBytes[random() % kBytes.size()];
  return text;
}

// A plain byte search, folding letters where the case does not count.
std::size_t NaiveFind(std::string_view text, std::string_view marker, std::size_t from,
                      text::Case mode) {
  for (std::size_t at = from; at + marker.size() <= text.size(); ++at) {
    bool same = true;
    for (std::size_t k = 0; k < marker.size() && same; ++k) {
      char c = text[at + k];
      if (mode == text::Case::Insensitive && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      same = c == marker[k];
    }
    if (same) return at;
  }
  return std::string_view::npos;
}

TEST(Marker, FindsWhatAByteSearchFinds) {
  std::mt19937 random(5);
  const std::vector<std::pair<std::string_view, text::Case>> markers = {
      {"type@=spbc/sn@=", text::Case::Insensitive},
      {"type@=spbc/", text::Case::Insensitive},
      {"/drid@=", text::Case::Insensitive},
      {"/dn@=", text::Case::Insensitive},
      {"/gb@=1/", text::Case::Sensitive},
      {"/bid@=", text::Case::Sensitive},
      {"/gb@=", text::Case::Sensitive}};
  for (const auto& [text, mode] : markers) {
    const Marker marker(text, mode);
    for (std::size_t length = 0; length < 70; ++length) {
      for (int round = 0; round < 20; ++round) {
        std::string body = Filler(length, random);
        if (round % 2 == 0 && length >= text.size()) {
          std::string placed(text);
          if (mode == text::Case::Insensitive && round % 4 == 0) {
            for (char& c : placed) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
          }
          body.replace(random() % (length - text.size() + 1), text.size(), placed);
        }
        for (std::size_t from = 0; from <= length + 1; from += 1 + random() % 5) {
          ASSERT_EQ(marker.Find(body, from), NaiveFind(body, text, from, mode))
              << text << " in " << body << " from " << from;
        }
      }
    }
  }
  // "@" and "`" differ only in the case bit, as do "/" and "\x0F": no letter, so no folding.
  EXPECT_EQ(Marker("/gb@=", text::Case::Insensitive).Find("/GB`=/Gb@="), 5U);
  EXPECT_EQ(Marker("type@=spbc/", text::Case::Insensitive).Find("TYPE@=SPBC\x0F"),
            std::string_view::npos);
}

TEST(FindDigitRun, FirstRunOfTheCountFromItsFirstDigit) {
  struct Case {
    std::string_view text;
    std::size_t from;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"1234567890", 0, 0},
      {"x123456789", 0, std::string_view::npos},
      {"12345/1234567890123", 0, 6},
      {"123456789012", 1, 1},
      {"a123456789b1234567890", 0, 11},
      {"", 0, std::string_view::npos},
  };
  for (const auto& c : cases) EXPECT_EQ(FindDigitRun(c.text, c.from, 10), c.expected) << c.text;
  // Against a plain search over random digit-heavy texts.
  std::mt19937 random(9);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const std::size_t length = random() % 60;
    for (std::size_t i = 0; i < length; ++i)
      text += (random() % 7 == 0) ? '/' : char('0' + random() % 10);
    const std::size_t from = random() % (length + 1);
    std::size_t expected = std::string_view::npos;
    for (std::size_t at = from; at + 10 <= text.size() && expected == std::string_view::npos;
         ++at) {
      if (text.substr(at, 10).find('/') == std::string::npos) expected = at;
    }
    ASSERT_EQ(FindDigitRun(text, from, 10), expected) << text << " from " << from;
  }
}

// Every place of the byte, in order, and none after the caller says stop: at every length
// around the sixteen-byte steps.
TEST(ForEachByte, VisitsEachPlaceInOrderUntilTold) {
  std::mt19937 random(17);
  for (std::size_t length = 0; length < 70; ++length) {
    for (int round = 0; round < 10; ++round) {
      const std::string text = Filler(length, random);
      const std::size_t from = random() % (length + 2);
      std::vector<std::size_t> expected;
      for (std::size_t at = from; at < text.size(); ++at) {
        if (text[at] == '/') expected.push_back(at);
      }
      std::vector<std::size_t> seen;
      ForEachByte(text, from, '/', [&](std::size_t at) {
        seen.push_back(at);
        return true;
      });
      ASSERT_EQ(seen, expected) << text << " from " << from;
      if (expected.size() < 2) continue;
      seen.clear();
      ForEachByte(text, from, '/', [&](std::size_t at) {
        seen.push_back(at);
        return seen.size() < 2;
      });
      ASSERT_EQ(seen, std::vector<std::size_t>(expected.begin(), expected.begin() + 2)) << text;
    }
  }
}

// The type marker, letters in any case, as it stands in the raw bytes: escapes do not make it.
bool HoldsTypeMarker(std::string_view body) {
  std::string lower(body);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return lower.find("type@=spbc/") != std::string::npos;
}

// The raw-byte test says "maybe" exactly where the marker stands: for a body and for a frame's
// body, which ends at its first zero byte.
TEST(RawScan, MaybeRocketExactlyWhereTheTypeMarkerStands) {
  std::mt19937 random(11);
  static constexpr std::string_view kPieces[] = {"s",
                                                 "p",
                                                 "b",
                                                 "c",
                                                 "S",
                                                 "P",
                                                 "%",
                                                 "%73",
                                                 "x",
                                                 "type",
                                                 "@=",
                                                 "spbc",
                                                 "sp",
                                                 "/",
                                                 "TyPe@",
                                                 "=sPbC",
                                                 "type@=",
                                                 "%2F",
                                                 "%40=",
                                                 "\xE4\xBD\xA0",
                                                 std::string_view("\0", 1)};
  for (int round = 0; round < 50000; ++round) {
    std::string bytes;
    const std::size_t pieces = random() % 40;
    for (std::size_t k = 0; k < pieces; ++k) bytes += kPieces[random() % std::size(kPieces)];
    const RawScan whole = ScanBody(bytes);
    ASSERT_EQ(whole.end, bytes.size());
    ASSERT_EQ(whole.verdict == RawVerdict::MaybeRocket, HoldsTypeMarker(bytes)) << bytes;
    const std::string_view body(bytes.data(), std::min(bytes.find('\0'), bytes.size()));
    const RawScan frame = ScanFrameBody(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_EQ(frame.end, body.size()) << bytes;
    ASSERT_EQ(frame.verdict == RawVerdict::MaybeRocket, HoldsTypeMarker(body)) << bytes;
  }
}

// A frame's body ends at its first zero byte, at every place around the sixteen-byte steps, and
// a marker after it does not count.
TEST(RawScan, FrameBodyEndsAtItsFirstZeroByte) {
  const auto scan = [](std::string_view bytes) {
    return ScanFrameBody(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  };
  for (std::size_t at : {0U, 5U, 15U, 16U, 17U, 31U, 40U}) {
    std::string bytes(60, 'x');
    bytes[at] = '\0';
    EXPECT_EQ(scan(bytes).end, at);
    EXPECT_EQ(scan(bytes).verdict, RawVerdict::NotRocket);
    bytes.replace(at + 1, 11, "type@=spbc/");
    EXPECT_EQ(scan(bytes).verdict, RawVerdict::NotRocket) << at;
  }
  std::string rocket = "type@=spbc/" + std::string(40, 'x');
  rocket[30] = '\0';
  EXPECT_EQ(scan(rocket).end, 30U);
  EXPECT_EQ(scan(rocket).verdict, RawVerdict::MaybeRocket);
  // The marker cut by the zero byte is no marker.
  EXPECT_EQ(scan(std::string("type@=spbc", 10) + std::string(1, '\0') + "/").verdict,
            RawVerdict::NotRocket);
}

}  // namespace
}  // namespace kestrova::recognition
