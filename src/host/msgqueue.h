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

// SIGINT and SIGTERM post a quit message. A second signal while the first
// quit is still waiting in the queue ends the program at once with 255.
void install_quit_signals();

// Empties the queue (unit tests).
void clear_messages();

}  // namespace kipo::host
