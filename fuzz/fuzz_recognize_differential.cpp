// Holds broadcast recognition's road over the UTF-8 text to the described road through the 936
// text, on arbitrary bodies: both must give the same broadcast, every field of it, or none, as a
// whole frame (with the raw-byte test in front) and as a bare body. The table conversions the
// roads stand on are held to glibc's iconv on the same bytes.
//
// Input: one body; the entry point puts it into a frame of its own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ports/ports.h"
#include "recognition/broadcast.h"
#include "support/core/code_page_reference.h"
#include "support/core/recognition.h"
#include "text/text.h"

namespace {

using kestrova::recognition::Broadcast;
using kestrova::recognition::FiltersPassed;

class FixedClock final : public kestrova::ports::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  }
};

// A frame as the server builds it: the length twice, message type 690, the body, a zero byte.
std::vector<std::uint8_t> Frame(std::string_view body) {
  const auto length = static_cast<std::uint32_t>(body.size() + 9);
  std::vector<std::uint8_t> frame;
  for (int copy = 0; copy < 2; ++copy) {
    for (int shift = 0; shift < 32; shift += 8) {
      frame.push_back(static_cast<std::uint8_t>(length >> shift));
    }
  }
  frame.insert(frame.end(), {0xB2, 0x02, 0, 0});
  frame.insert(frame.end(), body.begin(), body.end());
  frame.push_back(0);
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const FixedClock clock;
  const std::string body(reinterpret_cast<const char*>(data), size);

  const std::vector<std::uint8_t> frame = Frame(body);
  const std::string_view frameBody = kestrova::recognition::FrameBody(frame);
  const std::optional<FiltersPassed> described =
      kestrova::recognition::RecognizeBodyThroughGbk(frameBody, clock);
  const std::optional<Broadcast> taken = kestrova::recognition::RecognizeRocket(frame, clock);
  if (taken != (described ? described->broadcast : std::nullopt)) std::abort();
  if (kestrova::recognition::RecognizeBroadcast(frame, clock) !=
      kestrova::recognition::RecordOf(described)) {
    std::abort();
  }

  // The bare body, zero bytes and all.
  const std::optional<FiltersPassed> whole =
      kestrova::recognition::RecognizeBodyThroughGbk(body, clock);
  if (kestrova::recognition::RecognizeBody(body, clock) != whole) std::abort();
  if (whole && !kestrova::recognition::MightBeRocketBody(body)) std::abort();

  // The conversions under both roads, against iconv.
  const std::string decoded = kestrova::text::PercentDecode(body);
  if (kestrova::text::Utf8ToGbk(decoded) != kestrova::text::IconvUtf8ToGbk(decoded)) std::abort();
  if (kestrova::text::GbkToUtf8(body) != kestrova::text::IconvGbkToUtf8(body)) std::abort();
  if (kestrova::text::ToWideText(body, kestrova::text::kCodePageGbk) !=
      kestrova::text::IconvToWideText(body, kestrova::text::kCodePageGbk)) {
    std::abort();
  }
  const kestrova::ByteBuffer wide(body.begin(), body.end());
  if (kestrova::text::FromWideText(wide, kestrova::text::kCodePageGbk) !=
      kestrova::text::IconvFromWideText(wide, kestrova::text::kCodePageGbk)) {
    std::abort();
  }
  return 0;
}
