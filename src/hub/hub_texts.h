#pragma once

#include "ports/types.h"

// What the hub and the follower say in the window, in code page 936, converted once.
namespace kestrova::hub {

struct HubTexts {
  AnsiText serving;         // 网页和事件流： before the hub's address
  AnsiText followReady;     // 跟随 before the hub's address, until 按钮1 starts following
  AnsiText following;       // 监控中..... 跟随 before the address, while the stream is up
  AnsiText connecting;      // 正在连接 before the address
  AnsiText connectFailed;   // 连接 hub 失败，正在重试
  AnsiText connectionLost;  // 与 hub 的连接断开，正在重连
  AnsiText tokenRefused;    // hub 拒绝了令牌（--hub-token），正在重试
  AnsiText notAHub;         // 这不是 Kestrova 的 hub：HTTP before the status code
  AnsiText retrying;        // ，正在重试
  AnsiText watchersOnline;  // （在线监控端  before a broker's watchers online
  AnsiText watchersAfter;   //  个） after them
  AnsiText brokerAway;      // MQTT 代理： before why the broker is away
};

const HubTexts& Texts();

}  // namespace kestrova::hub
