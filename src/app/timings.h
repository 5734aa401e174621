#pragma once

#include <string>

#include "barrage/barrage_link.h"
#include "transport/client_factory.h"
#include "transport/live_gateway.h"

// How often the program's liveness timers fire, and where --live asks for its servers. Not
// options: nobody running the program sets them, on the command line or in a settings file. The
// servers expect a heartbeat every 45 s, the WebSocket pings notice a silent proxy within 20 to
// 30 s, a login goes unanswered after 6 s, a silent TCP server is noticed after 50 s, and the
// platform's gateway is the one its web client asks. Only tests shorten the times, to see the
// watchdogs and the reconnects act on a real clock within the test, and point the gateway at a
// stub on loopback.
namespace kestrova::app {

struct Timings {
  int keepAlivePeriodMs = barrage::kKeepAlivePeriodMs;  // 时钟1, the heartbeat
  int firstRetryWaitMs =                                // the first reconnect wait
      static_cast<int>(ports::BackoffSchedule{}.first.count());
  int pingIntervalMs = transport::kPingIntervalMs;  // the WebSocket liveness pings
  int pongTimeoutMs = transport::kPongTimeoutMs;
  int loginAnswerMs = barrage::kLoginAnswerMs;            // the login's answer, from the connect
  int tcpSilenceLimitMs = transport::kTcpSilenceLimitMs;  // a plain TCP server that hangs
  // The gateway --live asks for the room's servers: the prefix the room and "?isH5=1" follow.
  std::string liveGatewayPrefix = transport::kLiveGatewayPrefix;
  int liveGatewayTimeoutMs = transport::kLiveGatewayTimeoutMs;
};

}  // namespace kestrova::app
