#include "push/reporter.h"

#include <utility>

#include "text/code_page.h"

namespace kestrova::push {

Reporter::Reporter(std::string topic, const rows::OutputPorts& ports,
                   std::chrono::milliseconds interval, SteadyNow now)
    : m_topic(std::move(topic)), m_ports(ports), m_interval(interval), m_now(std::move(now)) {}

void Reporter::Trace(const std::string& line) {
  if (!m_ports.trace || !m_ports.post) return;
  // Copies only: the task may run after this reporter is gone.
  m_ports.post([trace = m_ports.trace, line] { trace(line); });
}

void Reporter::Note(const std::string& text) {
  const std::lock_guard lock(m_mutex);
  if (m_held ? *m_held == text : m_posted == text) return;
  m_held = text;
  if (m_now() - m_lastPost >= m_interval) PostNoteLocked();
}

std::optional<std::chrono::steady_clock::time_point> Reporter::Flush() {
  const std::lock_guard lock(m_mutex);
  if (!m_held) return std::nullopt;
  const auto due = m_lastPost + m_interval;
  if (m_now() < due) return due;
  PostNoteLocked();
  return std::nullopt;
}

void Reporter::FlushNow() {
  const std::lock_guard lock(m_mutex);
  if (m_held) PostNoteLocked();
}

void Reporter::PostNoteLocked() {
  m_posted = std::move(*m_held);
  m_held.reset();
  m_lastPost = m_now();
  if (!m_ports.notes || !m_ports.post) return;
  // Notes are code page 936, like every text the window shows.
  m_ports.post([notes = m_ports.notes, topic = m_topic, text = text::Utf8ToGbk(m_posted)] {
    notes(topic, text);
  });
}

}  // namespace kestrova::push
