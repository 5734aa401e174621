#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "ports/ports.h"

// How the push outputs, which work on threads of their own, speak to the user: a standing note
// (ports::Notes) and --verbose lines (ports::Trace), both run on the GUI thread.
namespace kestrova::push {

// Runs a task on the GUI thread, later, in the order given; callable from any thread. The
// program posts through Qt's event loop, tests through a queue they drain. A task posted after
// its receiver is gone may be dropped, never run on another thread.
using Post = std::function<void(std::function<void()> task)>;

// What every push output is given. The clock is read on the outputs' own threads, so it must
// answer on any thread (ports::SystemClock does). Notes and trace are called on the GUI thread
// only, through `post`; either may be empty.
struct PushPorts {
  const ports::Clock& clock;
  ports::Notes notes;
  ports::Trace trace;
  Post post;
};

// One output's note and trace, from any of its threads. The note is posted when its text
// changes, at most once a second, so that a flood of dropped rows is one changing note rather
// than a line per row on a terminal; the last text is always posted in the end. Thread-safe.
class Reporter {
 public:
  // `topic` names the note among the program's notes; `ports` must outlive the reporter.
  Reporter(std::string topic, const PushPorts& ports);

  // A --verbose line, posted at once. UTF-8 (plain English in practice).
  void Trace(const std::string& line);
  // The standing note, UTF-8; empty withdraws it.
  void Note(const std::string& text);
  // Posts a note held back by the once-a-second rule if its time has come; when one is still
  // held, the moment it may go.
  std::optional<std::chrono::steady_clock::time_point> Flush();
  // Posts a held note now, whatever its time (at the end of the output's life).
  void FlushNow();

  static constexpr std::chrono::milliseconds kNoteInterval{1000};

 private:
  void PostNoteLocked();

  std::string m_topic;
  const PushPorts& m_ports;
  std::mutex m_mutex;
  std::string m_posted;
  std::optional<std::string> m_held;
  std::chrono::steady_clock::time_point m_lastPost{};
};

}  // namespace kestrova::push
