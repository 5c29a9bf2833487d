// The program shell: start-up (settings file, the command line or the prompt
// for it, the call of main), the settings values, the one exit routine
// FakeExit with its exit handler, and running commands for the volume script
// and the daemon restart.
#pragma once

#include <cstdio>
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

// Start-up: reads the settings, registers ExitCleanUp, builds the words from
// "KIPO" and the given arguments (or prompts for them) and calls main.
int WinMain(int argc, char** argv);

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

// Waits for input from the user or from a slow source: reads as read(2)
// and getc do. A quit signal interrupts the wait (the signals do not restart
// it): the message drain takes the quit, which ends the program with
// ex_quit_drain outside a deferred section; otherwise the wait goes on. A
// quit that came before the wait began is taken first.
long wait_read(int fd, char* buffer, long count);
int wait_getc(std::FILE* stream);

// Runs a command through the command interpreter and waits for it ("-" runs
// the interpreter alone). A quit message while waiting ends with status 129.
int system(const char* command);
// Starts an interactive command interpreter and waits for it.
int spawnl();
// Starts the words joined by blanks as a program, without waiting.
int execl(const std::string& command_line);

// Resets the settings and exit state (unit tests).
void kipo_reset_for_tests();

}  // namespace kipo
