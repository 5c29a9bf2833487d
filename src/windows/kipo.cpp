// The program shell. Between the host and the core entry main: the settings
// file and its five values, the command line built from the program's words
// or typed at a prompt, the exit routine and its handler, and the running of
// commands for the volume script and the daemon restart.
#include "windows/kipo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/port.h"
#include "core/tar.h"
#include "devices/devices.h"
#include "dos/dosargs.h"
#include "host/msgqueue.h"
#include "host/process.h"
#include "host/profile.h"

namespace kipo {

int NetSndSize = 0;
int DisableNagle = 1;
std::string Servers;
std::string People;
std::string DefDevice = "tar.out";
std::string settings_path;

int ExitStatus = 0;
int WSAnotStarted = 1;
int f_keep_window = 0;

// Set by the network layer when it starts: closes its sockets at exit.
void (*net_cleanup)() = nullptr;

namespace {

constexpr const char* settings_name = "KIPO.INI";
constexpr const char* prompt = "Give ORV TAR arguments: ";

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// dir and name joined by "/". (Written out: GCC 12 misreads the operator+
// chain at -O2 and warns.)
std::string join(std::string dir, const char* name) {
  dir += '/';
  dir += name;
  return dir;
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/')
    return path;
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd))
    return path;
  return join(cwd, path.c_str());
}

// The typed command line, kept for the whole run: the words point into it.
std::string typed_line;

// Reads the words typed at the prompt; the end of input ends the run.
void prompt_for_words(arg_vector& words) {
  std::fputs(prompt, stdout);
  std::fflush(stdout);
  // One byte at a time, past the stream's buffer: whatever follows the
  // line on standard input may be the archive itself ("tf -"), and must
  // still be there when the archive is read.
  std::string line;
  char c = 0;
  ssize_t got;
  while ((got = wait_read(STDIN_FILENO, &c, 1)) == 1 && c != '\n')
    line.push_back(c);
  if (got != 1 && line.empty())
    FakeExit(ex_success);
  typed_line = szAppName;
  typed_line += ' ';
  typed_line += line;
  parse_option(typed_line.data(), words);
}

}  // namespace

std::string find_settings_file() {
  const std::string exe = host::module_file_name();
  const auto slash = exe.rfind('/');
  if (slash != std::string::npos) {
    const std::string beside = join(exe.substr(0, slash), settings_name);
    if (is_file(beside))
      return beside;
  }
  if (is_file(settings_name))
    return absolute(settings_name);
  if (const char* path = std::getenv("PATH")) {
    const std::string_view dirs = path;
    std::size_t from = 0;
    for (;;) {
      const auto colon = dirs.find(':', from);
      const auto dir = dirs.substr(from, colon == std::string_view::npos ? dirs.npos
                                                                         : colon - from);
      const std::string candidate = join(dir.empty() ? std::string(".") : std::string(dir),
                                         settings_name);
      if (is_file(candidate))
        return absolute(candidate);
      if (colon == std::string_view::npos)
        break;
      from = colon + 1;
    }
  }
  return {};
}

int GetPrivProfInt(const char* key, int def, const std::string& path) {
  if (path.empty())
    return def;
  return host::profile_int(path, settings_section, key, def);
}

std::string GetPrivProfStr(const char* key, const char* def, const std::string& path) {
  if (path.empty())
    return def;
  auto value = host::profile_string(path, settings_section, key);
  if (!value)
    return def;
  // The profile reader's buffer holds 1023 characters.
  if (value->size() > 1023)
    value->resize(1023);
  return *value;
}

void read_settings() {
  settings_path = find_settings_file();
  NetSndSize = GetPrivProfInt("SendSize", 0, settings_path);
  DisableNagle = GetPrivProfInt("DisableNagle", 1, settings_path);
  Servers = GetPrivProfStr("Servers", "", settings_path);
  People = GetPrivProfStr("People", "", settings_path);
  DefDevice = GetPrivProfStr("DefaultDevice", "tar.out", settings_path);
}

int WinMain(int argc, char** argv) {
  install_new_handler();
  read_settings();
  std::atexit(ExitCleanUp);
  host::install_quit_signals();

  arg_vector words{nullptr};
  if (argc > 1) {
    // Each word of the host's argument vector is already split; it is
    // expanded exactly as a word split from a typed line would be.
    words.insert(words.end() - 1, keep_word(szAppName));
    for (int i = 1; i < argc; ++i)
      check_file_option(keep_word(argv[i]), words);
  } else {
    prompt_for_words(words);
  }
  main(static_cast<int>(words.size() - 1), words.data());
}

void FakeExit(int status) {
  ExitStatus = status;
  // The host keeps 8 bits of an exit status: a count of 256 failed files
  // must not come out as success.
  std::exit(status < 0 || status > 255 ? 255 : status);
}

void ExitCleanUp() {
  host::PostQuitMessage(0);
  host::Message m;
  while (host::GetMessage(m, 0))
    host::DispatchMessage(m);
  Servers.clear();
  People.clear();
  DefDevice.clear();
  if (!WSAnotStarted && net_cleanup)
    net_cleanup();
  // The console is the process's own terminal: there is no window to keep
  // open after a failure or under --keep-window.
  std::fflush(stdout);
  std::fflush(stderr);
}

const char* GetDefArFile() { return DefDevice.c_str(); }

long wait_read(int fd, char* buffer, long count) {
  for (;;) {
    drain_messages();
    const ssize_t got = ::read(fd, buffer, static_cast<std::size_t>(count));
    if (got >= 0 || errno != EINTR)
      return static_cast<long>(got);
  }
}

int wait_getc(std::FILE* stream) {
  for (;;) {
    drain_messages();
    const int c = std::getc(stream);
    if (c != EOF || !std::ferror(stream) || errno != EINTR)
      return c;
    std::clearerr(stream);
  }
}

int system(const char* command) {
  const bool alone = std::strcmp(command, "-") == 0;
  const pid_t pid = host::start_command(alone ? std::string() : std::string(command), false);
  if (pid < 0)
    return 0;
  while (!host::command_finished(pid)) {
    host::Message m;
    while (host::PeekMessage(m)) {
      if (m.message == host::WM_QUIT)
        FakeExit(ex_quit_wait);
      host::DispatchMessage(m);
    }
    ::usleep(20000);
  }
  return 0;
}

int spawnl() { return system("-"); }

int execl(const std::string& command_line) {
  const pid_t pid = host::start_command(command_line, true);
  // The detached program's first process ends at once; a quit signal does
  // not restart the wait for it, and it must not be left a zombie.
  if (pid > 0)
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  return 0;
}

void kipo_reset_for_tests() {
  NetSndSize = 0;
  DisableNagle = 1;
  Servers.clear();
  People.clear();
  DefDevice = "tar.out";
  settings_path.clear();
  ExitStatus = 0;
  WSAnotStarted = 1;
  f_keep_window = 0;
}

}  // namespace kipo
