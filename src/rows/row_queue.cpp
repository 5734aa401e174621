#include "rows/row_queue.h"

#include <initializer_list>

namespace kestrova::rows {

std::string FullQueueTrace(const QueueBound& bound, const Overflow& overflow) {
  if (!overflow) return {};
  std::string line = "queue full (";
  line += overflow.byBytes ? std::to_string(bound.bytes) + " bytes"
                           : std::to_string(bound.count) + " rows";
  line += "), dropped the ";
  if (overflow.newOne) {
    return line +
           (overflow.dropped == 1 ? "new row" : std::to_string(overflow.dropped) + " new rows");
  }
  if (overflow.dropped == 1) return line + "oldest row";
  return line + std::to_string(overflow.dropped) + " oldest rows";
}

Overflow OverflowPacer::Take(const Overflow& overflow, std::chrono::steady_clock::time_point now) {
  // Gathered lines say "new" only when every row let go was a new one, and "bytes" when any
  // overflow was by bytes.
  m_gathered.newOne =
      m_gathered.dropped == 0 ? overflow.newOne : m_gathered.newOne && overflow.newOne;
  m_gathered.byBytes = m_gathered.byBytes || overflow.byBytes;
  m_gathered.dropped += overflow.dropped;
  if (!m_gathered || (m_lastSaid && now - *m_lastSaid < kInterval)) return {};
  m_lastSaid = now;
  return std::exchange(m_gathered, {});
}

std::size_t RowBytes(const RocketRow& row) {
  // The texts are most of a row that grows; the rest is the row's own fixed size. A text short
  // enough to live inside its string is counted twice, which a bound can bear.
  std::size_t bytes = sizeof(RocketRow);
  for (const AnsiText& cell : row.cells) bytes += cell.size();
  for (const AnsiText* item :
       {&row.giftId, &row.category, &row.bid, &row.es, &row.gs, &row.giverId, &row.id}) {
    bytes += item->size();
  }
  return bytes;
}

void UpdateBoxTimes(RowQueue& queue, const RocketRow& row) {
  queue.ChangeFirst([&row](const RocketRow& queued) { return queued.id == row.id; },
                    [&row](RocketRow& queued) {
                      queued.boxOpens = row.boxOpens;
                      queued.boxCloses = row.boxCloses;
                    });
}

}  // namespace kestrova::rows
