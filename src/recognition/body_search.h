#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "text/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The byte searches of broadcast recognition: the raw-byte test that nearly every frame of the
// stream meets and leaves at once, and the marker searches and the walk over the items of the
// road over a body's raw text. Noise is most of the stream and rockets come by the thousand, so
// these look at sixteen bytes at a time where they can. Pure functions over bytes; safe on any
// thread.
namespace kestrova::recognition {

// A marker looked for in a body: ASCII text of four to sixteen bytes. With Case::Insensitive its
// letters, written in lower case, match in either case, as the letters of FindText do.
class Marker {
 public:
  constexpr Marker(std::string_view text, text::Case mode) : m_text(text), m_mode(mode) {
    const std::size_t width = text.size() >= 8 ? 8 : 4;
    m_wide = width == 8;
    for (std::size_t k = 0; k < width; ++k) {
      const std::size_t tail = text.size() - width + k;
      m_head |= std::uint64_t{static_cast<unsigned char>(text[k])} << (8 * k);
      m_headFold |= std::uint64_t{FoldOf(text[k])} << (8 * k);
      m_tail |= std::uint64_t{static_cast<unsigned char>(text[tail])} << (8 * k);
      m_tailFold |= std::uint64_t{FoldOf(text[tail])} << (8 * k);
    }
  }

  constexpr std::size_t size() const { return m_text.size(); }

  // Whether the marker stands at `at`, where at + size() <= text.size(): its first and last
  // four or eight bytes, which overlap and so cover it whole, are compared a word at a time.
  bool At(std::string_view text, std::size_t at) const {
    static_assert(std::endian::native == std::endian::little);
    const char* p = text.data() + at;
    if (m_wide) {
      return (Load<std::uint64_t>(p) | m_headFold) == m_head &&
             (Load<std::uint64_t>(p + size() - 8) | m_tailFold) == m_tail;
    }
    return (Load<std::uint32_t>(p) | m_headFold) == m_head &&
           (Load<std::uint32_t>(p + size() - 4) | m_tailFold) == m_tail;
  }

  // The first place at or after `from` where the marker stands; npos when there is none.
  std::size_t Find(std::string_view text, std::size_t from = 0) const;

 private:
  // What is ORed into a byte before it is compared: the case bit for a letter whose case does
  // not count.
  constexpr unsigned char FoldOf(char c) const {
    return m_mode == text::Case::Insensitive && c >= 'a' && c <= 'z' ? 0x20 : 0;
  }

  template <typename Word>
  static Word Load(const char* p) {
    Word word = 0;
    std::memcpy(&word, p, sizeof word);
    return word;
  }

  std::string_view m_text;
  text::Case m_mode;
  bool m_wide = false;
  std::uint64_t m_head = 0;
  std::uint64_t m_headFold = 0;
  std::uint64_t m_tail = 0;
  std::uint64_t m_tailFold = 0;
};

// The first place at or after `from` where `count` ASCII digits follow each other; npos when
// there is none.
std::size_t FindDigitRun(std::string_view text, std::size_t from, std::size_t count);

// Calls onHit(at) for each place at or after `from` where `byte` stands, in order, until onHit
// returns false. A body's items are walked by their "/": sixteen bytes are looked at a time, and
// a body of a few hundred bytes holds a few dozen of them.
template <typename OnHit>
void ForEachByte(std::string_view text, std::size_t from, char byte, OnHit&& onHit) {
  std::size_t at = from;
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(byte);
  for (; at + 16 <= text.size(); at += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, wanted)));
    while (mask != 0) {
      if (!onHit(at + static_cast<std::size_t>(__builtin_ctz(mask)))) return;
      mask &= mask - 1;
    }
  }
#endif
  for (; at < text.size(); ++at) {
    if (text[at] == byte && !onHit(at)) return;
  }
}

// What the raw-byte test makes of a body.
enum class RawVerdict {
  NotRocket,    // the full path would certainly reject it
  MaybeRocket,  // "type@=spbc/" stands in it, letters in any case
};

struct RawScan {
  std::size_t end;  // the body's length
  RawVerdict verdict;
};

// The raw-byte test over a frame's body and the search for the zero byte that ends it, in one
// pass: `bytes` runs from the byte after the header to the byte before the frame's last.
RawScan ScanFrameBody(std::span<const std::uint8_t> bytes);
// The raw-byte test over a whole body, zero bytes and all.
RawScan ScanBody(std::string_view body);

}  // namespace kestrova::recognition
