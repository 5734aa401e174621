#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include "ports/types.h"

// Cuts the byte stream of one connection into whole frames. The client hands over whatever was
// readable, so one block may hold several frames, the end of one and the start of the next, or
// a single byte; frames are only ever judged whole.
namespace kestrova::barrage {

// The largest length field accepted. Real frames are a few hundred bytes; anything near this is
// garbage, and waiting for it would stall the stream.
inline constexpr std::uint32_t kMaxFrameLength = 128 * 1024;
// The smallest length field that leaves room for the type, the two zero bytes and the end mark.
inline constexpr std::uint32_t kMinFrameLength = 9;

// What one pass over the whole body of a claimed frame (the bytes between its header and its end
// mark) found: where the first zero byte stands, the body's size when there is none, which the
// splitter needs; and a word of the reader's own on the body, which the splitter carries to the
// frame's consumer unread, so that a consumer that reads every body anyway does it in the same
// pass. `reader` says whose word it is: a consumer trusts only its own reader's.
struct BodyPass;
using BodyReader = BodyPass (*)(std::span<const std::uint8_t> body);
struct BodyPass {
  std::size_t firstZero = 0;
  BodyReader reader = nullptr;
  std::uint8_t word = 0;
};

// The splitter's own reader: the first zero byte and no word.
BodyPass FindZeroByte(std::span<const std::uint8_t> body);

enum class FrameStatus {
  Ok,          // a whole frame starts here; `used` is its size
  Incomplete,  // a plausible frame starts here but more bytes are needed; `used` is 0
  Bad,         // no frame can start here; drop `used` bytes to reach the next plausible header
  // A frame whose body holds a zero byte before its end mark: the body ends there, so the first
  // `cut` bytes (the header, the text up to that zero byte and the zero byte) are a frame to
  // judge; then drop `used` bytes as for Bad.
  Cut,
};

struct FrameScan {
  FrameStatus status = FrameStatus::Incomplete;
  std::size_t used = 0;
  BodyPass pass{};      // for Ok and Cut: what the reader found in the body
  std::size_t cut = 0;  // for Cut: the size of the frame to judge
};

// Judges the bytes at the start of `bytes`. A header is plausible when both length fields are
// equal and within [kMinFrameLength, maxLength] and the message type is 689 or 690. A body is
// text that ends at its first zero byte, which is normally the frame's end mark. A zero byte
// among the claimed body bytes received so far ends the body there (Cut): the text before it is
// judged as the frame's, at once, and the stream resyncs as after garbage, for the header may as
// well be bogus (every real header holds zero bytes), and a good frame behind it is not held back
// until the claimed length has arrived. For Bad and Cut, `used` stops at the first later position
// that could begin a frame (or that is too short to tell), so that nothing of a good frame
// following garbage is lost.
//
// `searchedBytes` is how many leading bytes an earlier call, for the same frame start, already
// searched for a zero byte; the search goes on from there, so that a frame arriving in many small
// pieces is searched once rather than once per piece. Once the whole frame is there, or a zero
// byte in its body, `reader` reads the body received once, and its first zero byte decides.
FrameScan ScanFrame(std::span<const std::uint8_t> bytes, std::uint32_t maxLength = kMaxFrameLength,
                    std::size_t searchedBytes = 0, BodyReader reader = FindZeroByte);

// One per connection; Reset() at each new connection. Holds at most one unfinished frame
// (maxLength + 4 bytes). Not thread-safe; the GUI thread owns it.
class FrameSplitter {
 public:
  explicit FrameSplitter(std::uint32_t maxLength = kMaxFrameLength,
                         BodyReader reader = FindZeroByte)
      : m_maxLength(maxLength), m_reader(reader) {}
  explicit FrameSplitter(BodyReader reader) : FrameSplitter(kMaxFrameLength, reader) {}

  // Calls onFrame(std::span<const std::uint8_t>), or onFrame(std::span<const std::uint8_t>,
  // const BodyPass&) with what the reader found in the body, once per whole frame and once per
  // frame cut short at a zero byte in its body (the header, the text and that zero byte), in
  // stream order. The span is valid only during the call.
  template <typename OnFrame>
  void Feed(std::span<const std::uint8_t> block, OnFrame&& onFrame);

  void Reset() {
    m_tail.clear();
    m_tail.shrink_to_fit();
    m_tailSearched = 0;
  }

  std::size_t PendingBytes() const { return m_tail.size(); }
  // Bytes passed over to reach the next plausible header since construction, those of frames
  // cut short at a zero byte included once their text was judged (Reset keeps the count).
  std::uint64_t DroppedBytes() const { return m_dropped; }

 private:
  // How many more bytes the tail needs before it can be judged again.
  std::size_t TailNeeds() const;
  void DropFromTail(std::size_t count);

  template <typename OnFrame>
  static void Deliver(OnFrame& onFrame, std::span<const std::uint8_t> frame, const BodyPass& pass) {
    if constexpr (std::is_invocable_v<OnFrame&, std::span<const std::uint8_t>, const BodyPass&>) {
      onFrame(frame, pass);
    } else {
      onFrame(frame);
    }
  }

  std::uint32_t m_maxLength;
  BodyReader m_reader;
  ByteBuffer m_tail;
  // Leading tail bytes already searched for a zero byte; valid while the tail's start stays.
  std::size_t m_tailSearched = 0;
  std::uint64_t m_dropped = 0;
};

template <typename OnFrame>
void FrameSplitter::Feed(std::span<const std::uint8_t> block, OnFrame&& onFrame) {
  // First finish what an earlier block left, taking from this block only what that needs.
  while (!m_tail.empty()) {
    const FrameScan scan = ScanFrame(m_tail, m_maxLength, m_tailSearched, m_reader);
    if (scan.status == FrameStatus::Ok) {
      Deliver(onFrame, std::span<const std::uint8_t>(m_tail.data(), scan.used), scan.pass);
      m_tail.erase(m_tail.begin(), m_tail.begin() + static_cast<std::ptrdiff_t>(scan.used));
      m_tailSearched = 0;
      continue;
    }
    if (scan.status == FrameStatus::Cut) {
      Deliver(onFrame, std::span<const std::uint8_t>(m_tail.data(), scan.cut), scan.pass);
    }
    if (scan.status == FrameStatus::Bad || scan.status == FrameStatus::Cut) {
      DropFromTail(scan.used);
      continue;
    }
    m_tailSearched = m_tail.size();
    if (block.empty()) {
      return;
    }
    const std::size_t take = std::min(TailNeeds(), block.size());
    m_tail.insert(m_tail.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
    block = block.subspan(take);
  }
  // Then read the rest of the block in place: the common case copies nothing.
  while (!block.empty()) {
    const FrameScan scan = ScanFrame(block, m_maxLength, 0, m_reader);
    if (scan.status == FrameStatus::Ok) {
      Deliver(onFrame, block.first(scan.used), scan.pass);
      block = block.subspan(scan.used);
    } else if (scan.status == FrameStatus::Bad || scan.status == FrameStatus::Cut) {
      if (scan.status == FrameStatus::Cut) Deliver(onFrame, block.first(scan.cut), scan.pass);
      m_dropped += scan.used;
      block = block.subspan(scan.used);
    } else {
      m_tail.assign(block.begin(), block.end());
      m_tailSearched = m_tail.size();
      return;
    }
  }
}

}  // namespace kestrova::barrage
