#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// How the newer entry points read their inputs: a few leading bytes of settings, then texts
// separated by zero bytes, the last one running to the end. Zero is the separator because the
// texts under test end at their first zero byte anyway (code page 936 text goes through the C
// conversions), so no input worth trying is lost, and a seed can be written with printf.
namespace kestrova::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size)
      : m_rest(reinterpret_cast<const char*>(data), size) {}

  bool Empty() const { return m_rest.empty(); }

  // The next byte; 0 once the input is used up, so that a short input still reads as settings.
  std::uint8_t Byte() {
    if (m_rest.empty()) return 0;
    const auto byte = static_cast<std::uint8_t>(m_rest.front());
    m_rest.remove_prefix(1);
    return byte;
  }

  // The next `count` bytes, or as many as are left.
  std::string Bytes(std::size_t count) {
    const std::string_view taken = m_rest.substr(0, std::min(count, m_rest.size()));
    m_rest.remove_prefix(taken.size());
    return std::string(taken);
  }

  // The text up to the next zero byte, which is skipped; the rest when there is none.
  std::string Text() {
    const std::size_t zero = m_rest.find('\0');
    const std::string_view taken = m_rest.substr(0, zero);
    m_rest.remove_prefix(zero == std::string_view::npos ? m_rest.size() : zero + 1);
    return std::string(taken);
  }

  // Whatever is left, zero bytes included.
  std::string Rest() { return Bytes(m_rest.size()); }

 private:
  std::string_view m_rest;
};

}  // namespace kestrova::fuzz
