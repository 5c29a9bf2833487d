// The settings values of "KIPO.INI" and the one exit routine FakeExit with
// its exit handler. Near the bottom of the program: every module may end the
// run, and these use nothing but the host's stand-ins.
#pragma once

#include <string>

namespace kipo {

inline constexpr const char* szAppName = "KIPO";  // first word of the command line
inline constexpr const char* settings_section = "ORV TAR";

// Settings values read from "KIPO.INI" before main runs.
extern int NetSndSize;         // "SendSize": largest piece of one socket send, 0 = ask
extern int DisableNagle;       // "DisableNagle": TCP no-delay value, 1 by default
extern std::string Servers;    // "Servers": peers admitted by the daemon
extern std::string People;     // "People": remote users admitted by the daemon
extern std::string DefDevice;  // "DefaultDevice": archive when none is named, "tar.out"
extern std::string settings_path;  // the settings file found, empty when none

extern int ExitStatus;         // the status last given to FakeExit
extern int WSAnotStarted;      // 1 until the socket layer has been started
extern int f_keep_window;      // --keep-window

// Set by the network layer when it starts: closes its sockets at exit.
extern void (*net_cleanup)();

// Reads the settings file and fills the five settings values.
void read_settings();
// The integer and text of a key of the "ORV TAR" section of path, or the default.
int GetPrivProfInt(const char* key, int def, const std::string& path);
std::string GetPrivProfStr(const char* key, const char* def, const std::string& path);
// Where "KIPO.INI" is: next to the executable, the current directory, PATH.
std::string find_settings_file();

// Records the status and ends the program with it; exit handlers run. A
// status above 255 (or below 0) leaves the process with 255.
[[noreturn]] void FakeExit(int status);
// The exit handler registered before main: drains messages, frees the
// settings, closes the sockets.
void ExitCleanUp();
// The default archive device of the settings file.
const char* GetDefArFile();

// Resets the settings and exit state (unit tests).
void kipo_reset_for_tests();

}  // namespace kipo
