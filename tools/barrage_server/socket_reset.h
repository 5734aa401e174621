#pragma once

#include <sys/socket.h>

#include <QAbstractSocket>

// Aborting a connection with a TCP reset, for the barrage server's fault injection: a client
// must tell a reset (the peer is gone without a word) from an orderly close.
namespace kestrova::tools {

// SO_LINGER with a zero timeout makes the close that abort() does send RST instead of FIN. What
// was written before still goes out first: a fault is meant to cut a stream at a known frame.
inline void AbortWithReset(QAbstractSocket& socket) {
  socket.flush();
  const qintptr descriptor = socket.socketDescriptor();
  if (descriptor >= 0) {
    const linger immediate{1, 0};
    ::setsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
  }
  socket.abort();
}

}  // namespace kestrova::tools
