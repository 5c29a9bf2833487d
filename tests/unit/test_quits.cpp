// Quits and the sections that a quit must not cut short: the message drain
// keeps a quit for the end of a deferred section and takes it at once in an
// undone one, a second signal ends the program at once only outside a
// section, the quit signals restart slow calls only inside one, and the
// wrappers take a quit where a signal interrupted a call, while a write cut
// short by a signal is no full medium.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive_support.h"
#include "devices/devices.h"
#include "host/msgqueue.h"
#include "windows/kipo.h"
#include "windows/waits.h"

using namespace kipo;
using namespace kipo::testing_support;

namespace {

class Quits : public ::testing::Test {
 protected:
  void SetUp() override { reset_archive_state(); }
  void TearDown() override { reset_archive_state(); }
};

void say(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

bool restarts(int sig) {
  struct sigaction action {};
  sigaction(sig, nullptr, &action);
  return (action.sa_flags & SA_RESTART) != 0;
}

// A driver whose calls are scripted by the test.
struct script {
  int calls = 0;
  std::string written;
};
script* current = nullptr;

// The first write takes half the block, as a write to a full pipe does
// when a quit signal arrives; later writes take all.
long write_cut_by_a_signal(int, const char* buffer, long count) {
  if (current->calls++ == 0) {
    std::raise(SIGINT);
    count /= 2;
  }
  current->written.append(buffer, static_cast<std::size_t>(count));
  return count;
}

// Takes half the block every time, with no signal: a full medium.
long write_short(int, const char* buffer, long count) {
  ++current->calls;
  current->written.append(buffer, static_cast<std::size_t>(count / 2));
  return count / 2;
}

// The first read is interrupted by a signal (a quit when raise_quit),
// the second delivers.
bool raise_quit = false;
long read_interrupted(int, char* buffer, long count) {
  if (current->calls++ == 0) {
    if (raise_quit) std::raise(SIGTERM);
    errno = EINTR;
    return -1;
  }
  std::memset(buffer, 'r', static_cast<std::size_t>(count));
  return count;
}

int open_interrupted(const char*, int, int) {
  std::raise(SIGINT);
  errno = EINTR;
  return -1;
}

}  // namespace

TEST_F(Quits, ADeferredSectionKeepsAQuitForItsEnd) {
  EXPECT_EXIT(
      {
        begin_quit_section(quit_section::deferred);
        host::PostQuitMessage(0);
        drain_messages(ex_quit_drain);
        say("went on\n");
        end_quit_section();
        say("not reached\n");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(ex_quit_drain), "^went on\n$");
}

TEST_F(Quits, AnUndoneSectionTakesAQuitAtOnce) {
  EXPECT_EXIT(
      {
        begin_quit_section(quit_section::undone);
        host::PostQuitMessage(0);
        drain_messages(ex_quit_drain);
        say("not reached\n");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(ex_quit_drain), "^$");
}

TEST_F(Quits, ASectionWithoutAQuitEndsQuietly) {
  begin_quit_section(quit_section::deferred);
  drain_messages(ex_quit_drain);
  end_quit_section();
  begin_quit_section(quit_section::undone);
  end_quit_section();
  SUCCEED();
}

TEST_F(Quits, ASignalThatCameInsideASectionEndsItsEnd) {
  EXPECT_EXIT(
      {
        host::install_quit_signals();
        begin_quit_section(quit_section::undone);
        std::raise(SIGTERM);  // not drained inside the section
        say("went on\n");
        end_quit_section();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(ex_quit_drain), "^went on\n$");
}

TEST_F(Quits, ASecondSignalEndsTheProgramAtOnceOnlyOutsideASection) {
  EXPECT_EXIT(
      {
        host::install_quit_signals();
        std::raise(SIGINT);
        say("first\n");
        std::raise(SIGINT);
        say("not reached\n");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(255), "^first\n$");
  EXPECT_EXIT(
      {
        host::install_quit_signals();
        begin_quit_section(quit_section::deferred);
        for (int i = 0; i < 3; ++i) {
          std::raise(i % 2 ? SIGTERM : SIGINT);
          drain_messages(ex_quit_drain);
        }
        say("all three\n");
        end_quit_section();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(ex_quit_drain), "^all three\n$");
}

TEST_F(Quits, QuitSignalsRestartSlowCallsOnlyInsideASection) {
  EXPECT_EXIT(
      {
        host::install_quit_signals();
        const bool outside = restarts(SIGINT) || restarts(SIGTERM);
        begin_quit_section(quit_section::deferred);
        const bool inside = restarts(SIGINT) && restarts(SIGTERM);
        end_quit_section();
        const bool after = restarts(SIGINT) || restarts(SIGTERM);
        std::_Exit(!outside && inside && !after ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
  const unsigned long before = host::quit_signal_count();
  EXPECT_EXIT(
      {
        host::install_quit_signals();
        std::raise(SIGTERM);
        std::_Exit(host::quit_signal_count() == before + 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST_F(Quits, AWriteCutShortByASignalGoesOnInsideADeferredSection) {
  EXPECT_EXIT(
      {
        host::install_quit_signals();
        script s;
        current = &s;
        device_table.writeptr = write_cut_by_a_signal;
        begin_quit_section(quit_section::deferred);
        const long wrote = rmtwrite(5, "0123456789", 10);
        if (wrote != 10 || s.written != "0123456789") std::_Exit(1);
        say("whole\n");
        end_quit_section();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(ex_quit_drain), "^whole\n$");
  // Outside a section the quit ends the program once the drain sees it.
  EXPECT_EXIT(
      {
        host::install_quit_signals();
        script s;
        current = &s;
        device_table.writeptr = write_cut_by_a_signal;
        rmtwrite(5, "0123456789", 10);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(ex_quit_drain), "^$");
}

TEST_F(Quits, AShortWriteWithoutASignalStaysAFullMedium) {
  script s;
  current = &s;
  device_table.writeptr = write_short;
  EXPECT_EQ(rmtwrite(5, "0123456789", 10), 5);
  EXPECT_EQ(s.calls, 1);
  set_dos_devices();
}

TEST_F(Quits, AReadOrOpenThatASignalInterruptsTakesTheQuit) {
  // An interruption without a quit reads again.
  script s;
  current = &s;
  raise_quit = false;
  device_table.readptr = read_interrupted;
  char buffer[4];
  EXPECT_EQ(rmtread(5, buffer, 4), 4);
  EXPECT_EQ(s.calls, 2);
  set_dos_devices();
  EXPECT_EXIT(
      {
        host::install_quit_signals();
        script t;
        current = &t;
        raise_quit = true;
        device_table.readptr = read_interrupted;
        char b[4];
        rmtread(5, b, 4);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(ex_quit_drain), "^$");
  EXPECT_EXIT(
      {
        host::install_quit_signals();
        device_table.openptr = open_interrupted;
        // The table is loaded by name_magic for device names only.
        rmtopen("plain.tar", o_rdonly | o_binary, archive_permission);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(ex_quit_drain), "^$");
}

TEST_F(Quits, AWaitForTheUserTakesAQuitThatCameBefore) {
  EXPECT_EXIT(
      {
        host::install_quit_signals();
        std::raise(SIGINT);
        char c;
        wait_read(0, &c, 1);  // would wait for the terminal
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(ex_quit_drain), "^$");
}
