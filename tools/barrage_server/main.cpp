// kestrova-barrage-server: a local stand-in for the platform's barrage server, for the tests,
// the demo and anyone trying Kestrova offline. See --help.

#include <QCoreApplication>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "barrage/frame_splitter.h"
#include "barrage_server.h"

namespace {

using kestrova::ByteBuffer;
using namespace kestrova::tools;

constexpr const char* kUsage = R"(usage: kestrova-barrage-server [options]

Serves the framed barrage protocol on TCP, or inside binary WebSocket messages with --ws:
answers login with loginres, echoes keeplive and mrkl, and after a join streams chat, gift and
entry messages, noble broadcasts and rocket broadcasts with and without a gift box.

  --listen HOST:PORT      address to listen on (default 127.0.0.1:8601; port 0 = any free one)
  --ws                    serve ws:// instead of plain TCP; each piece of --delivery is one
                          binary message
  --tls-cert FILE         with --ws and --tls-key: serve wss:// with this PEM certificate chain
  --tls-key FILE          with --ws and --tls-cert: the certificate's PEM key, not encrypted
  --tcp-port PORT         with --ws: serve plain TCP on this port of the same host too (0 = any
                          free one), with the same stream and sessions, as the platform serves
                          both kinds side by side
  --noise-rate N          chatmsg/dgb/uenter messages per second (default 200)
  --rocket-rate N         spbc rocket broadcasts per second (default 1)
  --giftbox-share F       share of rockets that carry a gift box, 0..1 (default 0.5)
  --broadcast-rate N      anbc/rnewbc broadcasts per second (default 0.2)
  --seed N                seed of the stream and of the delivery cuts (default 1)
  --delivery MODE         whole | split | batch (default whole)
  --replay FILE           after a join, send the frames recorded in FILE (frames back to back)
  --duration SECONDS      quit after this long (default: run until killed)
  --rockets N             stop streaming after N gift-box rockets in all, quit after --linger
  --linger SECONDS        time between the --rockets bound and quitting (default 3)
  --drop-after N          close each connection after it was sent N gift-box rockets
  --silent-after N        stop sending anything on a connection after N gift-box rockets;
                          with --ws stop reading it too, so that not even pings are answered
  --broadcast             one stream for the whole server instead of one per connection,
                          written at the same moments to every client that has joined, from
                          its join on (nothing is replayed); the frames are the same bytes for
                          all, each client's --delivery cuts are its own; the stream stands
                          still while no joined client receives it; --rockets counts its
                          gift-box rockets, which are logged once each, with client 0
  --close CLIENT:AFTER    close client CLIENT (the ID of "client ID connected") cleanly, TCP
                          FIN or WebSocket close, once it has joined and AFTER gift-box rockets
                          have been sent in all; a client that comes back is a new client
  --reset CLIENT:AFTER    the same, but abort the connection with a TCP reset (no WebSocket
                          close)
  --mute CLIENT:AFTER     the same, but keep the connection open and send nothing more; with
                          --ws stop reading it too, so that not even pings are answered
                          (--close, --reset and --mute may be given many times)
  --pingreq SECONDS       send "type@=pingreq/" to each logged-in client every SECONDS
                          (fractions allowed), as the platform does; a client that has not
                          answered the previous one with mrkl when the next is due is closed
  --ignore-first N        accept the first N connections but never answer them: no loginres,
                          no stream, nothing at all (their messages are still logged), as the
                          platform ignores some new connections; later connections are served
  --repeat-every N        send every N-th gift-box rocket of a stream twice in a row, the same
                          bytes; each copy is logged and counts for --rockets and AFTER, and a
                          bound never falls between the two
  --box-rooms SECONDS     answer a login to a room this server has sent gift-box rockets into
                          as that room would: after the join, a gift-box rocket of elsewhere
                          (as every room hears the platform's broadcasts; not logged as a
                          rocket), then the room's box message (tsboxb) for each of those
                          rockets whose box has not closed, opening SECONDS after the gift and
                          closing 120 s later, with a grab (tsgs) from each box already open;
                          a later rocket into the room is told at once; no stream of its own
  --tslist                with --box-rooms: a joiner learns the boxes already told in one
                          tslist message (each box's rpid, ot and dt as nested fields) instead
                          of one tsboxb each; boxes told later still come as tsboxb
  --clock-offset SECONDS  the server's clock runs SECONDS ahead of this machine's (negative:
                          behind): gift times, box moments, pingreq's tick@= (milliseconds) and
                          loginres's now@= (seconds) follow it
  --lose-early-join       answer a login at the next tick (20 ms) and lose a joingroup that
                          comes before that answer, as today's TCP servers lose a join sent in
                          the same breath as the login
  --start-time UNIX       gift times count from this Unix second (default: the real clock)
  --generate FILE         no network: write the stream to FILE and quit; needs --rockets or
                          --messages; gift times start at --start-time (default 1500000000)
  --messages N            with --generate: the number of messages

Output, one line each, flushed: "listening HOST:PORT" first; "client ID connected|closed";
"recv ID TYPE BODY" for every client message read; "rocket<TAB>ID<TAB>sn<TAB>dn<TAB>gn<TAB>
gc<TAB>drid<TAB>time" for every gift-box rocket sent (texts as the client shows them; ID 0 with
--broadcast); "done rockets N"; "done replay ID" (0 with --broadcast); "drop ID" (--drop-after,
--close, an unanswered pingreq), "reset ID", "silent ID", "mute ID"; "ignore ID" (--ignore-first);
"listening tcp HOST:PORT" second with --tcp-port; "pingreq ID" for each pingreq sent, "unanswered ID" before the drop of a client that left one
unanswered; "room ID ROOM" for a login taken as a room's (--box-rooms), "box ID ROOM OT DT" for
each box message sent, "tslist ID ROOM COUNT" for each box list sent (--tslist); "lost join ID"
for a join that came before the login's answer (--lose-early-join); "exit ...". A connection no longer read (--ws with --silent-after or --mute) never
gets its "client ID closed".
)";

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "kestrova-barrage-server: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

double Number(std::string_view option, const char* text) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(value >= 0.0)) {
    Fail("bad value for " + std::string(option) + ": " + text);
  }
  return value;
}

std::int64_t Whole(std::string_view option, const char* text) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0) {
    Fail("bad value for " + std::string(option) + ": " + text);
  }
  return value;
}

// CLIENT:AFTER, a client id from 1 and a count from 0.
ClientFault Fault(std::string_view option, FaultKind kind, const char* text) {
  const std::string value = text;
  const auto colon = value.find(':');
  if (colon == std::string::npos) {
    Fail(std::string(option) + " takes CLIENT:AFTER, not " + value);
  }
  const std::string client = value.substr(0, colon);
  const std::int64_t id = Whole(option, client.c_str());
  if (id < 1 || id > 1000000000) {
    Fail(std::string(option) + ": clients are numbered from 1, not " + client);
  }
  return {kind, static_cast<int>(id), Whole(option, value.c_str() + colon + 1)};
}

bool ReadFile(const std::string& path, ByteBuffer& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

int Generate(const ServerOptions& options, const std::string& path, std::int64_t messages) {
  if (options.rocketBound <= 0 && messages <= 0) {
    Fail("--generate needs --rockets or --messages");
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    Fail("cannot write " + path);
  }
  StreamGenerator generator(options.seed);
  const StreamRates& rates = options.rates;
  const double total = rates.noisePerSecond + rates.rocketsPerSecond + rates.broadcastsPerSecond;
  const std::int64_t start = options.startTime > 0 ? options.startTime : 1500000000;
  std::int64_t rockets = 0;
  std::int64_t giftBoxes = 0;
  std::int64_t written = 0;
  while ((messages <= 0 || written < messages) &&
         (options.rocketBound <= 0 || rockets < options.rocketBound)) {
    const auto now =
        start + static_cast<std::int64_t>(total > 0 ? static_cast<double>(written) / total : 0.0);
    const GeneratedMessage message = generator.Next(now, rates);
    const ByteBuffer frame = ServerFrame(message.body);
    // The server's --repeat-every, the same way: the copy follows at once and counts.
    const bool twice = message.giftBoxRocket && options.repeatEvery > 0 &&
                       (giftBoxes + 1) % options.repeatEvery == 0;
    for (int copy = 0; copy < (twice ? 2 : 1); ++copy) {
      out.write(reinterpret_cast<const char*>(frame.data()),
                static_cast<std::streamsize>(frame.size()));
      ++written;
      if (message.giftBoxRocket) {
        ++rockets;
        LogLine(RocketLine(0, *message.giftBoxRocket));
      }
    }
    if (message.giftBoxRocket) {
      ++giftBoxes;
    }
  }
  out.close();
  if (!out) {
    Fail("cannot write " + path);
  }
  std::fprintf(stderr, "generated %lld messages, %lld gift-box rockets\n",
               static_cast<long long>(written), static_cast<long long>(rockets));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ServerOptions options;
  std::string generatePath;
  std::int64_t messages = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (option == "--ws") {
      if (!WebSocketModeAvailable()) {
        Fail("--ws: this build has no WebSocket mode (it comes with the program's build)");
      }
      options.webSocket = true;
      continue;
    }
    if (option == "--broadcast") {
      options.broadcast = true;
      continue;
    }
    if (option == "--tslist") {
      options.tsList = true;
      continue;
    }
    if (option == "--lose-early-join") {
      options.loseEarlyJoin = true;
      continue;
    }
    if (i + 1 >= argc) {
      Fail("missing value for " + std::string(option));
    }
    const char* value = argv[++i];
    if (option == "--listen") {
      const std::string text = value;
      const auto colon = text.rfind(':');
      if (colon == std::string::npos) {
        Fail("--listen takes HOST:PORT");
      }
      if (!options.address.setAddress(QString::fromStdString(text.substr(0, colon)))) {
        Fail("--listen: not an address: " + text.substr(0, colon));
      }
      const std::int64_t port = Whole(option, text.c_str() + colon + 1);
      if (port > 65535) {
        Fail("--listen: bad port");
      }
      options.port = static_cast<quint16>(port);
    } else if (option == "--tcp-port") {
      const std::int64_t port = Whole(option, value);
      if (port > 65535) {
        Fail("--tcp-port: bad port");
      }
      options.tcpPort = static_cast<quint16>(port);
    } else if (option == "--clock-offset") {
      char* end = nullptr;
      errno = 0;
      const long long seconds = std::strtoll(value, &end, 10);
      if (errno != 0 || end == value || *end != '\0' || seconds < -86400 || seconds > 86400) {
        Fail(std::string("bad value for --clock-offset: ") + value);
      }
      options.clockOffsetSeconds = seconds;
    } else if (option == "--tls-cert") {
      options.tlsCertificateFile = QString::fromLocal8Bit(value);
    } else if (option == "--tls-key") {
      options.tlsKeyFile = QString::fromLocal8Bit(value);
    } else if (option == "--noise-rate") {
      options.rates.noisePerSecond = Number(option, value);
    } else if (option == "--rocket-rate") {
      options.rates.rocketsPerSecond = Number(option, value);
    } else if (option == "--giftbox-share") {
      options.rates.giftBoxShare = Number(option, value);
    } else if (option == "--broadcast-rate") {
      options.rates.broadcastsPerSecond = Number(option, value);
    } else if (option == "--seed") {
      options.seed = static_cast<std::uint64_t>(Whole(option, value));
    } else if (option == "--delivery") {
      if (!ParseDeliveryMode(value, options.delivery)) {
        Fail(std::string("--delivery takes whole, split or batch, not ") + value);
      }
    } else if (option == "--replay") {
      ByteBuffer bytes;
      if (!ReadFile(value, bytes)) {
        Fail(std::string("cannot read ") + value);
      }
      std::vector<ByteBuffer> frames;
      kestrova::barrage::FrameSplitter splitter;
      splitter.Feed(bytes, [&](std::span<const std::uint8_t> frame) {
        frames.emplace_back(frame.begin(), frame.end());
      });
      options.replay = std::move(frames);
    } else if (option == "--duration") {
      options.durationSeconds = Number(option, value);
    } else if (option == "--rockets") {
      options.rocketBound = Whole(option, value);
    } else if (option == "--linger") {
      options.lingerSeconds = Number(option, value);
    } else if (option == "--drop-after") {
      options.dropAfter = Whole(option, value);
    } else if (option == "--silent-after") {
      options.silentAfter = Whole(option, value);
    } else if (option == "--close") {
      options.faults.push_back(Fault(option, FaultKind::Close, value));
    } else if (option == "--reset") {
      options.faults.push_back(Fault(option, FaultKind::Reset, value));
    } else if (option == "--mute") {
      options.faults.push_back(Fault(option, FaultKind::Mute, value));
    } else if (option == "--pingreq") {
      options.pingreqSeconds = Number(option, value);
    } else if (option == "--ignore-first") {
      options.ignoreFirst = Whole(option, value);
    } else if (option == "--repeat-every") {
      options.repeatEvery = Whole(option, value);
      if (options.repeatEvery < 1) {
        Fail("--repeat-every takes a count from 1");
      }
    } else if (option == "--box-rooms") {
      options.boxOpensAfter = Whole(option, value);
    } else if (option == "--start-time") {
      options.startTime = Whole(option, value);
    } else if (option == "--generate") {
      generatePath = value;
    } else if (option == "--messages") {
      messages = Whole(option, value);
    } else {
      Fail("unknown option " + std::string(option));
    }
  }
  const bool secure = !options.tlsCertificateFile.isEmpty() || !options.tlsKeyFile.isEmpty();
  if (secure && !options.webSocket) {
    Fail("--tls-cert and --tls-key need --ws");
  }
  if (options.tcpPort && !options.webSocket) {
    Fail("--tcp-port needs --ws");
  }
  if (secure && (options.tlsCertificateFile.isEmpty() || options.tlsKeyFile.isEmpty())) {
    Fail("--tls-cert and --tls-key go together");
  }
  if (!generatePath.empty()) {
    if (!options.faults.empty()) {
      Fail("--close, --reset and --mute need clients: not with --generate");
    }
    return Generate(options, generatePath, messages);
  }
  QCoreApplication app(argc, argv);
  BarrageServer server(options);
  if (!server.Start()) {
    return 1;
  }
  return QCoreApplication::exec();
}
