// The network layer without a remote host: remote archive names split into
// their parts, the access check of the daemon and the status service, the
// check of a received command, request fields read from a loopback
// connection (128 characters pass, 129 end the run), and the texts and
// statuses of the error table.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "core/port.h"
#include "host/winsock.h"
#include "windows/kipo.h"
#include "windows/netlayer.h"
#include "windows/reset.h"
#include "windows/rsh.h"
#include "windows/rshd.h"

using namespace kipo;

namespace {

// The tests set program-wide state such as StdSock, Servers, People and the names shown as other
// texts, so each starts from a reset and leaves one behind.
class Network : public ::testing::Test {
 protected:
  void SetUp() override { reset_program_for_tests(); }
  void TearDown() override {
    // Tests that never call start_winsock come through here as well.
    host::WSACleanup();
    reset_program_for_tests();
  }
};

// A connection of the layer whose far end the test writes: StdSock reads it.
host::SOCKET connect_stdsock() {
  start_winsock();
  const host::SOCKET listener = host::ws_socket(SOCK_STREAM);
  // Port 0 lets the system pick a free port, so the number has to be asked for before anything can
  // connect to it.
  host::ws_bind(listener, 0);
  host::ws_listen(listener, 1);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
  // Only the port is kept from the listener's own address; the connection itself goes to loopback.
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const host::SOCKET far = ::socket(AF_INET, SOCK_STREAM, 0);
  // The connection is queued in the listener's backlog, so connect returns before the accept below
  // and one thread can play both ends.
  EXPECT_EQ(::connect(far, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  sockaddr_in peer{};
  // The accept is tried up to 100 times. The loop runs only while StdSock.sock is invalid, so a
  // socket left there from earlier would keep this connection from being accepted.
  for (int i = 0; i < 100 && StdSock.sock == host::INVALID_SOCKET; ++i)
    StdSock.sock = host::ws_accept(listener, &peer);
  host::closesocket(listener);
  // The tests send or close on the far end only after this call, so the request for events is in
  // place before the first one arises.
  host::WSAAsyncSelect(StdSock.sock, WM_STDSOCK, host::FD_READ | host::FD_WRITE | host::FD_CLOSE);
  return far;
}

}  // namespace

// The path prefix picks the service: rsh gives "shell", rexec gives "exec". A single user serves
// as both user1 and user2. A run of colons separates like one colon, and once both users are known
// the command keeps its own colons, as in "tar cf - x:y".
TEST_F(Network, RemoteNamesSplitIntoTheirParts) {
  struct Case {
    const char* name;
    remote_name parts;
  };
  const std::vector<Case> cases = {
      {"/dev/rsh/host:user:cmd", {"shell", "host", "user", "user", "cmd"}},
      {"/dev/rsh/host:a:b:tar cf - x:y", {"shell", "host", "a", "b", "tar cf - x:y"}},
      {"/dev/rexec/h:me:secret:cat > f", {"exec", "h", "me", "secret", "cat > f"}},
      {"/dev/rsh/host:::user::b:::c:d", {"shell", "host", "user", "b", "c:d"}},
  };
  for (const Case& c : cases) {
    const remote_name got = check_ar_file(c.name);
    EXPECT_EQ(got.service, c.parts.service) << c.name;
    EXPECT_EQ(got.host, c.parts.host) << c.name;
    EXPECT_EQ(got.user1, c.parts.user1) << c.name;
    EXPECT_EQ(got.user2, c.parts.user2) << c.name;
    EXPECT_EQ(got.command, c.parts.command) << c.name;
  }
}

// A known prefix with too few parts is a usage error. In "host::cmd" the two colons separate only
// once, which leaves a host and one more part. A name without a known prefix, "/dev/rshx"
// included, ends with ex_system instead.
TEST_F(Network, RemoteNamesWithoutTheirPartsEndTheRun) {
  struct Case {
    const char* name;
    int status;
    // Used as a regular expression, hence the escaped question marks.
    const char* output;
  };
  const std::vector<Case> cases = {
      {"/dev/rsh/host::cmd", ex_usage, "Syntax error in remote command\n"},
      {"/dev/rsh/host", ex_usage, "Syntax error in remote command\n"},
      {"/dev/rsh/host:user", ex_usage, "Syntax error in remote command\n"},
      {"c:\\x:y:z", ex_system, "How did we get here\\?\n"},
      {"/dev/rshx:a:b:c", ex_system, "How did we get here\\?\n"},
  };
  // The text goes to standard output, which the death test's child sends
  // where the test looks.
  for (const Case& c : cases)
    EXPECT_EXIT(
        {
          dup2(2, 1);
          check_ar_file(c.name);
        },
        ::testing::ExitedWithCode(c.status), std::string("^") + c.output + "$")
        << c.name;
}

TEST_F(Network, TheAccessCheckNeedsEveryListThatIsGiven) {
  struct Case {
    const char* servers;
    const char* people;
    const char* address;
    const char* user;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"", "", "127.0.0.1", "root", false},
      {"10.0.0.12", "", "10.0.0.1", "root", false},
      {"10.0.0.12", "", "10.0.0.12", "anyone", true},
      {"10.0.0.1, 10.0.0.12\t127.0.0.1", "", "127.0.0.1", "", true},
      {"", "backup", "10.0.0.1", "", false},
      {"", "backup", "10.0.0.1", "backup", true},
      {"", "backup,root", "10.0.0.1", "roo", false},
      {"127.0.0.1", "backup", "127.0.0.1", "root", false},
      {"127.0.0.1", "backup", "127.0.0.2", "backup", false},
      {"127.0.0.1", "backup", "127.0.0.1", "backup", true},
      // A name beyond the kept length never passes, even as a prefix.
      {"", "abcdefghijklmnopq", "1.2.3.4", "abcdefghijklmnopq", true},
      {"", "abcdefghijklmnopq", "1.2.3.4", "abcdefghijklmnopqr", false},
  };
  for (const Case& c : cases) {
    // Both lists are set for every row, so nothing carries over from the row before.
    Servers = c.servers;
    People = c.people;
    EXPECT_EQ(caller_admitted(c.address, c.user), c.admitted)
        << c.servers << " / " << c.people << " / " << c.address << " / " << c.user;
  }
}

// The first word decides, after leading blanks, and it must end in "tar": "mytar" and "star" pass,
// "tart" and "tar.exe" do not. In "sh -c tar" the later word does not help.
TEST_F(Network, OnlyCommandsThatNameATarProgramPass) {
  struct Case {
    const char* command;
    // Zero lets the command through.
    int result;
  };
  const std::vector<Case> cases = {
      {"tar cf - /data", 0}, {"  /usr/local/bin/mytar tvf -", 0}, {"star x", 0},
      {"tar.exe cf -", 1},   {"tart cf -", 1},                    {"ls -l", 1},
      {"", 1},               {"sh -c tar", 1},                    {"tarx; tar", 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(check_cmd(c.command), c.result) << c.command;
}

// Three null-terminated fields arrive in one send of 2 + 129 + 5 = 136 bytes. Reading "tail" last
// shows that the longest field's terminator was consumed and nothing beyond it.
TEST_F(Network, RequestFieldsOfUpTo128CharactersAreRead) {
  const host::SOCKET far = connect_stdsock();
  const std::string longest(128, 'x');
  std::string sent = "0";
  sent += '\0';
  sent += longest;
  sent += '\0';
  sent += "tail";
  sent += '\0';
  ASSERT_EQ(::send(far, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
  EXPECT_STREQ(ReadStr(StdSock), "0");
  EXPECT_EQ(std::string(ReadStr(StdSock)), longest);
  EXPECT_STREQ(ReadStr(StdSock), "tail");
}

// No terminator is sent, so it is the length alone that ends the run.
TEST_F(Network, AFieldOf129CharactersEndsTheRunWithStatus9) {
  EXPECT_EXIT(
      {
        dup2(2, 1);
        const host::SOCKET far = connect_stdsock();
        const std::string field(129, 'x');
        ::send(far, field.data(), field.size(), 0);
        ReadStr(StdSock);
      },
      ::testing::ExitedWithCode(ne_too_long), "^String too long.\n$");
}

// The far end closes without sending a byte, so there is no partial field to return.
TEST_F(Network, AConnectionClosedWhileWaitingEndsTheReadWithStatus16) {
  EXPECT_EXIT(
      {
        dup2(2, 1);
        const host::SOCKET far = connect_stdsock();
        ::close(far);
        ReadStr(StdSock);
      },
      ::testing::ExitedWithCode(ne_closed),
      "^Closing all sockets\nRemote host closed connection.\n$");
}

// The exit status is the code itself. Some codes add a line for the last socket error, which must
// therefore be set before ReportError; ne_closed ignores it even when it is 10061. Numbers without
// a text, such as 61, are shown as invalid, and the unknown code 24 prints the bare number.
TEST_F(Network, TheErrorTableSaysEachCodeAndEndsWithIt) {
  struct Case {
    int code;
    int socket_error;
    const char* output;
  };
  const std::vector<Case> cases = {
      {ne_aborted, 10061, "Wait for Winsock call completion aborted,\n\\[10061\\] Connection refused\n"},
      {ne_peer, 11001, "Unable to retreive peer address,\n\\[11001\\] Host not found\n"},
      {ne_send, 0, "Error occured during sending,\n\\[0\\] No Error\n"},
      {ne_recv, 10001, "Error occurred during retrieval,\n\\[10001\\] Invalid WINSOCK error code!\n"},
      {ne_bind, 61, "Bind failed,\n\\[61\\] Invalid WINSOCK error code!\n"},
      {ne_closed, 10061, "Remote host closed connection.\n"},
      {ne_denied, 0, "Permission denied.\n"},
      {ne_bad_command, 0, "Invalid command from remote host.\n"},
      {ne_kill, 0, "Kill signal from yonder.\n"},
      {24, 10054, "Unknown error,\nWindows Sockets error 10054\n"},
  };
  for (const Case& c : cases)
    EXPECT_EXIT(
        {
          dup2(2, 1);
          host::WSASetLastError(c.socket_error);
          ReportError(c.code);
        },
        ::testing::ExitedWithCode(c.code), std::string("^") + c.output + "$")
        << c.code;
}

// All three calls return, so their texts gather in one capture. A number without a text of its
// own, here 42, is printed as it is, with no newline.
TEST_F(Network, StartUpFailuresAreReportedWithoutEndingTheRun) {
  testing::internal::CaptureStdout();
  ReportWSError(10091);
  ReportWSError(10092);
  ReportWSError(42);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Windows Sockets is not present or is not responding\n"
            "This version of Windows Sockets is not supported\n"
            "Windows Sockets reports error 42");
}

// The substitute applies to the whole name only: the same name ending in "g" is shown unchanged.
// Both quote_name and format_message honour it.
TEST_F(Network, ANameShownAsAnotherTextNeverShowsItself) {
  const char* name = "/dev/rexec/h:me:secret:cat > f";
  show_name_as(name, "/dev/rexec/h:me:********:cat > f");
  EXPECT_EQ(quote_name(name), "/dev/rexec/h:me:********:cat > f");
  EXPECT_EQ(format_message("can't open %s", name), "can't open /dev/rexec/h:me:********:cat > f");
  // Other texts, parts of the name among them, are shown as they are.
  EXPECT_EQ(quote_name("secret"), "secret");
  EXPECT_EQ(quote_name("/dev/rexec/h:me:secret:cat > g"), "/dev/rexec/h:me:secret:cat > g");
}

namespace {

int bound_port(host::SOCKET s) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length);
  return ntohs(bound.sin_port);
}

// Binding ports below 1024 usually needs privileges, and 513 and 514 must be free when the test
// starts.
TEST_F(Network, TheSearchForAReservedPortGoesRoundFromTheBottomOfTheRange) {
  start_winsock();
  // 514 and 513 are taken: a search starting at 514 goes on from 1023
  // rather than giving up with ports above it free.
  std::vector<host::SOCKET> taken;
  for (const int port : {514, 513}) {
    taken.push_back(host::ws_socket(SOCK_STREAM));
    ASSERT_EQ(host::ws_bind(taken.back(), port), 0) << port;
  }
  const host::SOCKET s = host::ws_socket(SOCK_STREAM);
  // Goes in as the first port to try and comes back as the one to try next.
  int next_port = 514;
  bind_reserved(s, next_port);
  const int port = bound_port(s);
  // Not compared with 1023 itself, since another program may hold the topmost ports.
  EXPECT_GT(port, 514);
  EXPECT_LE(port, 1023);
  // The search runs downwards: if 1023 was free, next_port is now 1022.
  EXPECT_EQ(next_port, port - 1);
  // From 513 the next port to try is 1023, never 512.
  next_port = 513;
  const host::SOCKET again = host::ws_socket(SOCK_STREAM);
  bind_reserved(again, next_port);
  // The first socket still holds its port, so this search has to pass over that one too, for
  // example taking 1022 after 1023.
  EXPECT_GT(bound_port(again), 514);
  for (const host::SOCKET t : taken) host::closesocket(t);
  host::closesocket(s);
  host::closesocket(again);
}

}  // namespace
