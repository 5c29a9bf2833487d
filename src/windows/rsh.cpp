// The remote-archive client: the archive name split into service, host,
// user fields and command, the connection from a reserved local port (the
// remote-shell service trusts only those), the request and its reply, and
// the driver set through which the record buffer reads and writes the
// remote command's standard output and input. The driver set of the
// connected daemon shares its read, write and close.
#include "windows/rsh.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "core/port.h"
#include "core/tar.h"
#include "devices/devices.h"
#include "windows/kipo.h"
#include "windows/netlayer.h"

namespace kipo {

namespace {

int rsh_port = -1;  // next reserved local port to try; -1 until chosen

// The longest user fields and command the request carries.
constexpr std::size_t user_limit = 15;
constexpr std::size_t command_limit = 127;


// The first field of rest up to a colon, after any run of colons; rest is
// then behind it. Empty when nothing is left.
std::string next_field(std::string_view& rest) {
  const auto start = rest.find_first_not_of(':');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const auto end = rest.find(':');
  std::string field(rest.substr(0, end));
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  return field;
}

void add_field(std::string& request, const std::string& field, std::size_t limit) {
  request.append(field, 0, limit);
  request.push_back('\0');
}

// Receives once into buffer, waiting for data; 0 when the connection ended.
long receive_once(char* buffer, long count) {
  for (;;) {
    wait_for(StdSock.can_read);
    const long got = host::ws_recv(StdSock.sock, buffer, count);
    if (got != host::SOCKET_ERROR)
      return got;
    if (host::WSAGetLastError() != host::WSAEWOULDBLOCK)
      ReportError(ne_recv);
    StdSock.can_read = 0;
  }
}

// The reply byte: 0 opens the session; anything else is followed by the
// remote side's message, shown up to its first line end, and ends the run.
void read_reply() {
  char byte = 1;
  if (receive_once(&byte, 1) == 0)
    end_of_stream(StdSock);
  if (byte == 0) {
    Connected = 2;
    Status = " has started a remote session";
    return;
  }
  char text[512] = {};
  const long got = receive_once(text, sizeof text - 1);
  const std::string_view said(text, static_cast<std::size_t>(got > 0 ? got : 0));
  net_print("%s\n", std::string(said.substr(0, said.find('\n'))).c_str());
  FakeExit(ne_refused);
}

}  // namespace

remote_name check_ar_file(const char* name) {
  remote_name parts;
  std::string_view rest = name;
  if (rest.starts_with("/dev/rsh/")) {
    parts.service = "shell";
    rest.remove_prefix(9);
  } else if (rest.starts_with("/dev/rexec/")) {
    parts.service = "exec";
    rest.remove_prefix(11);
  }
  parts.host = next_field(rest);
  parts.user1 = next_field(rest);
  parts.user2 = next_field(rest);
  const auto start = rest.find_first_not_of(':');
  if (start != std::string_view::npos)
    parts.command = rest.substr(start);
  if (parts.command.empty()) {
    parts.command = parts.user2;
    parts.user2 = parts.user1;
  }
  if (parts.host.empty() || parts.user1.empty() || parts.command.empty()) {
    net_print("Syntax error in remote command\n");
    FakeExit(ex_usage);
  }
  if (parts.service.empty()) {
    net_print("How did we get here?\n");
    FakeExit(ex_system);
  }
  return parts;
}

void tune_connection() {
  if (NetSndSize <= 0) {
    if (NetSndSize == 0 && std::strstr(host::wsa_description(), "Trumpet"))
      NetSndSize = 1024;
    else if (host::ws_get_sndbuf(StdSock.sock, &NetSndSize) == host::SOCKET_ERROR)
      ReportError(ne_getopt);
  }
  if (host::ws_set_nodelay(StdSock.sock, DisableNagle) == host::SOCKET_ERROR)
    ReportError(ne_setopt);
}

void do_rsh(const remote_name& name) {
  Status = " is starting a rexec/rsh session";
  start_winsock();
  Connected = 0;
  const int port = host::ws_service_port(name.service.c_str(), "tcp");
  if (port < 0)
    ReportError(ne_service);
  StdSock = SockChannel{};
  StdSock.sock = host::ws_socket(SOCK_STREAM);
  if (StdSock.sock == host::INVALID_SOCKET)
    ReportError(ne_socket);
  bind_reserved(StdSock.sock, rsh_port);
  sockaddr_in remote{};
  if (host::ws_resolve(name.host.c_str(), &remote) == host::SOCKET_ERROR)
    ReportError(ne_peer);
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  if (host::WSAAsyncSelect(StdSock.sock, WM_STDSOCK,
                           host::FD_READ | host::FD_WRITE | host::FD_CONNECT | host::FD_CLOSE) ==
      host::SOCKET_ERROR)
    ReportError(ne_asyncselect);
  StdSock.can_write = StdSock.ready = 1;
  if (host::ws_connect(StdSock.sock, remote) == host::SOCKET_ERROR) {
    if (host::WSAGetLastError() != host::WSAEWOULDBLOCK)
      ReportError(ne_connect);
    StdSock.ready = 0;
    wait_for(StdSock.ready);
  }
  tune_connection();
  std::string request;
  add_field(request, "0", user_limit);
  add_field(request, name.user1, user_limit);
  add_field(request, name.user2, user_limit);
  add_field(request, name.command, command_limit);
  tcpwrite(1, request.data(), static_cast<long>(request.size()));
  net_print("Connected to %s\n", host::ws_dotted(remote).c_str());
  read_reply();
}

namespace {

// The archive name as messages and prompts show it: an exec password never
// appears.
void hide_password(const char* name, const remote_name& parts) {
  if (parts.service != "exec")
    return;
  std::string shown = name;
  const auto at = shown.find(parts.user2, shown.find(parts.user1) + parts.user1.size());
  if (at != std::string::npos)
    shown.replace(at, parts.user2.size(), "********");
  show_name_as(name, shown);
}

}  // namespace

int tcpopen(const char* name, int, int) {
  const remote_name parts = check_ar_file(name);
  hide_password(name, parts);
  do_rsh(parts);
  ++f_reblock;
  return 1;
}

int tcpcreat(const char* name, int) {
  const remote_name parts = check_ar_file(name);
  hide_password(name, parts);
  do_rsh(parts);
  return 1;
}

long tcpread(int, char* buffer, long count) {
  const long got = receive_once(buffer, count);
  if (got == 0)
    end_of_stream(StdSock);
  return got;
}

long tcpwrite(int, const char* buffer, long count) {
  if (count == -1)
    count = static_cast<long>(std::strlen(buffer));
  long piece = count < NetSndSize ? count : NetSndSize;
  long done = 0;
  while (done < count) {
    wait_for(StdSock.can_write);
    const long sent = host::ws_send(StdSock.sock, buffer + done, piece);
    if (sent == host::SOCKET_ERROR) {
      if (host::WSAGetLastError() != host::WSAEWOULDBLOCK)
        ReportError(ne_send);
      StdSock.can_write = 0;
      continue;
    }
    done += sent;
    if (count - done < NetSndSize)
      piece = count - done;
  }
  return count;
}

int tcpclose(int) {
  close_all_sockets();
  return 0;
}

const DeviceTable tcp_devices = {
    .openptr = tcpopen,
    .creatptr = tcpcreat,
    .readptr = tcpread,
    .writeptr = tcpwrite,
    .closeptr = tcpclose,
    .setmodeptr = nullfcn,
    .lseekptr = errfcn,
};

const DeviceTable rsh_devices = {
    .openptr = fakeopen,
    .creatptr = fakecreat,
    .readptr = tcpread,
    .writeptr = tcpwrite,
    .closeptr = tcpclose,
    .setmodeptr = nullfcn,
    .lseekptr = errfcn,
};

void check_rsh_device() {
  if (Connected == 1)
    set_rsh_devices();
}

void rsh_reset_for_tests() { rsh_port = -1; }

}  // namespace kipo
