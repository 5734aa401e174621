#include "barrage/frame_splitter.h"

#include <algorithm>
#include <cstring>

#include "barrage/frame_codec.h"

namespace kestrova::barrage {

namespace {

static_assert((kClientMessageType >> 8) == (kServerMessageType >> 8));

// Both lengths and the message type.
constexpr std::size_t kJudgedHeaderBytes = 10;

std::uint32_t ReadLittleEndian32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) |
         (static_cast<std::uint32_t>(bytes[3]) << 24);
}

// Whether a frame could begin at `bytes`, judging only as many header bytes as there are. Every
// frame meets it first, so it is kept in line.
[[gnu::always_inline]] inline bool CouldBeginFrame(std::span<const std::uint8_t> bytes,
                                                   std::uint32_t maxLength) {
  if (bytes.size() < 4) {
    return true;
  }
  const std::uint32_t length = ReadLittleEndian32(bytes.data());
  if (length < kMinFrameLength || length > maxLength) {
    return false;
  }
  const std::size_t repeated = std::min<std::size_t>(bytes.size(), 8);
  for (std::size_t i = 4; i < repeated; ++i) {
    if (bytes[i] != bytes[i - 4]) {
      return false;
    }
  }
  // The type matters as much as the lengths: a real header preceded by a zero byte reads,
  // one byte early, as two equal small lengths too.
  if (bytes.size() > 8 && bytes[8] != (kClientMessageType & 0xff) &&
      bytes[8] != (kServerMessageType & 0xff)) {
    return false;
  }
  if (bytes.size() > 9 && bytes[9] != (kServerMessageType >> 8)) {
    return false;
  }
  return true;
}

// The body bytes of the frame claimed at `bytes` (of `size` bytes in all) that have arrived: the
// end mark is the frame's last byte and not part of it.
std::span<const std::uint8_t> BodyReceived(std::span<const std::uint8_t> bytes, std::size_t size) {
  const std::size_t end = std::min(bytes.size(), size - 1);
  return end > kFrameHeaderSize ? bytes.subspan(kFrameHeaderSize, end - kFrameHeaderSize)
                                : std::span<const std::uint8_t>();
}

// Whether a zero byte stands among the body bytes received, leaving out the first
// `searchedBytes` of the frame already searched.
bool HasZeroInBody(std::span<const std::uint8_t> bytes, std::size_t size,
                   std::size_t searchedBytes) {
  const std::size_t begin = std::max(kFrameHeaderSize, searchedBytes);
  const std::size_t end = std::min(bytes.size(), size - 1);
  return begin < end && std::memchr(bytes.data() + begin, 0, end - begin) != nullptr;
}

// The first later position that could begin a frame, or the end of what there is.
std::size_t NextPlausibleStart(std::span<const std::uint8_t> bytes, std::uint32_t maxLength) {
  std::size_t next = 1;
  while (next < bytes.size() && !CouldBeginFrame(bytes.subspan(next), maxLength)) {
    ++next;
  }
  return next;
}

}  // namespace

BodyPass FindZeroByte(std::span<const std::uint8_t> body) {
  const void* zero = std::memchr(body.data(), 0, body.size());
  return {.firstZero = zero == nullptr ? body.size()
                                       : static_cast<std::size_t>(
                                             static_cast<const std::uint8_t*>(zero) - body.data()),
          .reader = FindZeroByte,
          .word = 0};
}

FrameScan ScanFrame(std::span<const std::uint8_t> bytes, std::uint32_t maxLength,
                    std::size_t searchedBytes, BodyReader reader) {
  if (bytes.empty()) {
    return {FrameStatus::Incomplete, 0};
  }
  if (CouldBeginFrame(bytes, maxLength)) {
    if (bytes.size() < kJudgedHeaderBytes) {
      return {FrameStatus::Incomplete, 0};
    }
    const std::size_t size = std::size_t{ReadLittleEndian32(bytes.data())} + 4;
    if (bytes.size() < size && !HasZeroInBody(bytes, size, searchedBytes)) {
      return {FrameStatus::Incomplete, 0};
    }
    // The whole frame, or a zero byte in its body: one read of the body received. The bytes
    // searched before hold no zero byte, so the reader's first one is the one found.
    const std::span<const std::uint8_t> body = BodyReceived(bytes, size);
    const BodyPass pass = reader(body);
    if (pass.firstZero >= body.size()) {
      if (bytes.size() >= size) return {FrameStatus::Ok, size, pass};
      // A reader that disagrees with the search cannot make a frame of bytes not yet received.
      return {FrameStatus::Incomplete, 0};
    }
    return {FrameStatus::Cut, NextPlausibleStart(bytes, maxLength), pass,
            kFrameHeaderSize + pass.firstZero + 1};
  }
  return {FrameStatus::Bad, NextPlausibleStart(bytes, maxLength)};
}

std::size_t FrameSplitter::TailNeeds() const {
  if (m_tail.size() < kJudgedHeaderBytes) {
    return kJudgedHeaderBytes - m_tail.size();
  }
  const std::size_t size = std::size_t{ReadLittleEndian32(m_tail.data())} + 4;
  return size > m_tail.size() ? size - m_tail.size() : 0;
}

void FrameSplitter::DropFromTail(std::size_t count) {
  m_dropped += count;
  m_tail.erase(m_tail.begin(), m_tail.begin() + static_cast<std::ptrdiff_t>(count));
  // The tail now starts a different claimed frame, whose body has not been searched yet.
  m_tailSearched = 0;
}

}  // namespace kestrova::barrage
