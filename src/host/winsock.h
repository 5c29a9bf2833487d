// The socket layer that stands in for the platform's message-notified
// sockets: non-blocking POSIX stream and datagram sockets, the error codes
// and texts of the network layer (an errno becomes its socket error code,
// ECONNREFUSED is 10061), service and host lookups, and the notifications
// of read, write, accept, connect and close. A socket asks for its
// notifications with WSAAsyncSelect; they become messages of the host's
// queue only while the program drains or waits for messages (the poller of
// host/msgqueue.h), and the network layer's window procedure handles them.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace kipo::host {

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

// Event bits of a notification.
inline constexpr long FD_READ = 0x01;
inline constexpr long FD_WRITE = 0x02;
inline constexpr long FD_ACCEPT = 0x08;
inline constexpr long FD_CONNECT = 0x10;
inline constexpr long FD_CLOSE = 0x20;

// The socket error codes the network layer tells apart.
inline constexpr int WSABASEERR = 10000;
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

// A notification's second parameter: the event in the low half, the error
// code in the high half.
inline constexpr std::intptr_t WSAMAKESELECTREPLY(long event, int error) {
  return static_cast<std::intptr_t>((static_cast<unsigned long>(error) << 16) |
                                    (static_cast<unsigned long>(event) & 0xffff));
}
inline constexpr long WSAGETSELECTEVENT(std::intptr_t lParam) { return lParam & 0xffff; }
inline constexpr int WSAGETSELECTERROR(std::intptr_t lParam) {
  return static_cast<int>((static_cast<unsigned long>(lParam) >> 16) & 0xffff);
}

// Starts the layer. settings_path (may be empty) is the settings file whose
// section "Services" may give the port of a service as "NAME/PROTO=PORT"
// (for example "quote/udp=7017"). Returns 0.
int WSAStartup(const std::string& settings_path);
// Closes every socket still open and ends the layer.
void WSACleanup();
// The description text of the implementation.
const char* wsa_description();

// The socket error of the last failed call; 0 when none.
int WSAGetLastError();
void WSASetLastError(int code);
// The socket error code of an errno value (a value without its own code
// becomes WSABASEERR + errno, as the codes are numbered).
int wsa_code_of_errno(int error);
// The text of a socket error code, "[10061] Connection refused", or null
// when the code has none.
const char* wsa_error_text(int code);

// A non-blocking socket of type SOCK_STREAM or SOCK_DGRAM, or INVALID_SOCKET.
SOCKET ws_socket(int type);
// Binds to any local address at port (host order); with reuse, also while
// connections of an earlier listener on that port are still open (a daemon
// restarted at once). 0, or SOCKET_ERROR.
int ws_bind(SOCKET s, int port, bool reuse = false);
// Starts a connection. 0 when it completed at once; SOCKET_ERROR with
// WSAEWOULDBLOCK when it goes on (FD_CONNECT tells its end), or another error.
int ws_connect(SOCKET s, const sockaddr_in& to);
int ws_listen(SOCKET s, int backlog);
// Accepts a waiting connection (non-blocking), its peer in *peer.
SOCKET ws_accept(SOCKET s, sockaddr_in* peer);
// Receive and send: the bytes moved, 0 at the end of a stream, or
// SOCKET_ERROR (WSAEWOULDBLOCK when nothing can move now). A send never
// raises SIGPIPE.
long ws_recv(SOCKET s, char* buffer, long count);
long ws_send(SOCKET s, const char* buffer, long count);
long ws_recvfrom(SOCKET s, char* buffer, long count, sockaddr_in* from);
long ws_sendto(SOCKET s, const char* buffer, long count, const sockaddr_in& to);
int ws_getpeername(SOCKET s, sockaddr_in* peer);
// The send buffer size of the socket into *size. 0, or SOCKET_ERROR.
int ws_get_sndbuf(SOCKET s, int* size);
// Sets the TCP no-delay option to value. 0, or SOCKET_ERROR.
int ws_set_nodelay(SOCKET s, int value);
// Closes the socket and forgets its notifications.
int closesocket(SOCKET s);

// The port (host order) of service over proto ("tcp", "udp"): the settings'
// "Services" section first, then the services database. -1 when unknown.
int ws_service_port(const char* service, const char* proto);
// The address of host: a dotted address, else the first address of the
// name. 0, or SOCKET_ERROR with WSAHOST_NOT_FOUND and its kin.
int ws_resolve(const char* host, sockaddr_in* address);
// The dotted form of an address.
std::string ws_dotted(const sockaddr_in& address);
// This host's name into buffer of size bytes. 0, or SOCKET_ERROR.
int ws_gethostname(char* buffer, int size);
// True while a lookup that blocks is in progress (never, on this host:
// lookups finish before any notification is delivered).
bool WSAIsBlocking();

// Asks for the events (FD_* bits) of s as message with wParam s; 0 events
// stops the notifications. 0, or SOCKET_ERROR.
int WSAAsyncSelect(SOCKET s, unsigned message, long events);

// Forgets every socket without closing (unit tests reset between cases).
void winsock_reset_for_tests();

}  // namespace kipo::host
