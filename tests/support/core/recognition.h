#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ports/ports.h"
#include "recognition/broadcast.h"
#include "recognition/recognition_roads.h"

// Ways into broadcast recognition that the program never takes, for the tests, the fuzz targets
// and the benchmarks: a frame's body by itself, the raw-byte test by itself, and each road over a
// bare body. Safe on any thread.
namespace kestrova::recognition {

// The body of a frame: from byte 13 up to the first zero byte, without the frame's last byte;
// empty for a frame of 13 bytes or fewer.
std::string_view FrameBody(std::span<const std::uint8_t> frame);

// The raw-byte test that recognition runs first, over a whole body, zero bytes and all. False
// only for a body that the full path would certainly reject.
bool MightBeRocketBody(std::string_view body);

// What a road made of a body, as one value tests can compare: nothing where the body did not
// pass the filters, else the broadcast, or nothing where the pattern did not match it.
struct FiltersPassed {
  std::optional<Broadcast> broadcast;

  bool operator==(const FiltersPassed&) const = default;
};

// The full path over one body as the program takes it, without the raw-byte test.
std::optional<FiltersPassed> RecognizeBody(std::string_view body, const ports::Clock& clock);

// The full path by the described road alone, fields first: the body converted to code page 936
// as a whole, escapes and all, searched with the double-byte text routines and RegexObject, and
// each value found decoded on its own with PercentDecode (RecognizeGbkText). RecognizeBody and
// RecognizeRocket take a shorter road over the raw UTF-8 text wherever it gives the same result,
// and this one is the yardstick that the tests and the fuzz oracle hold them to.
std::optional<FiltersPassed> RecognizeBodyThroughGbk(std::string_view body,
                                                     const ports::Clock& clock);

// The record RecognizeBroadcast gives for what a road made of a body.
std::optional<RocketRecord> RecordOf(const std::optional<FiltersPassed>& passed);

}  // namespace kestrova::recognition
