#pragma once

#include <functional>

#include "ports/ports.h"

// What the program hands every output of the rows that stands beside the road (push/, history/,
// hub/): the run's clock, its standing notes and --verbose lines, and a way back to the GUI
// thread for outputs that work on threads of their own. What only one output needs (the
// history's daily timer) is a parameter of its own constructor, not a field here.
namespace kestrova::rows {

// Runs a task on the GUI thread later, in the order given; callable from any thread. The program
// posts through Qt's event loop, tests through a queue they drain. A task posted after its
// receiver is gone may be dropped, never run on another thread.
using Post = std::function<void(std::function<void()> task)>;

// Built once by the program (app/outputs.cpp) and copied into each output; the clock must outlive
// them all. The clock is read on the outputs' own threads, so it must answer on any thread
// (ports::SystemClock does). Notes and trace are called on the GUI thread only: a thread of an
// output's own reaches them through `post`. Any of the three functions may be empty: an empty
// note or trace says nothing, and with an empty `post` nothing an output's own thread says
// reaches the GUI thread (each output says what else that means for it).
struct OutputPorts {
  const ports::Clock& clock;
  ports::Notes notes;
  ports::Trace trace;
  Post post;
};

}  // namespace kestrova::rows
