// The settings and the exit routine, which every other module relies on
// from the first step: the settings file and its five values, and FakeExit
// with its exit handler. They use nothing of the program but the host's
// stand-ins, so that any module may end the run.
#include "windows/kipo.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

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

void (*net_cleanup)() = nullptr;

namespace {

constexpr const char* settings_name = "KIPO.INI";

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
  // The stand-ins of the tape drive and the floppy drives read their own
  // sections of the same file.
  host::set_settings_file(settings_path);
  NetSndSize = GetPrivProfInt("SendSize", 0, settings_path);
  DisableNagle = GetPrivProfInt("DisableNagle", 1, settings_path);
  Servers = GetPrivProfStr("Servers", "", settings_path);
  People = GetPrivProfStr("People", "", settings_path);
  DefDevice = GetPrivProfStr("DefaultDevice", "tar.out", settings_path);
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

void kipo_reset_for_tests() {
  NetSndSize = 0;
  DisableNagle = 1;
  Servers.clear();
  People.clear();
  DefDevice = "tar.out";
  settings_path.clear();
  host::set_settings_file({});
  ExitStatus = 0;
  WSAnotStarted = 1;
  f_keep_window = 0;
}

}  // namespace kipo
