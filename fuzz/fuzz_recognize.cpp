// Feeds arbitrary bytes to broadcast recognition as one whole frame, and holds the raw-byte
// pre-check to its promise: it may only reject a body the full path rejects too.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ports/ports.h"
#include "recognition/broadcast.h"
#include "support/core/recognition.h"

namespace {

class FixedClock final : public kestrova::ports::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const FixedClock clock;
  const std::span<const std::uint8_t> frame(data, size);
  const auto record = kestrova::recognition::RecognizeBroadcast(frame, clock);
  if (record && !record->empty() && record->size() != kestrova::recognition::kRocketTexts)
    std::abort();
  // The typed broadcast is the record's six texts, from the same work.
  const auto broadcast = kestrova::recognition::RecognizeRocket(frame, clock);
  if (broadcast.has_value() != (record && !record->empty())) std::abort();
  if (broadcast && *record != kestrova::recognition::RocketRecord{
                                  broadcast->giver, broadcast->anchor, broadcast->gift,
                                  broadcast->count, broadcast->room, broadcast->giftTime}) {
    std::abort();
  }
  const std::string_view body = kestrova::recognition::FrameBody(frame);
  const bool mightBe = kestrova::recognition::MightBeRocketBody(body);
  if (!mightBe && kestrova::recognition::RecognizeBody(body, clock).has_value()) std::abort();
  // The links' one-pass form must say the same.
  const auto candidate = kestrova::recognition::RocketCandidateBody(frame);
  if (candidate.has_value() != mightBe || (candidate && *candidate != body)) std::abort();
  return 0;
}
