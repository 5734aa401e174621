#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "rows/output_ports.h"

// How the push outputs, which work on threads of their own, speak to the user: a standing note
// (ports::Notes) and --verbose lines (ports::Trace), both run on the GUI thread through the
// outputs' `post` (rows::OutputPorts).
namespace kestrova::push {

// One output's note and trace, from any of its threads. The note is posted when its text
// changes, at most once an interval (a second in the program), so that a flood of dropped rows
// is one changing note rather than a line per row on a terminal; the last text is always posted
// in the end. Thread-safe.
//
// The push outputs' own rather than the kit's: the pacing needs a worker loop that calls Flush
// when a held note is due, which only they have. The history's writer has nothing to wait for
// between batches and says its notes through the GUI thread, once a turn; the hub is on the GUI
// thread already.
class Reporter {
 public:
  // The steady clock the pacing reads; tests hand in one they move themselves.
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

  // `topic` names the note among the program's notes; `ports` must outlive the reporter.
  Reporter(std::string topic, const rows::OutputPorts& ports,
           std::chrono::milliseconds interval = kNoteInterval,
           SteadyNow now = &std::chrono::steady_clock::now);

  // A --verbose line, posted at once. UTF-8 (plain English in practice).
  void Trace(const std::string& line);
  // The standing note, UTF-8; empty withdraws it.
  void Note(const std::string& text);
  // Posts a note held back by the pacing if its time has come; when one is still held, the
  // moment it may go.
  std::optional<std::chrono::steady_clock::time_point> Flush();
  // Posts a held note now, whatever its time (at the end of the output's life).
  void FlushNow();

  static constexpr std::chrono::milliseconds kNoteInterval{1000};

 private:
  void PostNoteLocked();

  std::string m_topic;
  const rows::OutputPorts& m_ports;
  const std::chrono::milliseconds m_interval;
  const SteadyNow m_now;
  std::mutex m_mutex;
  std::string m_posted;
  std::optional<std::string> m_held;
  std::chrono::steady_clock::time_point m_lastPost{};
};

}  // namespace kestrova::push
