#include "recognition/gift_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace kestrova::recognition {
namespace {

TEST(GiftTime, MomentOfEachTimeShape) {
  // Ten characters are seconds, other all-digit texts milliseconds; anything else has no moment
  // the list can show.
  const struct {
    const char* time;
    std::optional<std::int64_t> seconds;
  } examples[] = {
      {"1500000000", 1500000000},
      {"1500000000123", 1500000000},
      {"0000000042", 42},
      {"15000abcde", 15000},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"1234567890123456789", std::nullopt},
  };
  for (const auto& e : examples) {
    SCOPED_TRACE(e.time);
    EXPECT_EQ(GiftSecondsOf(ReadGiftTime(e.time)), e.seconds);
  }
}

}  // namespace
}  // namespace kestrova::recognition
