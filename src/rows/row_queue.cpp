#include "rows/row_queue.h"

#include <algorithm>
#include <utility>

namespace kestrova::rows {

bool RowQueue::Push(const rows::RocketRow& row) {
  bool madeRoom = false;
  if (m_rows.size() >= m_limit) {
    // The busy front row is in the middle of being handed on; the next oldest goes instead.
    const auto oldestWaiting = m_rows.begin() + (m_frontBusy ? 1 : 0);
    if (oldestWaiting == m_rows.end()) return true;  // a limit of one, and that one busy
    m_rows.erase(oldestWaiting);
    madeRoom = true;
  }
  m_rows.push_back(row);
  return madeRoom;
}

void RowQueue::UpdateBoxTimes(const rows::RocketRow& row) {
  const auto found =
      std::find_if(m_rows.begin(), m_rows.end(),
                   [&row](const rows::RocketRow& queued) { return queued.id == row.id; });
  if (found == m_rows.end()) return;
  found->boxOpens = row.boxOpens;
  found->boxCloses = row.boxCloses;
}

void RowQueue::PushFront(rows::RocketRow row) {
  m_rows.push_front(std::move(row));
}

const rows::RocketRow& RowQueue::TakeFront() {
  m_frontBusy = true;
  return m_rows.front();
}

void RowQueue::DoneFront() {
  if (m_frontBusy && !m_rows.empty()) m_rows.pop_front();
  m_frontBusy = false;
}

rows::RocketRow RowQueue::PopFront() {
  rows::RocketRow row = std::move(m_rows.front());
  m_rows.pop_front();
  m_frontBusy = false;
  return row;
}

}  // namespace kestrova::rows
