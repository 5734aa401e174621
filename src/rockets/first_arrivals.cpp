#include "rockets/first_arrivals.h"

#include "recognition/broadcast.h"

namespace kestrova::rockets {

void FirstArrivals::OnFrame(int link, std::span<const std::uint8_t> frame,
                            const barrage::BodyPass& pass) {
  const std::optional<std::string_view> body = recognition::RocketCandidateBody(frame, pass);
  if (!body) return;
  if (m_filter.FirstArrival(link, *body, m_clock.Now())) m_rows.OnBarrageFrame(frame, pass, link);
}

}  // namespace kestrova::rockets
