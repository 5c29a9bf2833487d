// Message-notified sockets over POSIX non-blocking sockets. Each socket that
// asked for notifications is watched by the poller of the message queue:
// when the program drains or waits for messages, poll(2) looks at the
// watched sockets and every event that is armed becomes one message. As on
// the platform this stands in for, a read notification is armed again by
// the next receive, a write notification by a send that would block, an
// accept notification by the next accept; connect and close are told once.
#include "host/winsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "host/msgqueue.h"
#include "host/profile.h"

namespace kipo::host {

namespace {

// What one socket asked for and which of its notifications are armed.
struct watch {
  // An event bit left out of this mask is never posted, so a new watch with 0 here stays silent
  // until WSAAsyncSelect fills it in.
  unsigned message = 0;
  long events = 0;
  // The armed flags make one message out of a lasting condition: poll(2) reports waiting data at
  // each call, so without them a single unread byte would bring a new message every time the queue
  // is drained.
  bool read_armed = true;
  bool write_armed = true;
  bool accept_armed = true;
  bool connecting = false;  // a connection attempt has not ended yet
  bool closed = false;      // the close was told
  // Tells readable whether the next byte may be peeked at to find the end of the stream; datagram
  // sockets have no such end.
  bool stream = true;
};

std::map<SOCKET, watch> watched;  // every socket of the layer, by handle
// Successful calls leave this value alone, so it says something only right after a call that
// failed.
int last_error = 0;
std::string services_file;  // the settings file with the "Services" section

constexpr const char* services_section = "Services";

struct error_text {
  int code;
  const char* text;
};

// The texts, by code, as the network layer shows them.
constexpr error_text error_texts[] = {
    {10000, "[0] No Error"},
    {10004, "[10004] Interrupted system call"},
    {10009, "[10009] Bad file number"},
    {10013, "[10013] Permission denied"},
    {10014, "[10014] Bad address"},
    {10022, "[10022] Invalid argument"},
    {10024, "[10024] Too many open files"},
    {10035, "[10035] Operation would block"},
    {10036, "[10036] Operation now in progress"},
    {10037, "[10037] Operation already in progress"},
    {10038, "[10038] Socket operation on non-socket"},
    {10039, "[10039] Destination address required"},
    {10040, "[10040] Message too long"},
    {10041, "[10041] Protocol wrong type for socket"},
    {10042, "[10042] Bad protocol option"},
    {10043, "[10043] Protocol not supported"},
    {10044, "[10044] Socket type not supported"},
    {10045, "[10045] Operation not supported on socket"},
    {10046, "[10046] Protocol family not supported"},
    {10047, "[10047] Address family not supported by protocol family"},
    {10048, "[10048] Address already in use"},
    {10049, "[10049] Can't assign requested address"},
    {10050, "[10050] Network is down"},
    {10051, "[10051] Network is unreachable"},
    {10052, "[10052] Net dropped connection or reset"},
    {10053, "[10053] Software caused connection abort"},
    {10054, "[10054] Connection reset by peer"},
    {10055, "[10055] No buffer space available"},
    {10056, "[10056] Socket is already connected"},
    {10057, "[10057] Socket is not connected"},
    {10058, "[10058] Can't send after socket shutdown"},
    {10059, "[10059] Too many references, can't splice"},
    {10060, "[10060] Connection timed out"},
    {10061, "[10061] Connection refused"},
    {10062, "[10062] Too many levels of symbolic links"},
    {10063, "[10063] File name too long"},
    {10064, "[10064] Host is down"},
    {10065, "[10065] No Route to Host"},
    {10066, "[10066] Directory not empty"},
    {10067, "[10067] Too many processes"},
    {10068, "[10068] Too many users"},
    {10069, "[10069] Disc Quota Exceeded"},
    {10070, "[10070] Stale NFS file handle"},
    {10071, "[10071] Too many levels of remote in path"},
    {10091, "[10091] Network SubSystem is unavailable"},
    {10092, "[10092] WINSOCK DLL Version out of range"},
    {10093, "[10093] Successful WSASTARTUP not yet performed"},
    {11001, "[11001] Host not found"},
    {11002, "[11002] Non-Authoritative Host not found"},
    {11003, "[11003] Non-Recoverable errors: FORMERR, REFUSED, NOTIMP"},
    {11004, "[11004] Invalid name, no data record of requested type"},
};

// Several errno values may share a code (EACCES and EPERM both give 10013), so a code can't be
// turned back into its errno.
struct errno_code {
  int error;
  int code;
};

// errno values and their codes (the codes follow the numbering of the
// errors of the system they were taken from, not Linux's).
constexpr errno_code errno_codes[] = {
    {EINTR, 10004},        {EBADF, 10009},        {EACCES, 10013},
    {EPERM, 10013},        {EFAULT, 10014},       {EINVAL, 10022},
    {EMFILE, 10024},       {ENFILE, 10024},       {EAGAIN, 10035},
    {EINPROGRESS, 10036},  {EALREADY, 10037},     {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},     {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046}, {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},
    {ENETUNREACH, 10051},  {ENETRESET, 10052},    {ECONNABORTED, 10053},
    {ECONNRESET, 10054},   {EPIPE, 10054},        {ENOBUFS, 10055},
    {ENOMEM, 10055},       {EISCONN, 10056},      {ENOTCONN, 10057},
    {ESHUTDOWN, 10058},    {ETOOMANYREFS, 10059}, {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061}, {ELOOP, 10062},        {ENAMETOOLONG, 10063},
    {EHOSTDOWN, 10064},    {EHOSTUNREACH, 10065}, {ENOTEMPTY, 10066},
    {EUSERS, 10068},       {EDQUOT, 10069},       {ESTALE, 10070},
    {EREMOTE, 10071},
};

// Call this straight after the failed system call, before anything else can change errno. Its
// result, -1, equals INVALID_SOCKET too, which is why ws_socket and ws_accept can return it as a
// handle.
int fail_with_errno() {
  last_error = wsa_code_of_errno(errno);
  return SOCKET_ERROR;
}

// Drops events the program did not ask for. Callers change the watch's state either way, so an
// unwanted connect result is still used up here.
void post(SOCKET s, const watch& w, long event, int error) {
  if (w.events & event)
    PostMessage(w.message, static_cast<std::uintptr_t>(s), WSAMAKESELECTREPLY(event, error));
}

// The poll(2) events to wait for, or 0 when the socket is to be left out of the call altogether.
short interest(const watch& w) {
  // A non-blocking connect shows its end, good or bad, by becoming writable. This holds whatever
  // events were asked for, so the connecting state ends even for a socket without notifications.
  if (w.connecting)
    return POLLOUT;
  short want = 0;
  // The end of a stream is found by reading, so FD_CLOSE hangs on read_armed as well: after an
  // FD_READ message, a close is looked for only once a receive has armed the flag again.
  if (!w.closed && (((w.events & FD_ACCEPT) && w.accept_armed) ||
                    ((w.events & (FD_READ | FD_CLOSE)) && w.read_armed)))
    want |= POLLIN;
  if ((w.events & FD_WRITE) && w.write_armed && !w.closed)
    want |= POLLOUT;
  return want;
}

// SO_ERROR holds the result of the attempt: 0 means connected, while ECONNREFUSED, for example, is
// posted as 10061 in the high half of the FD_CONNECT parameter.
void connect_ended(SOCKET s, watch& w) {
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length);
  w.connecting = false;
  post(s, w, FD_CONNECT, error ? wsa_code_of_errno(error) : 0);
  if (error == 0) {
    // A fresh connection can be written to at once, so FD_WRITE follows FD_CONNECT directly.
    // Disarming first keeps the next poll from telling the same thing again; a send that would
    // block arms it later.
    w.write_armed = false;
    post(s, w, FD_WRITE, 0);
  }
}

// Something can be read, or the stream has ended: a look at the next byte
// tells which. A connection that ends abruptly is told as closed; what went
// wrong shows at the next receive or send.
void readable(SOCKET s, watch& w) {
  // Interest in FD_ACCEPT is what marks a listening socket here. It has to be handled before the
  // peek below, since a listener can't be received from.
  if (w.events & FD_ACCEPT) {
    w.accept_armed = false;
    post(s, w, FD_ACCEPT, 0);
    return;
  }
  // An empty datagram is valid and would make the peek return 0, which below means the end of a
  // stream; datagram sockets therefore skip it.
  if (!w.stream) {
    w.read_armed = false;
    post(s, w, FD_READ, 0);
    return;
  }
  char byte = 0;
  // MSG_PEEK leaves the byte in place for the program's own receive. EAGAIN or EINTR decides
  // nothing: the socket stays armed and the next poll looks again.
  const ssize_t got = ::recv(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got > 0) {
    w.read_armed = false;
    post(s, w, FD_READ, 0);
  } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
    // From here on interest returns 0 for this socket, so it drops out of polling and the close is
    // told a single time. The descriptor itself stays open until closesocket.
    w.closed = true;
    post(s, w, FD_CLOSE, 0);
  }
}

void poll_sockets(int timeout_ms) {
  std::vector<pollfd> fds;
  for (const auto& [s, w] : watched)
    if (const short want = interest(w))
      fds.push_back(pollfd{s, want, 0});
  // With no socket to watch, the list is empty and poll(2) simply waits out the timeout. A timeout
  // (0) and a failure (-1) both end the round without messages.
  if (::poll(fds.data(), fds.size(), timeout_ms) <= 0)
    return;
  for (const pollfd& p : fds) {
    const auto it = watched.find(p.fd);
    if (p.revents == 0 || it == watched.end())
      continue;
    watch& w = it->second;
    // While connecting, writability means the end of the attempt and not room to send, so the
    // ordinary checks below must not see this result.
    if (w.connecting) {
      connect_ended(p.fd, w);
      continue;
    }
    // poll(2) reports POLLHUP and POLLERR even when they were not requested. They go to readable
    // so that the peek can find out whether the stream has ended.
    if (p.revents & (POLLIN | POLLHUP | POLLERR))
      readable(p.fd, w);
    // The flags are tested afresh because readable may just have set closed; without that test an
    // FD_WRITE could follow the FD_CLOSE of the same round.
    if ((p.revents & (POLLOUT | POLLERR)) && (w.events & FD_WRITE) && w.write_armed &&
        !w.closed) {
      w.write_armed = false;
      post(p.fd, w, FD_WRITE, 0);
    }
  }
}

watch* find(SOCKET s) {
  const auto it = watched.find(s);
  return it == watched.end() ? nullptr : &it->second;
}

}  // namespace

int WSAStartup(const std::string& settings_path) {
  services_file = settings_path;
  // Notifications depend on this registration: the message queue calls poll_sockets, and nothing
  // else in the layer looks at the watched sockets.
  set_poller(poll_sockets);
  return 0;
}

void WSACleanup() {
  for (const auto& entry : watched)
    ::close(entry.first);
  watched.clear();
}

const char* wsa_description() { return "POSIX sockets with message notifications"; }

int WSAGetLastError() { return last_error; }
void WSASetLastError(int code) { last_error = code; }

// A linear search through the table. An errno without an entry is added to the base: ENOENT, 2 on
// Linux, becomes 10002, for which wsa_error_text has no text and returns null.
int wsa_code_of_errno(int error) {
  for (const errno_code& e : errno_codes)
    if (e.error == error)
      return e.code;
  return WSABASEERR + error;
}

const char* wsa_error_text(int code) {
  for (const error_text& e : error_texts)
    if (e.code == code)
      return e.text;
  return nullptr;
}

SOCKET ws_socket(int type) {
  const SOCKET s = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0)
    return fail_with_errno();
  // Assigning the whole entry gives the handle default state, which matters because the system
  // reuses descriptor numbers. Only the kind of socket is set; message and events wait for
  // WSAAsyncSelect.
  watched[s] = watch{.stream = type == SOCK_STREAM};
  return s;
}

int ws_bind(SOCKET s, int port, bool reuse) {
  const int on = 1;
  // The option has to be set before bind, which is where the system checks for an address
  // conflict.
  if (reuse)
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any) < 0)
    return fail_with_errno();
  return 0;
}

// When the connection completes at once, connecting stays false and no FD_CONNECT is posted; the
// return value 0 is then the caller's only notice.
int ws_connect(SOCKET s, const sockaddr_in& to) {
  if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
    return 0;
  if (errno == EINPROGRESS) {
    if (watch* w = find(s))
      w->connecting = true;
    // Set by hand because the table would turn EINPROGRESS into 10036, while callers are promised
    // WSAEWOULDBLOCK for an attempt that goes on.
    last_error = WSAEWOULDBLOCK;
    return SOCKET_ERROR;
  }
  return fail_with_errno();
}

int ws_listen(SOCKET s, int backlog) {
  if (::listen(s, backlog) < 0)
    return fail_with_errno();
  return 0;
}

SOCKET ws_accept(SOCKET s, sockaddr_in* peer) {
  // Armed before the attempt, whatever its result. If two connections wait, the first accept takes
  // one and the next poll posts FD_ACCEPT again for the other.
  if (watch* w = find(s))
    w->accept_armed = true;
  socklen_t length = sizeof *peer;
  const SOCKET c = ::accept4(s, reinterpret_cast<sockaddr*>(peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (c < 0)
    return fail_with_errno();
  // The new connection does not take over the listener's message or events; it needs its own
  // WSAAsyncSelect before it brings any notification.
  watched[c] = watch{};
  return c;
}

long ws_recv(SOCKET s, char* buffer, long count) {
  // Armed even when the receive fails or takes only part. With 100 bytes waiting and a count of
  // 40, the other 60 bring a further FD_READ, so the caller need not loop until the socket is
  // empty.
  if (watch* w = find(s))
    w->read_armed = true;
  const ssize_t got = ::recv(s, buffer, static_cast<std::size_t>(count), MSG_DONTWAIT);
  return got < 0 ? fail_with_errno() : static_cast<long>(got);
}

namespace {

// What a send or sendto that returned sent gives its caller: a send that
// would block arms the socket's write notification before it fails.
long sent_or_failed(SOCKET s, ssize_t sent) {
  if (sent >= 0)
    return static_cast<long>(sent);
  // Only a full send buffer arms the notification. A partly accepted send counts as success and
  // does not: the caller must send the rest, and FD_WRITE comes after an attempt that would block.
  if (errno == EAGAIN)
    if (watch* w = find(s))
      w->write_armed = true;
  return fail_with_errno();
}

}  // namespace

long ws_send(SOCKET s, const char* buffer, long count) {
  const ssize_t sent =
      ::send(s, buffer, static_cast<std::size_t>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
  return sent_or_failed(s, sent);
}

long ws_recvfrom(SOCKET s, char* buffer, long count, sockaddr_in* from) {
  if (watch* w = find(s))
    w->read_armed = true;
  socklen_t length = sizeof *from;
  const ssize_t got = ::recvfrom(s, buffer, static_cast<std::size_t>(count), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(from), &length);
  return got < 0 ? fail_with_errno() : static_cast<long>(got);
}

long ws_sendto(SOCKET s, const char* buffer, long count, const sockaddr_in& to) {
  const ssize_t sent = ::sendto(s, buffer, static_cast<std::size_t>(count),
                                MSG_DONTWAIT | MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return sent_or_failed(s, sent);
}

int ws_getpeername(SOCKET s, sockaddr_in* peer) {
  socklen_t length = sizeof *peer;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(peer), &length) < 0)
    return fail_with_errno();
  return 0;
}

int ws_get_sndbuf(SOCKET s, int* size) {
  socklen_t length = sizeof *size;
  if (::getsockopt(s, SOL_SOCKET, SO_SNDBUF, size, &length) < 0)
    return fail_with_errno();
  return 0;
}

// A value other than 0 turns Nagle's algorithm off, so small segments go out without waiting for
// acknowledgements. The option belongs to TCP.
int ws_set_nodelay(SOCKET s, int value) {
  if (::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) < 0)
    return fail_with_errno();
  return 0;
}

int closesocket(SOCKET s) {
  // The watch goes first, and stays gone even if close fails; the system may give the same number
  // to the next socket.
  watched.erase(s);
  return ::close(s) < 0 ? fail_with_errno() : 0;
}

int ws_service_port(const char* service, const char* proto) {
  if (!services_file.empty()) {
    const std::string key = std::string(service) + "/" + proto;
    // The default -1 and values outside 1 to 65535 are both passed over, so a setting of 70000
    // falls through to the services database instead of failing.
    const int port = profile_int(services_file, services_section, key, -1);
    if (port > 0 && port < 65536)
      return port;
  }
  const servent* entry = ::getservbyname(service, proto);
  if (!entry) {
    last_error = WSANO_DATA;
    return -1;
  }
  // s_port is an int holding a 16-bit port in network order, hence the narrowing before ntohs.
  return ntohs(static_cast<std::uint16_t>(entry->s_port));
}

// Only the family and the address are filled in; the port is left 0 for the caller to set.
int ws_resolve(const char* host, sockaddr_in* address) {
  *address = sockaddr_in{};
  address->sin_family = AF_INET;
  // inet_aton returns nonzero on success, and a numeric address thus never reaches the resolver.
  // It also takes short forms: "127.1" is 127.0.0.1.
  if (::inet_aton(host, &address->sin_addr))
    return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type getaddrinfo would list each address once per type; the type has no other
  // effect here, as only the address is used.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int r = ::getaddrinfo(host, nullptr, &hints, &found);
  if (r != 0 || !found) {
    last_error = r == EAI_AGAIN ? WSATRY_AGAIN
               : r == EAI_FAIL  ? WSANO_RECOVERY
               : r == EAI_NODATA ? WSANO_DATA
                                : WSAHOST_NOT_FOUND;
    return SOCKET_ERROR;
  }
  // The address is copied out of the list before the list is freed.
  address->sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return 0;
}

std::string ws_dotted(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

int ws_gethostname(char* buffer, int size) {
  if (::gethostname(buffer, static_cast<std::size_t>(size)) < 0)
    return fail_with_errno();
  // POSIX leaves open whether a truncated name is terminated, so the last byte is forced to zero.
  // size must be at least 1.
  buffer[size - 1] = '\0';
  return 0;
}

bool WSAIsBlocking() { return false; }

int WSAAsyncSelect(SOCKET s, unsigned message, long events) {
  // Sockets are known here only if ws_socket or ws_accept made them; another descriptor, or one
  // already closed, gives 10038.
  watch* w = find(s);
  if (!w) {
    last_error = wsa_code_of_errno(ENOTSOCK);
    return SOCKET_ERROR;
  }
  w->message = message;
  w->events = events;
  // Arming everything makes the next poll report conditions that already exist, such as data that
  // came before this call. The connecting and closed states are kept, so a close already told is
  // not repeated.
  w->read_armed = w->write_armed = w->accept_armed = true;
  return 0;
}

// The poller stays registered; with the map empty it has no socket to report on.
void winsock_reset_for_tests() {
  watched.clear();
  last_error = 0;
  services_file.clear();
}

}  // namespace kipo::host
