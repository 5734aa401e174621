#pragma once

#include <QObject>
#include <memory>

#include "barrage/barrage_link.h"
#include "ports/ports.h"
#include "transport/barrage_endpoint.h"

// The one place that decides how the barrage frames travel. Everything above the TcpClient port
// (the link, the splitter, the rows) is the same for every transport.
namespace kestrova::transport {

// 客户1 for the endpoint: QTcpSocket for the plain stream, QWebSocket for ws:// and wss://,
// trusting the CA certificates of `extraCaFile` (if not empty) beside the system's. The client is
// a child of `parent`. GUI thread only.
std::unique_ptr<ports::TcpClient> MakeBarrageClient(const transport::BarrageEndpoint& endpoint,
                                                    const QString& extraCaFile, QObject* parent);

// The link's settings for the endpoint: host and first port, the heartbeat the server expects,
// and the silence watchdog where a healthy server always answers.
barrage::LinkOptions LinkOptionsFor(const transport::BarrageEndpoint& endpoint);

}  // namespace kestrova::transport
