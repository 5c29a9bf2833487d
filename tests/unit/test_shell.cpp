// The program shell: the profile reader, the settings values, the message
// queue and the running of commands.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/port.h"
#include "host/msgqueue.h"
#include "host/profile.h"
#include "windows/kipo.h"
#include "windows/reset.h"
#include "windows/waits.h"

using namespace kipo;
namespace fs = std::filesystem;

namespace {

// Runs settings lookups, the message queue and command execution against real files, signals and
// child processes. Each test that needs files makes its own directory, which goes away with
// everything in it when the object leaves scope. The message queue outlives a single test, so
// tests that use it clear it first. Calls that end the program run inside EXPECT_EXIT, which
// checks the exit status of a child.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kipo-shell-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name, const std::string& text) const {
    const std::string p = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(p) << text;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

TEST(Profile, SectionsAndKeysIgnoreCaseAndTheFirstMatchWins) {
  TempDir dir;
  const std::string ini = dir.file("k.ini",
                                   "[other]\nDefaultDevice=wrong\n"
                                   "[orv tar]\r\n"
                                   "  defaultdevice = first.tar \r\n"
                                   "DefaultDevice=second.tar\n"
                                   "SendSize=4096x\n"
                                   "Quoted=\" spaced \"\n"
                                   "[ORV TAR]\nPeople=later section\n");
  // The value comes from neither [other] nor the later duplicate key, and it has lost its spaces
  // and carriage return.
  EXPECT_EQ(host::profile_string(ini, "ORV TAR", "DEFAULTDEVICE"), "first.tar");
  EXPECT_EQ(host::profile_string(ini, "ORV TAR", "Quoted"), " spaced ");
  // People stands only in the second section of that name, so the search must go on past the
  // first.
  EXPECT_EQ(host::profile_string(ini, "ORV TAR", "People"), "later section");
  EXPECT_EQ(host::profile_string(ini, "ORV TAR", "Servers"), std::nullopt);
  // Reading stops at the x, which gives 4096; below, first.tar has no leading number and the
  // default 7 is returned.
  EXPECT_EQ(host::profile_int(ini, "ORV TAR", "SendSize", 0), 4096);
  EXPECT_EQ(host::profile_int(ini, "ORV TAR", "DefaultDevice", 7), 7);
  EXPECT_EQ(host::profile_string(dir.path() + "/missing.ini", "ORV TAR", "People"), std::nullopt);
}

TEST(Settings, DefaultsWithoutAFileAndValuesFromOne) {
  reset_program_for_tests();
  EXPECT_EQ(GetPrivProfInt("DisableNagle", 1, ""), 1);
  EXPECT_EQ(GetPrivProfStr("DefaultDevice", "tar.out", ""), "tar.out");
  EXPECT_STREQ(GetDefArFile(), "tar.out");

  TempDir dir;
  const std::string ini = dir.file("KIPO.INI",
                                   "[ORV TAR]\nSendSize=512\nDisableNagle=0\n"
                                   "Servers=10.0.0.1\nDefaultDevice=/dev/ct\n");
  EXPECT_EQ(GetPrivProfInt("SendSize", 0, ini), 512);
  EXPECT_EQ(GetPrivProfInt("DisableNagle", 1, ini), 0);
  EXPECT_EQ(GetPrivProfStr("Servers", "", ini), "10.0.0.1");
  EXPECT_EQ(GetPrivProfStr("People", "", ini), "");
  EXPECT_EQ(GetPrivProfStr("DefaultDevice", "tar.out", ini), "/dev/ct");
  const std::string longer(2000, 'x');
  const std::string ini2 = dir.file("long.ini", "[ORV TAR]\nPeople=" + longer + "\n");
  // A value of 2000 characters comes back cut to 1023.
  EXPECT_EQ(GetPrivProfStr("People", "", ini2).size(), 1023u);
}

TEST(MessageQueue, QuitEndsGetMessageAndOtherMessagesComeInOrder) {
  host::clear_messages();
  host::PostMessage(host::WM_USER + 1, 7, 8);
  host::PostQuitMessage(3);
  host::Message m;
  ASSERT_TRUE(host::GetMessage(m));
  EXPECT_EQ(m.message, host::WM_USER + 1);
  EXPECT_EQ(m.wParam, 7u);
  // The quit makes GetMessage return false but still fills m, with the posted code 3 in wParam. It
  // is also taken off the queue, as the next check shows.
  EXPECT_FALSE(host::GetMessage(m));
  EXPECT_EQ(m.wParam, 3u);
  EXPECT_FALSE(host::PeekMessage(m));
}

TEST(MessageQueue, ASignalBecomesAQuitMessage) {
  host::clear_messages();
  host::install_quit_signals();
  std::raise(SIGTERM);
  host::Message m;
  ASSERT_TRUE(host::PeekMessage(m));
  EXPECT_EQ(m.message, host::WM_QUIT);
  // Both handlers are put back, so that a later signal ends the test program as usual.
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
}

TEST(ShellDeathTest, QuitWhileWaitingForACommandEndsWith129) {
  // The quit is posted first, so system meets it while the sleep still runs; if system returned,
  // the test would fail.
  EXPECT_EXIT(
      {
        host::clear_messages();
        host::PostQuitMessage(0);
        kipo::system("sleep 1");
      },
      ::testing::ExitedWithCode(ex_quit_wait), "");
}

TEST(Shell, SystemRunsThroughTheInterpreterAndWaits) {
  TempDir dir;
  const std::string out = dir.path() + "/out";
  host::clear_messages();
  // The result is 0 although the command exits with 3, so callers can't learn the command's status
  // from it. The file is read without a retry, which relies on system having waited.
  EXPECT_EQ(kipo::system(("echo ran > " + out + "; exit 3").c_str()), 0);
  std::ifstream in(out);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "ran");

  // COMSPEC names the interpreter.
  const std::string script = dir.file("fake-sh", "#!/bin/sh\necho \"$@\" > " + out + "\n");
  // Without the execute permission the script couldn't be started as the interpreter.
  fs::permissions(script, fs::perms::owner_all);
  ::setenv("COMSPEC", script.c_str(), 1);
  // The script writes down its arguments, which shows that the command is passed after -c.
  kipo::system("hello there");
  ::unsetenv("COMSPEC");
  std::ifstream in2(out);
  std::getline(in2, text);
  EXPECT_EQ(text, "-c hello there");
}

TEST(ShellDeathTest, FakeExitNeverTurnsAFailureIntoSuccess) {
  // The host keeps 8 bits of the status; a count of 256 errors must not
  // come out as 0.
  const std::pair<int, int> rows[] = {{0, 0}, {1, 1}, {255, 255}, {256, 255}, {512, 255},
                                      {70000, 255}, {-1, 255}};
  // Kept to 8 bits, 256 and 512 would become 0 and 70000 would become 112; each is expected as 255
  // instead.
  for (const auto& [status, seen] : rows)
    EXPECT_EXIT(FakeExit(status), ::testing::ExitedWithCode(seen), "") << status;
}

TEST(ShellDeathTest, FakeExitKeepsItsStatusThroughTheHandlers) {
  // The handler's output shows that FakeExit runs the atexit handlers, and the status 4 must
  // survive them.
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("handler ran\n", stderr); });
        FakeExit(4);
      },
      ::testing::ExitedWithCode(4), "handler ran");
}
