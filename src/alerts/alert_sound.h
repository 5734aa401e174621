#pragma once

#include <cstdint>
#include <span>

// The waves the program carries, both RIFF/WAVE, PCM, 2 channels, 11025 Hz, 16 bits.
namespace kestrova::alerts {

// The described alert: 100000 data bytes, 100044 bytes in all. A soft three-note chime.
inline constexpr std::size_t kAlertSoundBytes = 100044;
inline constexpr std::size_t kAlertSoundDataBytes = 100000;
// The cue that a box opens now (--open-at box): under a second, and unlike the chime, so that
// "a rocket came" and "go now" are told apart without looking.
inline constexpr std::size_t kBoxOpensSoundDataBytes = 36000;

// Each is synthesised on its first call (thread-safe) and kept for the life of the program, so a
// player may hold on to the bytes.
std::span<const std::uint8_t> AlertSound();
std::span<const std::uint8_t> BoxOpensSound();

}  // namespace kestrova::alerts
