// POSIX only, for tests and fuzz targets: a TcpSocket over a stream socket
// that is already connected, such as one end of a socketpair, so that the
// WebSocket client can run over it without a TCP connection.
#pragma once

#include <string>

#include "platform/socket.h"

namespace omrel {

// Takes ownership of fd (closing it with the socket) and names the peer
// remote in error texts. Returns a socket that is not connected when fd
// cannot be made non-blocking.
TcpSocket adoptStreamSocket(int fd, std::string remote);

}  // namespace omrel
