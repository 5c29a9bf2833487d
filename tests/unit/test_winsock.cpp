// The socket layer over loopback sockets: the error codes and texts, the
// notifications of connect, accept, read, write and close as messages of
// the queue (taken only while messages are taken), a refused connection
// told by its connect notification, the service lookups with the settings'
// override, and host resolution.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "archive_support.h"
#include "host/msgqueue.h"
#include "host/winsock.h"
#include "windows/reset.h"

using namespace kipo;
using namespace kipo::host;
using kipo::testing_support::TempDir;

namespace {

// Marks the socket layer's messages in the shared queue, so the tests can tell them from other
// messages there.
constexpr unsigned notified = WM_USER + 7;

// Every test here starts from reset program state with the socket layer started. The cleanup runs
// before the second reset, so the layer shuts down while the state it was using is still there.
class Winsock : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_program_for_tests();
    WSAStartup("");
  }
  void TearDown() override {
    WSACleanup();
    reset_program_for_tests();
  }
};

// One notification unpacked from its message: the socket travels in wParam, the event code and the
// error in the two halves of lParam.
struct event {
  SOCKET sock;
  long what;
  int error;
};

// The notifications that looking at the queue turns up, for a while.
std::vector<event> take_events(int rounds = 10) {
  std::vector<event> seen;
  // Each round drains the queue and then sleeps 10 ms, so the default lasts about 100 ms and
  // take_events(3) about 30 ms. It never stops early, which lets a test also check that something
  // did not arrive.
  for (int i = 0; i < rounds; ++i) {
    Message m;
    // Messages with another number are taken off the queue and dropped.
    while (PeekMessage(m))
      if (m.message == notified)
        seen.push_back({static_cast<SOCKET>(m.wParam), WSAGETSELECTEVENT(m.lParam),
                        WSAGETSELECTERROR(m.lParam)});
    ::usleep(10000);
  }
  return seen;
}

// The match is exact, error included. With the default of 0, a connect notification that carries a
// refusal does not count as a connect.
bool has(const std::vector<event>& seen, SOCKET s, long what, int error = 0) {
  for (const event& e : seen)
    if (e.sock == s && e.what == what && e.error == error)
      return true;
  return false;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// A listening socket of the layer on a free loopback port; its port.
int listen_anywhere(SOCKET& listener) {
  // The caller gets the open socket through the reference. The checks are EXPECT because gtest's
  // ASSERT macros can't be used in a function that returns a value.
  listener = ws_socket(SOCK_STREAM);
  EXPECT_NE(listener, INVALID_SOCKET);
  // Port 0 lets the system pick a free port, which getsockname then reads back.
  EXPECT_EQ(ws_bind(listener, 0), 0);
  EXPECT_EQ(ws_listen(listener, 1), 0);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
  return ntohs(bound.sin_port);
}

}  // namespace

TEST(WinsockErrors, ErrnoValuesBecomeTheirCodesAndTexts) {
  struct Case {
    int error;
    int code;
    const char* text;
  };
  // EPIPE and ECONNRESET share code 10054, so the mapping can't be reversed.
  const std::vector<Case> cases = {
      {ECONNREFUSED, 10061, "[10061] Connection refused"},
      {ETIMEDOUT, 10060, "[10060] Connection timed out"},
      {EADDRINUSE, 10048, "[10048] Address already in use"},
      {EAGAIN, 10035, "[10035] Operation would block"},
      {ECONNRESET, 10054, "[10054] Connection reset by peer"},
      {EPIPE, 10054, "[10054] Connection reset by peer"},
      {EHOSTUNREACH, 10065, "[10065] No Route to Host"},
      {ENETUNREACH, 10051, "[10051] Network is unreachable"},
      {EACCES, 10013, "[10013] Permission denied"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wsa_code_of_errno(c.error), c.code) << c.text;
    EXPECT_STREQ(wsa_error_text(c.code), c.text);
  }
  // 10000 has the text for no error, while a code without a text gives a null pointer, which
  // callers must check before printing.
  EXPECT_STREQ(wsa_error_text(10000), "[0] No Error");
  EXPECT_STREQ(wsa_error_text(11001), "[11001] Host not found");
  EXPECT_EQ(wsa_error_text(10001), nullptr);
  EXPECT_EQ(wsa_error_text(61), nullptr);
}

TEST(WinsockErrors, SelectReplyCarriesEventLowAndErrorHigh) {
  const auto reply = WSAMAKESELECTREPLY(FD_CONNECT, WSAECONNREFUSED);
  EXPECT_EQ(WSAGETSELECTEVENT(reply), FD_CONNECT);
  EXPECT_EQ(WSAGETSELECTERROR(reply), WSAECONNREFUSED);
}

TEST_F(Winsock, ConnectAcceptReadWriteAndCloseAreNotified) {
  SOCKET listener;
  const int port = listen_anywhere(listener);
  ASSERT_EQ(WSAAsyncSelect(listener, notified, FD_ACCEPT), 0);
  const SOCKET client = ws_socket(SOCK_STREAM);
  ASSERT_EQ(WSAAsyncSelect(client, notified, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE), 0);
  const int r = ws_connect(client, loopback(port));
  // The connect doesn't wait: it either finishes at once or reports that it is still under way.
  ASSERT_TRUE(r == 0 || WSAGetLastError() == WSAEWOULDBLOCK);

  auto seen = take_events();
  EXPECT_TRUE(has(seen, listener, FD_ACCEPT));
  // A connect notification is required only when the connect was left pending.
  if (r != 0) {
    EXPECT_TRUE(has(seen, client, FD_CONNECT));
  }
  EXPECT_TRUE(has(seen, client, FD_WRITE));
  sockaddr_in peer{};
  const SOCKET served = ws_accept(listener, &peer);
  ASSERT_NE(served, INVALID_SOCKET);
  EXPECT_EQ(ws_dotted(peer), "127.0.0.1");
  ASSERT_EQ(WSAAsyncSelect(served, notified, FD_READ | FD_WRITE | FD_CLOSE), 0);

  // A read is told once until the next receive arms it again.
  ASSERT_EQ(ws_send(client, "abc", 3), 3);
  seen = take_events();
  EXPECT_TRUE(has(seen, served, FD_READ));
  // The three bytes are still unread, yet no second notification may come.
  EXPECT_FALSE(has(take_events(3), served, FD_READ));
  char got[8] = {};
  // Takes "ab" and leaves "c". This receive arms the notification again, so the leftover byte is
  // told although nothing new was sent.
  EXPECT_EQ(ws_recv(served, got, 2), 2);
  EXPECT_TRUE(has(take_events(), served, FD_READ));
  EXPECT_EQ(ws_recv(served, got, 8), 1);
  EXPECT_EQ(got[0], 'c');
  // With the peer still open, an empty socket is an error, which keeps it distinct from the 0
  // returned after the close below.
  EXPECT_EQ(ws_recv(served, got, 8), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

  // The peer's end is told as a close, once.
  closesocket(client);
  seen = take_events();
  EXPECT_TRUE(has(seen, served, FD_CLOSE));
  EXPECT_FALSE(has(take_events(3), served, FD_CLOSE));
  EXPECT_EQ(ws_recv(served, got, 8), 0);
}

TEST_F(Winsock, NotificationsWaitUntilMessagesAreTaken) {
  SOCKET listener;
  const int port = listen_anywhere(listener);
  ASSERT_EQ(WSAAsyncSelect(listener, notified, FD_ACCEPT), 0);
  const SOCKET client = ws_socket(SOCK_STREAM);
  ws_connect(client, loopback(port));
  ::usleep(100000);
  // Nothing reaches the queue on its own: only a look at it polls.
  clear_messages();
  Message m;
  bool accepted = false;
  // The queue was emptied after the connection had 100 ms to arrive, so an accept found here was
  // put there by the look itself.
  while (PeekMessage(m))
    accepted = accepted || (m.message == notified && WSAGETSELECTEVENT(m.lParam) == FD_ACCEPT);
  EXPECT_TRUE(accepted);
}

TEST_F(Winsock, ARefusedConnectionIsToldByItsConnectNotification) {
  SOCKET listener;
  const int port = listen_anywhere(listener);
  closesocket(listener);  // nobody listens on the port now
  const SOCKET client = ws_socket(SOCK_STREAM);
  ASSERT_EQ(WSAAsyncSelect(client, notified, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE), 0);
  const int r = ws_connect(client, loopback(port));
  // A refusal returned directly by the connect leaves no pending result for a notification to
  // tell.
  if (r == SOCKET_ERROR && WSAGetLastError() == WSAECONNREFUSED)
    GTEST_SKIP() << "the refusal came at once";
  ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_TRUE(has(take_events(), client, FD_CONNECT, WSAECONNREFUSED));
}

TEST_F(Winsock, DatagramsAreNotifiedAndAnswered) {
  const SOCKET service = ws_socket(SOCK_DGRAM);
  ASSERT_EQ(ws_bind(service, 0), 0);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(service, reinterpret_cast<sockaddr*>(&bound), &length);
  ASSERT_EQ(WSAAsyncSelect(service, notified, FD_READ | FD_WRITE), 0);
  // The asker is never bound by hand; sending gives it a port, and the service learns that address
  // through "from".
  const SOCKET asker = ws_socket(SOCK_DGRAM);
  ASSERT_EQ(ws_sendto(asker, "who", 3, loopback(ntohs(bound.sin_port))), 3);
  EXPECT_TRUE(has(take_events(), service, FD_READ));
  char got[16] = {};
  sockaddr_in from{};
  EXPECT_EQ(ws_recvfrom(service, got, sizeof got, &from), 3);
  // The buffer was zeroed and is longer than the datagram, so the text is terminated.
  EXPECT_EQ(std::string(got), "who");
  EXPECT_EQ(ws_sendto(service, "me", 2, from), 2);
  EXPECT_EQ(ws_recvfrom(asker, got, sizeof got, &from), 2);
}

TEST_F(Winsock, BindingAPortInUseSaysAddressInUse) {
  SOCKET listener;
  const int port = listen_anywhere(listener);
  const SOCKET other = ws_socket(SOCK_STREAM);
  // The listener is still open and holds the port.
  EXPECT_EQ(ws_bind(other, port), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
}

TEST_F(Winsock, ServicePortsComeFromTheSettingsThenTheDatabase) {
  EXPECT_EQ(ws_service_port("shell", "tcp"), 514);
  EXPECT_EQ(ws_service_port("exec", "tcp"), 512);
  EXPECT_EQ(ws_service_port("no-such-service", "tcp"), -1);
  TempDir dir;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // WSAStartup reads it. The shell entry outside [Services] must be ignored, and the QUOTE/UDP
  // line must match despite its capitals and spaces.
  std::ofstream(dir.file("KIPO.INI")) << "[ORV TAR]\nshell/tcp=1\n[Services]\nshell/tcp=7514\n"
                                      << "QUOTE/UDP = 7017\n";
  WSAStartup(dir.file("KIPO.INI"));
  EXPECT_EQ(ws_service_port("shell", "tcp"), 7514);
  EXPECT_EQ(ws_service_port("quote", "udp"), 7017);
  // A service the settings don't mention keeps its earlier port.
  EXPECT_EQ(ws_service_port("exec", "tcp"), 512);
}

TEST_F(Winsock, HostsResolveAsDottedAddressesOrNames) {
  sockaddr_in a{};
  ASSERT_EQ(ws_resolve("127.0.0.1", &a), 0);
  EXPECT_EQ(ws_dotted(a), "127.0.0.1");
  ASSERT_EQ(ws_resolve("localhost", &a), 0);
  EXPECT_EQ(ws_dotted(a), "127.0.0.1");
  // The .invalid domain is reserved and never resolves. Which lookup error comes back depends on
  // the resolver and network, so a range is accepted.
  EXPECT_EQ(ws_resolve("no-such-host.invalid", &a), SOCKET_ERROR);
  EXPECT_GE(WSAGetLastError(), WSAHOST_NOT_FOUND);
  EXPECT_LE(WSAGetLastError(), WSANO_DATA);
}
