#pragma once

#include <QString>
#include <cstddef>
#include <memory>

#include "hub/hub_address.h"
#include "ports/ports.h"
#include "rows/output_ports.h"
#include "rows/row_queue.h"
#include "rows/row_sink.h"

// --serve: the rows that alert, live, for other machines: an event stream (GET /events) that
// followers and browsers keep open, the recent rows (GET /rows.json), and a page for a phone
// (GET /). On the GUI thread, over Qt's TCP sockets: each connection brings one request, read by
// the hub's own strict reader (http_request.h) within a deadline, and is closed once answered; a
// stream stays open and is given every row as it comes. What goes to the clients is written a
// little at a time, a turn of the event loop at most a few milliseconds long, so that no crowd of
// clients keeps the window from reacting.
namespace kestrova::hub {

// What one hub will hold for its clients. Tests shrink them.
struct HubLimits {
  // Connections at once, streams and plain requests together; one more is answered 503 and
  // closed without being read.
  int maxConnections = 256;
  // Connections one client address may hold at once (an IPv6 address counts by its /64, which
  // one machine usually has whole); one more is answered 429. No address can take every slot.
  int maxPerAddress = 64;
  // The events remembered for clients that come back, by count and by bytes.
  rows::QueueBound ring = rows::kHubRingBound;
  // Bytes a client's connection may hold unsent. A client that reaches it gets nothing more
  // until it has read some; one that has read nothing of it for a whole heartbeat period is
  // dropped, and so is a stream that falls further behind than the ring reaches.
  qint64 clientBufferBytes = qint64{256} * 1024;
  // Bytes a request may have, its head and body together; past it the connection is dropped.
  qint64 maxRequestBytes = qint64{32} * 1024;
  // A connection's request must be whole this long after the connection came, however its
  // bytes trickle in; else it is answered 408 and closed, and its slot goes to someone else.
  int requestDeadlineMs = 5000;
  // The keep-alive comment on every stream, and the look at clients that stopped reading.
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
// Of its ports, the clock tells which rows a new client can still act on and when a request or
// a client is overdue, the note says where the hub listens and the trace which clients were
// dropped, and why; the hub works on the GUI thread and posts nothing. `tick` wakes it for the
// deadlines and heartbeats, and only while connections are open: about once a second while a
// request is awaited, else once a heartbeat period. The clock and the timer must outlive it.
class HubServer final : public rows::RowSink {
 public:
  HubServer(HubSettings settings, rows::OutputPorts ports, ports::Timer& tick);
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

  // What is open now, for the tests and the trace: every connection, the streams among them,
  // and those still awaiting their whole request.
  int Connections() const;
  int Streams() const;
  int AwaitingRequests() const;
  // What the ring of recent events holds.
  rows::QueueLoad RingLoad() const;

  void OnRow(const rows::RocketRow& row) override;
  void OnRowUpdated(const rows::RocketRow& row) override;

 private:
  class Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace kestrova::hub
