#pragma once

#include "barrage/barrage_link.h"
#include "transport/client_factory.h"

// How often the program's liveness timers fire. Not options: nobody running the program sets
// them, on the command line or in a settings file. The servers expect a heartbeat every 45 s,
// and the WebSocket pings notice a silent proxy within 20 to 30 s. Only tests of the watchdog
// and the reconnect shorten them, to see those act on a real clock within the test.
namespace kestrova::app {

struct Timings {
  int keepAlivePeriodMs = barrage::kKeepAlivePeriodMs;  // 时钟1, the heartbeat
  int firstRetryWaitMs = barrage::kFirstRetryWaitMs;    // the first reconnect wait
  int pingIntervalMs = transport::kPingIntervalMs;      // the WebSocket liveness pings
  int pongTimeoutMs = transport::kPongTimeoutMs;
};

}  // namespace kestrova::app
