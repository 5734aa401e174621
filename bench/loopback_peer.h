#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "ports/types.h"
#include "stream_generator.h"

// What the benchmarks that play the barrage server share. They use plain sockets on a thread of
// their own, so that nothing they do shares the event loop being measured.
namespace kestrova::bench {

struct LoopbackListener {
  int fd = -1;  // -1: nothing listens
  int port = 0;
};

// A socket listening on 127.0.0.1 at a port the system chose.
inline LoopbackListener ListenOnLoopback() {
  LoopbackListener listener;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return listener;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return listener;
  }
  listener.fd = fd;
  listener.port = ntohs(address.sin_port);
  return listener;
}

inline std::int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The whole of `bytes`, or false once the peer has gone.
inline bool SendAll(int fd, const ByteBuffer& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t sent = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    at += static_cast<std::size_t>(sent);
  }
  return true;
}

// Today's servers are joined only once they have answered the login: the login's answer, sent
// once the program's loginreq has come. `answered` keeps that it went.
inline bool AnswerLogin(int fd, const std::string& received, bool& answered) {
  if (answered || received.find("type@=loginreq/") == std::string::npos) return true;
  answered = true;
  return SendAll(fd, tools::ServerFrame(tools::StreamGenerator(1).LoginReply()));
}

}  // namespace kestrova::bench
