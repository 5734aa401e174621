#pragma once

#include "barrage/barrage_link.h"
#include "ports/ports.h"

namespace kestrova::transport {

// 客户1 as the transport factory makes it: the TcpClient port, plus why the latest connect
// failed when the client can tell, so that the status pane can say more than "连接服务器失败".
// GUI thread only, like the port.
class BarrageClient : public ports::TcpClient {
 public:
  // The reason of the latest failed attempt; Other when there was none or nothing better is
  // known. Read when OnClosed reports a failed connect.
  virtual barrage::ConnectFailure LastFailure() const { return barrage::ConnectFailure::Other; }
};

}  // namespace kestrova::transport
