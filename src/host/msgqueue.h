// The message queue that stands in for the window messages of the platform:
// one process-wide queue, a quit message posted by the program itself or by
// SIGINT and SIGTERM, and hooks through which the socket layer delivers its
// notifications while the program drains or waits for messages.
#pragma once

#include <cstdint>
#include <functional>

namespace kipo::host {

inline constexpr unsigned WM_QUIT = 0x0012;
inline constexpr unsigned WM_USER = 0x0400;

struct Message {
  unsigned message = 0;    // WM_QUIT, WM_USER + n
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
};

// Appends a message to the queue.
void PostMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam);
// Appends a quit message carrying the exit code.
void PostQuitMessage(int code);

// Takes the oldest message without waiting. Before looking at the queue the
// registered poller runs once without waiting, so that pending socket events
// become messages. Returns false when the queue is empty.
bool PeekMessage(Message& out);

// Takes the oldest message, waiting for one: the poller is asked to wait up
// to timeout_ms for events (forever when negative). Returns false for a quit
// message, true for any other.
bool GetMessage(Message& out, int timeout_ms = -1);

// Hands a message to the registered dispatcher (the network window
// procedure); messages nobody handles are dropped.
void DispatchMessage(const Message& message);

// The socket layer registers these: poller(timeout_ms) turns ready sockets
// into messages; dispatcher handles WM_USER messages.
void set_poller(std::function<void(int timeout_ms)> poller);
void set_dispatcher(std::function<void(const Message&)> dispatcher);

// SIGINT and SIGTERM post a quit message. They do not restart the slow
// system call they interrupt: a wait for input, an open of a FIFO or a
// write to a full pipe returns with EINTR, so that the caller can take the
// quit at once. A second signal while the first quit is still waiting in
// the queue ends the program at once with 255.
void install_quit_signals();

// Shields a stretch of work that a quit must not cut short: while shielded,
// the quit signals restart the calls they interrupt, and a second signal
// does not end the program at once (the quit still waits in the queue).
// Not nested: the last call decides.
void shield_quit_signals(bool shielded);

// How many quit signals arrived since the program started. A write to a
// pipe that a signal cut short is told from a full medium by this count.
unsigned long quit_signal_count();

// Empties the queue (unit tests).
void clear_messages();

}  // namespace kipo::host
