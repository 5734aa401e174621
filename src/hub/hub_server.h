#pragma once

#include <QString>
#include <cstddef>
#include <memory>

#include "hub/hub_address.h"
#include "rows/output_ports.h"
#include "rows/row_sink.h"

// --serve: the rows that alert, live, for other machines: an event stream (GET /events) that
// followers and browsers keep open, the recent rows (GET /rows.json), and a page for a phone
// (GET /). Over Qt HttpServer, on the GUI thread: the library parses the requests and writes
// the status line and headers; a stream then stays open and every row is written to it as the
// row comes.
namespace kestrova::hub {

// What one hub will hold for its clients. Tests shrink them.
struct HubLimits {
  // Connections at once, streams and plain requests together; one more is answered 503 and
  // closed without being read by the library.
  int maxConnections = 256;
  // Events remembered for clients that come back (about a thousand rows with their updates).
  std::size_t ringEvents = 2048;
  // Bytes a client's connection may hold unsent. A stream that reaches it gets nothing more
  // until the client has read some; one that has not read any for a whole heartbeat period is
  // dropped, and so is one that falls further behind than the ring reaches.
  qint64 clientBufferBytes = qint64{256} * 1024;
  // Bytes a client may send towards one request; past it the connection is dropped (the library
  // sets no bound of its own on headers or body).
  qint64 maxRequestBytes = qint64{32} * 1024;
  // The keep-alive comment on every stream, and the look at stalled and idle connections, runs
  // this often, only while connections are open. A connection between requests that has sent
  // nothing for a whole period is closed.
  int heartbeatMs = 15000;
};

struct HubSettings {
  ServeAddress where;
  // Asked of every request for data (the page, the stream, the rows) as "Authorization: Bearer
  // TOKEN" or "?token=TOKEN"; empty for none, which only a loopback address may have.
  QString token;
  HubLimits limits = {};
};

// A row sink: only rows that alert are sent; a row given again with its box's moments
// (OnRowUpdated) becomes an `update` event with the row's id, after the `rocket` event of the
// same id. GUI thread only.
//
// Of its ports, the clock tells which rows a new client can still act on, the note says where the
// hub listens and the trace which clients were dropped, and why; the hub works on the GUI thread
// and posts nothing. The clock must outlive it.
class HubServer final : public rows::RowSink {
 public:
  HubServer(HubSettings settings, rows::OutputPorts ports);
  ~HubServer();
  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;
  HubServer(HubServer&&) = delete;
  HubServer& operator=(HubServer&&) = delete;

  // Starts listening and says where in a note; empty when it listens, else why not.
  QString Listen();
  // The port listened on (the one chosen, for port 0), and the address as a browser writes it.
  quint16 Port() const;
  QString Origin() const;

  // What is open now, for the tests and the trace.
  int Connections() const;
  int Streams() const;

  void OnRow(const rows::RocketRow& row) override;
  void OnRowUpdated(const rows::RocketRow& row) override;

 private:
  class Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace kestrova::hub
