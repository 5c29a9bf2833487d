// The shared network layer. Every wait for a socket is a message loop: the
// socket layer turns events into messages only while the program takes
// messages, and the handlers here only set flags, print, or end the program.
// Every failure ends the program through the error table, whose code is the
// exit status: the archive layer never sees a failed network call.
#include "windows/netlayer.h"

#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <string>

#include "core/port.h"
#include "windows/kipo.h"
#include "windows/rshd.h"

namespace kipo {

SockChannel StdSock;
SockChannel ErrSock;
SockChannel UdpSock;
host::SOCKET ListenSock = host::INVALID_SOCKET;
int Connected = 0;
const char* Status = "";

namespace {

int close_told = 0;  // the close of StdSock's connection was notified

struct fin_error {
  int code;
  bool with_socket_error;
  const char* message;
};

// The spellings are the program's own and stay as its users know them.
constexpr fin_error finErrs[] = {
    {2, true, "Cannot locate port for service"},
    {3, true, "Asyncselect call failed"},
    {4, true, "Bind failed"},
    {5, true, "Listen failed"},
    {6, true, "Cannot create socket"},
    {7, true, "Accept failed"},
    {8, true, "Error occurred during retrieval"},
    {9, false, "String too long"},
    {10, true, "Error occured during sending"},
    {11, false, "No free port for error stream"},
    {12, true, "Unable to retreive peer address"},
    {13, true, "Unable to connect to remote host"},
    {14, true, "Setting socket options failed"},
    {15, false, "Kill signal from yonder"},
    {16, false, "Remote host closed connection"},
    {17, true, "Unable to retreive local host name"},
    {18, false, "Login refused by remote host"},
    {19, true, "Unable to get socket options"},
    {20, false, "Permission denied"},
    {21, true, "Wait for Winsock call completion aborted"},
    {22, false, "Call to allocate memory failed"},
    {23, false, "Invalid command from remote host"},
};

struct ws_error {
  int code;
  const char* message;
};

constexpr ws_error wsErrs[] = {
    {10092, "This version of Windows Sockets is not supported"},
    {10091, "Windows Sockets is not present or is not responding"},
};

void close_channel(SockChannel& channel) {
  if (channel.sock != host::INVALID_SOCKET)
    host::closesocket(channel.sock);
  channel.sock = host::INVALID_SOCKET;
}

}  // namespace

void net_print(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const std::string text = vformat_message(format, args);
  va_end(args);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void start_winsock() {
  if (!WSAnotStarted)
    return;
  host::WSAStartup(settings_path);
  host::set_dispatcher(NETWNDPROC);
  net_cleanup = [] {
    close_all_sockets();
    host::WSACleanup();
  };
  WSAnotStarted = 0;
  do_quote();
}

void NETWNDPROC(const host::Message& m) {
  const auto sock = static_cast<host::SOCKET>(m.wParam);
  if (m.message == WM_STDSOCK && (sock == StdSock.sock || sock == ListenSock))
    DoStdInOut(sock, m.lParam);
  else if (m.message == WM_ERRSOCK && sock == ErrSock.sock)
    DoErrInOut(sock, m.lParam);
  else if (m.message == WM_UDPSOCK && sock == UdpSock.sock)
    DoUdpInOut(sock, m.lParam);
}

int DoStdInOut(host::SOCKET, std::intptr_t event_and_error) {
  if (const int error = host::WSAGETSELECTERROR(event_and_error)) {
    host::WSASetLastError(error);
    ReportError(ne_aborted);
  }
  switch (host::WSAGETSELECTEVENT(event_and_error)) {
    case host::FD_ACCEPT:
    case host::FD_CONNECT: StdSock.ready = 1; break;
    case host::FD_READ: StdSock.can_read = 1; break;
    case host::FD_WRITE: StdSock.can_write = 1; break;
    case host::FD_CLOSE:
      Connected = 0;
      close_told = 1;
      net_print("Closing all sockets\n");
      StdSock.can_read = 1;
      break;
    default: break;
  }
  return 0;
}

void wait_for(const int& flag) {
  host::Message m;
  while (!flag) {
    if (!host::GetMessage(m))
      FakeExit(ex_usage);
    host::DispatchMessage(m);
  }
}

void end_of_stream(const SockChannel& channel) {
  // The end can be met by a receive before its notification was taken: the
  // notification, and its line, still come first.
  if (&channel == &StdSock && channel.sock != host::INVALID_SOCKET)
    wait_for(close_told);
  ReportError(ne_closed);
}

const char* ReadStr(SockChannel& c) {
  for (;;) {
    if (c.field_len > 128)
      ReportError(ne_too_long);
    if (c.rcv_pos >= c.rcv_count) {
      c.rcv_pos = c.rcv_count = 0;
      long got;
      for (;;) {
        wait_for(c.can_read);
        got = host::ws_recv(c.sock, c.rcv_buf, sizeof c.rcv_buf);
        if (got != host::SOCKET_ERROR || host::WSAGetLastError() != host::WSAEWOULDBLOCK)
          break;
        c.can_read = 0;
      }
      if (got == host::SOCKET_ERROR)
        ReportError(ne_recv);
      if (got == 0)
        end_of_stream(c);
      c.rcv_count = static_cast<int>(got);
    }
    const char byte = c.rcv_buf[c.rcv_pos++];
    c.field[c.field_len++] = byte;
    if (byte == '\0')
      break;
  }
  c.field_len = 0;
  return c.field;
}

void ReportError(int code) {
  const fin_error* found = nullptr;
  for (const fin_error& e : finErrs)
    if (e.code == code)
      found = &e;
  if (!found) {
    std::printf("Unknown error,\nWindows Sockets error %d\n", host::WSAGetLastError());
  } else if (!found->with_socket_error) {
    std::printf("%s.\n", found->message);
  } else {
    int error = host::WSAGetLastError();
    if (error == 0)
      error = host::WSABASEERR;
    const char* text = error < host::WSABASEERR ? nullptr : host::wsa_error_text(error);
    if (text)
      std::printf("%s,\n%s\n", found->message, text);
    else
      std::printf("%s,\n[%i] Invalid WINSOCK error code!\n", found->message, error);
  }
  std::fflush(stdout);
  FakeExit(code);
}

void ReportWSError(int code) {
  for (const ws_error& e : wsErrs)
    if (e.code == code) {
      std::printf("%s\n", e.message);
      return;
    }
  std::printf("Windows Sockets reports error %d", code);
}

void close_all_sockets() {
  close_told = 0;
  close_channel(StdSock);
  close_channel(ErrSock);
  close_channel(UdpSock);
  if (ListenSock != host::INVALID_SOCKET)
    host::closesocket(ListenSock);
  ListenSock = host::INVALID_SOCKET;
}

void netlayer_reset_for_tests() {
  StdSock = SockChannel{};
  ErrSock = SockChannel{};
  UdpSock = SockChannel{};
  ListenSock = host::INVALID_SOCKET;
  Connected = 0;
  Status = "";
  close_told = 0;
  host::winsock_reset_for_tests();
}

namespace {

constexpr int lowest_port = 512;  // never tried: below the range
constexpr int highest_port = 1023;

// The reserved port below port, going round from 513 to 1023.
int port_below(int port) { return port - 1 == lowest_port ? highest_port : port - 1; }

}  // namespace

void bind_reserved(host::SOCKET s, int& next_port) {
  if (next_port < 0) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    next_port = lowest_port + 1 + std::rand() % (highest_port - lowest_port);
  }
  // A start near the bottom of the range must not make a run fail while
  // the ports above it are free: the search goes round once.
  for (int tried = 0; host::ws_bind(s, next_port) == host::SOCKET_ERROR; ++tried) {
    if (host::WSAGetLastError() != host::WSAEADDRINUSE)
      ReportError(ne_bind);
    if (tried + 1 == highest_port - lowest_port)
      ReportError(ne_no_port);
    next_port = port_below(next_port);
  }
  next_port = port_below(next_port);
}

}  // namespace kipo
