// The network layer that the remote-archive client and the daemon share:
// the start of the socket layer, the socket channels and their flags, the
// network window procedure that turns notifications into flags, the waits
// for a flag, the reading of NUL-terminated request fields, and the error
// table through which every network failure ends the program.
#pragma once

#include <cstdint>

#include "host/msgqueue.h"
#include "host/winsock.h"

namespace kipo {

// One socket read through the message-driven layer.
struct SockChannel {
  host::SOCKET sock = host::INVALID_SOCKET;
  int ready = 0;      // a connection completed, or one waits to be accepted
  int field_len = 0;  // characters collected into field
  int rcv_pos = 0;    // next unread byte of rcv_buf
  int rcv_count = 0;  // bytes held in rcv_buf
  int can_read = 0;   // data (or the end) waits; cleared when a receive would block
  int can_write = 0;  // sends are taken; the status service's reply-pending flag
  char field[129] = {};   // the request field last read, NUL-terminated
  char rcv_buf[512] = {}; // received bytes not yet consumed
};

// The messages of the three kinds of socket.
inline constexpr unsigned WM_STDSOCK = host::WM_USER + 1;
inline constexpr unsigned WM_ERRSOCK = host::WM_USER + 2;
inline constexpr unsigned WM_UDPSOCK = host::WM_USER + 3;

extern SockChannel StdSock;      // the connection that carries the archive
extern SockChannel ErrSock;      // the daemon's secondary connection to the caller
extern SockChannel UdpSock;      // the status service's datagram socket
extern host::SOCKET ListenSock;  // the daemon's listening socket
extern int Connected;            // 0 none, 1 daemon session, 2 client session
extern const char* Status;       // what the program is doing, for the status service

// Network error codes, also the exit statuses.
enum net_error : int {
  ne_service = 2,
  ne_asyncselect = 3,
  ne_bind = 4,
  ne_listen = 5,
  ne_socket = 6,
  ne_accept = 7,
  ne_recv = 8,
  ne_too_long = 9,
  ne_send = 10,
  ne_no_port = 11,
  ne_peer = 12,
  ne_connect = 13,
  ne_setopt = 14,
  ne_kill = 15,
  ne_closed = 16,
  ne_hostname = 17,
  ne_refused = 18,
  ne_getopt = 19,
  ne_denied = 20,
  ne_aborted = 21,
  ne_memory = 22,
  ne_bad_command = 23,
};

// Starts the socket layer on first use (and with it the status service).
void start_winsock();

// The network window procedure: hands a notification to the handler of
// its kind of socket. Notifications of sockets closed meanwhile are dropped.
void NETWNDPROC(const host::Message& message);
// Handler of the connection and the listening socket. Returns 0.
int DoStdInOut(host::SOCKET sock, std::intptr_t event_and_error);

// Waits, taking and dispatching messages, until flag is set. A quit message
// ends the program with ex_usage.
void wait_for(const int& flag);

// The next NUL-terminated field received on channel, in channel.field
// (valid until the next call). A field of more than 128 characters ends
// the program with ne_too_long; a closed connection with ne_closed.
const char* ReadStr(SockChannel& channel);

// A receive on channel found the end of the connection: ends the program
// with ne_closed, after the close notification of StdSock's connection.
[[noreturn]] void end_of_stream(const SockChannel& channel);

// Binds s to a free reserved local port (513..1023), trying next_port
// first and going down from it; next_port, -1 until first used, starts at a
// random port of that range and is left one below the port bound. The
// search goes round from 513 to 1023 so that every port is tried once
// before ne_no_port ends the program; any other bind failure ends it with
// ne_bind.
void bind_reserved(host::SOCKET s, int& next_port);

// Reports the network error code of the table and ends the program with
// the code as its status.
[[noreturn]] void ReportError(int code);
// Reports a failure of the socket layer's start; does not end the program.
void ReportWSError(int code);

// Writes a network progress line to standard output: the format filled in
// as msg fills it (every %s argument quoted as a name is shown).
void net_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Closes every socket of the layer that is open.
void close_all_sockets();

// Forgets the layer's state (unit tests).
void netlayer_reset_for_tests();

}  // namespace kipo
