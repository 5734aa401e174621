#include "support/core/recognition.h"

#include <cstring>
#include <utility>

#include "barrage/frame_codec.h"
#include "recognition/body_search.h"
#include "text/text.h"

namespace kestrova::recognition {

std::string_view FrameBody(std::span<const std::uint8_t> frame) {
  if (frame.size() <= barrage::kFrameHeaderSize + 1) return {};
  const auto* begin = reinterpret_cast<const char*>(frame.data()) + barrage::kFrameHeaderSize;
  const std::size_t length = frame.size() - barrage::kFrameHeaderSize - 1;
  const void* zero = std::memchr(begin, 0, length);
  return {begin, zero == nullptr
                     ? length
                     : static_cast<std::size_t>(static_cast<const char*>(zero) - begin)};
}

bool MightBeRocketBody(std::string_view body) {
  return PassesRawTest(ScanBody(body));
}

namespace {

std::optional<FiltersPassed> Passed(Judgement judgement, Broadcast& broadcast) {
  switch (judgement) {
    case Judgement::NoGiftBoxRocket:
      return std::nullopt;
    case Judgement::PatternMissed:
      return FiltersPassed{};
    case Judgement::Recognized:
      break;
  }
  return FiltersPassed{std::move(broadcast)};
}

}  // namespace

std::optional<FiltersPassed> RecognizeBody(std::string_view body, const ports::Clock& clock) {
  Broadcast broadcast;
  return Passed(RecognizeBodyText(body, clock, broadcast), broadcast);
}

std::optional<FiltersPassed> RecognizeBodyThroughGbk(std::string_view body,
                                                     const ports::Clock& clock) {
  Broadcast broadcast;
  const Judgement judgement = RecognizeGbkText(text::Utf8ToGbk(AnsiText(body)), clock, broadcast);
  return Passed(judgement, broadcast);
}

std::optional<RocketRecord> RecordOf(const std::optional<FiltersPassed>& passed) {
  Broadcast broadcast = passed && passed->broadcast ? *passed->broadcast : Broadcast{};
  const Judgement judgement = !passed              ? Judgement::NoGiftBoxRocket
                              : !passed->broadcast ? Judgement::PatternMissed
                                                   : Judgement::Recognized;
  return RecordOf(judgement, broadcast);
}

}  // namespace kestrova::recognition
