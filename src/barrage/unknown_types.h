#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

// What the platform sends that nobody here reads. We cannot watch the platform ourselves, so a
// user's --verbose run is where a new or renamed message shows first: a few samples of each
// type we do not know, and never more, however busy the room.
namespace kestrova::barrage {

// Samples said per unknown type in a run, and the most types counted; past either bound
// nothing more is said, so that a hostile server cannot fill the trace or the memory.
inline constexpr int kSamplesPerType = 5;
inline constexpr std::size_t kMaxSampledTypes = 64;

// The type of a body ("chatmsg" of "type@=chatmsg/..."), raw; empty when it names none.
std::string_view MessageType(std::string_view body);

// Whether some part of the program reads messages of this type (the rows, the link, the box
// watch), or we know them as the room's ordinary chatter.
bool IsKnownType(std::string_view type);

// Shared by every link of a run. GUI thread only, like the links.
class UnknownTypes {
 public:
  // True when a sample of this body's type should be said: the type is unknown and has had
  // fewer than kSamplesPerType samples.
  bool Take(std::string_view type);

 private:
  std::map<std::string, int, std::less<>> m_said;
};

}  // namespace kestrova::barrage
