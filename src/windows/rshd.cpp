// The remote-shell daemon. A caller runs its ordinary remote-shell client
// against this host: it connects to the "shell" port from a reserved port,
// sends its secondary port, its user names and a command, and gets one
// byte back, 0 when the command runs. In daemon mode the command is a tar
// command line that the program then runs as its own, with "-" as the
// connection; in trigger mode the connection itself is the archive being
// opened. The status service answers datagrams with what the program does.
#include "windows/rshd.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "core/port.h"
#include "core/tar.h"
#include "devices/devices.h"
#include "dos/dosargs.h"
#include "host/process.h"
#include "host/profile.h"
#include "windows/kipo.h"
#include "windows/netlayer.h"
#include "windows/rsh.h"
#include "windows/waits.h"

namespace kipo {

namespace {

int* a = nullptr;            // the argument count that the daemon fills
arg_vector av;               // the vector built from the received command
char UdpReply[128] = {};     // the host name, then the status text
std::size_t AfterHost = 0;   // where the status text goes in UdpReply
int err_port = -1;           // next reserved port for the secondary connection
sockaddr_in udp_sender{};    // the sender of the last status request

constexpr int lowest_port = 512;
constexpr int highest_port = 1023;
// The longest user name kept; a longer one is never admitted.
constexpr std::size_t user_limit = 17;
// The status texts and the refusal must fit behind the host name.
constexpr std::size_t longest_status = 32;
constexpr std::string_view denied_suffix = ", permission denied";

constexpr const char* list_separators = " \t,";

bool listed(const std::string& list, std::string_view entry) {
  std::size_t from = list.find_first_not_of(list_separators);
  while (from != std::string::npos) {
    const std::size_t end = list.find_first_of(list_separators, from);
    if (std::string_view(list).substr(from, end - from) == entry)
      return true;
    from = list.find_first_not_of(list_separators, end);
  }
  return false;
}

bool listed_nonempty(const std::string& list) {
  return list.find_first_not_of(list_separators) != std::string::npos;
}

// A caller that is refused gets the byte 1 and the text before the end.
[[noreturn]] void refuse(const char* text, int code) {
  std::string reply(1, '\1');
  reply += text;
  tcpwrite(1, reply.data(), static_cast<long>(reply.size()));
  ReportError(code);
}

void listen_for_caller() {
  const int port = host::ws_service_port("shell", "tcp");
  if (port < 0)
    ReportError(ne_service);
  ListenSock = host::ws_socket(SOCK_STREAM);
  if (ListenSock == host::INVALID_SOCKET)
    ReportError(ne_socket);
  if (host::ws_bind(ListenSock, port, true) == host::SOCKET_ERROR)
    ReportError(ne_bind);
  if (host::WSAAsyncSelect(ListenSock, WM_STDSOCK, host::FD_ACCEPT) == host::SOCKET_ERROR)
    ReportError(ne_asyncselect);
  StdSock.ready = 0;
  if (host::ws_listen(ListenSock, 1) == host::SOCKET_ERROR)
    ReportError(ne_listen);
}

// Accepts the caller into StdSock; returns its address.
sockaddr_in accept_caller() {
  sockaddr_in peer{};
  StdSock.sock = host::ws_accept(ListenSock, &peer);
  if (StdSock.sock == host::INVALID_SOCKET)
    ReportError(ne_accept);
  host::closesocket(ListenSock);
  ListenSock = host::INVALID_SOCKET;
  if (host::ws_getpeername(StdSock.sock, &peer) == host::SOCKET_ERROR)
    ReportError(ne_peer);
  net_print("Request from %s received\n", host::ws_dotted(peer).c_str());
  tune_connection();
  if (host::WSAAsyncSelect(StdSock.sock, WM_STDSOCK,
                           host::FD_READ | host::FD_WRITE | host::FD_CLOSE) == host::SOCKET_ERROR)
    ReportError(ne_asyncselect);
  StdSock.can_write = 1;
  return peer;
}

// A port the remote-shell protocol trusts: 512 to 1023 (what a caller
// without privileges cannot bind).
bool reserved(int port) { return port >= lowest_port && port <= highest_port; }

}  // namespace

bool caller_admitted(const char* address, const char* user) {
  const bool servers = listed_nonempty(Servers);
  const bool people = listed_nonempty(People);
  if (!servers && !people)
    return false;
  if (servers && !listed(Servers, address))
    return false;
  if (people && (std::strlen(user) > user_limit || !listed(People, user)))
    return false;
  return true;
}

int do_rshd(const char* name, int, int) {
  const bool daemon = *name == '\0';
  Status = " is starting daemon/trigger mode";
  start_winsock();
  Connected = 0;
  StdSock = SockChannel{};
  listen_for_caller();
  Status = daemon ? " is in daemon mode" : " is in trigger mode";
  net_print(daemon ? "Entering daemon mode, waiting for incoming request.\n"
                   : "Entering trigger mode, waiting for incoming request.\n");
  wait_for(StdSock.ready);
  const sockaddr_in peer = accept_caller();

  const std::string secondary = ReadStr(StdSock);
  const int port = std::atoi(secondary.c_str());
  // A secondary port that only a privileged caller could not have chosen,
  // or a caller from an unreserved port, is not the remote-shell client
  // whose user names may be trusted.
  if (!reserved(ntohs(peer.sin_port)) || (port != 0 && !reserved(port)))
    refuse("Permission denied\n", ne_denied);
  CreateErrSocket(port);
  const std::string user = ReadStr(StdSock);
  net_print("The remote user is %s\n", user.c_str());
  ReadStr(StdSock);
  const std::string command = ReadStr(StdSock);
  net_print("The command is %s%s\n", command.c_str(), daemon ? "" : " (ignored)");

  if (!caller_admitted(host::ws_dotted(peer).c_str(), user.c_str()))
    refuse("Permission denied\n", ne_denied);
  if (daemon) {
    if (check_cmd(command.c_str()) != 0)
      refuse("Can't make pipe\n", ne_bad_command);
  } else {
    ++f_reblock;
  }
  const char accepted = 0;
  tcpwrite(1, &accepted, 1);
  Status = " is engaged";
  Connected = 1;
  return 129;
}

void get_rsh_cmd(int& argc, char**& argv) {
  a = &argc;
  argc = 0;
  av.clear();
  do_rshd("", 0, 0);
  argv = av.data();
}

int check_cmd(const char* command) {
  const char* start = command + std::strspn(command, " \t\n\r\f\v");
  const std::string first(start, std::strcspn(start, " \t\n\r\f\v"));
  const std::string_view last = basename(first.c_str());
  if (!last.ends_with("tar"))
    return 1;
  av.clear();
  parse_option(keep_word(command), av);
  if (av.empty())
    av.push_back(nullptr);
  if (a)
    *a = static_cast<int>(av.size()) - 1;
  return 0;
}

void CreateErrSocket(int port) {
  if (port == 0)
    return;
  ErrSock = SockChannel{};
  ErrSock.sock = host::ws_socket(SOCK_STREAM);
  if (ErrSock.sock == host::INVALID_SOCKET)
    ReportError(ne_socket);
  bind_reserved(ErrSock.sock, err_port);
  sockaddr_in remote{};
  if (host::ws_getpeername(StdSock.sock, &remote) == host::SOCKET_ERROR)
    ReportError(ne_peer);
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  if (host::WSAAsyncSelect(ErrSock.sock, WM_ERRSOCK,
                           host::FD_READ | host::FD_WRITE | host::FD_CONNECT) ==
      host::SOCKET_ERROR)
    ReportError(ne_asyncselect);
  ErrSock.ready = 1;
  if (host::ws_connect(ErrSock.sock, remote) == host::SOCKET_ERROR) {
    if (host::WSAGetLastError() != host::WSAEWOULDBLOCK)
      ReportError(ne_connect);
    ErrSock.ready = 0;
    wait_for(ErrSock.ready);
  }
}

int DoErrInOut(host::SOCKET, std::intptr_t event_and_error) {
  if (const int error = host::WSAGETSELECTERROR(event_and_error)) {
    host::WSASetLastError(error);
    ReportError(ne_aborted);
  }
  switch (host::WSAGETSELECTEVENT(event_and_error)) {
    case host::FD_READ: {
      const long got = host::ws_recv(ErrSock.sock, ErrSock.rcv_buf, sizeof ErrSock.rcv_buf);
      if (got == host::SOCKET_ERROR) {
        if (host::WSAGetLastError() != host::WSAEWOULDBLOCK)
          ReportError(ne_recv);
      } else if (got == 0) {
        host::closesocket(ErrSock.sock);
        ErrSock.sock = host::INVALID_SOCKET;
      } else if (ErrSock.rcv_buf[0] == 2) {
        ReportError(ne_kill);
      }
      break;
    }
    case host::FD_WRITE: ErrSock.can_write = 1; break;
    case host::FD_CONNECT: ErrSock.ready = 1; break;
    default: break;
  }
  return 0;
}

void do_quote() {
  const int port = host::ws_service_port("quote", "udp");
  if (port < 0)
    return;
  const host::SOCKET s = host::ws_socket(SOCK_DGRAM);
  if (s == host::INVALID_SOCKET)
    ReportError(ne_socket);
  if (host::ws_bind(s, port) == host::SOCKET_ERROR)
    ReportError(ne_bind);
  if (host::ws_gethostname(UdpReply, sizeof UdpReply) == host::SOCKET_ERROR)
    ReportError(ne_hostname);
  // A long host name is cut so that the longest reply still fits.
  const std::size_t room = sizeof UdpReply - 1 - longest_status - denied_suffix.size();
  if (std::strlen(UdpReply) > room)
    UdpReply[room] = '\0';
  const char* dot = std::strchr(UdpReply, '.');
  AfterHost = dot ? static_cast<std::size_t>(dot - UdpReply) : std::strlen(UdpReply);
  UdpSock = SockChannel{};
  UdpSock.sock = s;
  if (host::WSAAsyncSelect(s, WM_UDPSOCK, host::FD_READ | host::FD_WRITE) == host::SOCKET_ERROR)
    ReportError(ne_asyncselect);
}

int DoUdpInOut(host::SOCKET, std::intptr_t event_and_error) {
  if (const int error = host::WSAGETSELECTERROR(event_and_error)) {
    host::WSASetLastError(error);
    ReportError(ne_aborted);
  }
  if (host::WSAIsBlocking())
    return 0;
  const long event = host::WSAGETSELECTEVENT(event_and_error);
  std::string query;
  if (event == host::FD_READ) {
    const long got =
        host::ws_recvfrom(UdpSock.sock, UdpSock.rcv_buf, sizeof UdpSock.rcv_buf, &udp_sender);
    if (got == host::SOCKET_ERROR) {
      if (host::WSAGetLastError() != host::WSAEWOULDBLOCK)
        ReportError(ne_recv);
    } else {
      UdpSock.can_write = 1;
      const std::string_view text(UdpSock.rcv_buf, static_cast<std::size_t>(got));
      UdpSock.field_len = static_cast<int>(text.find('\0') == text.npos ? got : text.find('\0'));
    }
  }
  if ((event == host::FD_READ || event == host::FD_WRITE) && UdpSock.can_write) {
    std::string reply(UdpReply, AfterHost);
    reply += Status;
    const std::string user(UdpSock.rcv_buf, static_cast<std::size_t>(UdpSock.field_len));
    if (!caller_admitted(host::ws_dotted(udp_sender).c_str(), user.c_str()))
      reply += denied_suffix;
    UdpSock.can_write = 0;
    UdpSock.field_len = 0;
    if (host::ws_sendto(UdpSock.sock, reply.data(), static_cast<long>(reply.size()),
                        udp_sender) == host::SOCKET_ERROR &&
        host::WSAGetLastError() != host::WSAEWOULDBLOCK)
      ReportError(ne_send);
  }
  return 0;
}

void do_rsh_restart() {
  // The program itself, by the path it runs from: the first word of the
  // command line names no program on this host. Quoted for the command
  // interpreter, whatever the path holds.
  std::string self = "'";
  for (const char c : host::module_file_name()) {
    if (c == '\'')
      self += "'\\''";
    else
      self += c;
  }
  self += "'";
  execl(self + " --wait --rshd");
}

const DeviceTable rshd_devices = {
    .openptr = do_rshd,
    .creatptr = [](const char* name, int mode) { return do_rshd(name, 0, mode); },
    .readptr = tcpread,
    .writeptr = tcpwrite,
    .closeptr = tcpclose,
    .setmodeptr = nullfcn,
    .lseekptr = errfcn,
};

void rshd_reset_for_tests() {
  a = nullptr;
  av.clear();
  err_port = -1;
  AfterHost = 0;
  UdpReply[0] = '\0';
}

}  // namespace kipo
