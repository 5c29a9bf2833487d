// The process-wide message queue and the signals that post a quit message.
#include "host/msgqueue.h"

#include <csignal>
#include <deque>

#include <poll.h>
#include <unistd.h>

namespace kipo::host {

namespace {

std::deque<Message> queue;
std::function<void(int)> poller;
std::function<void(const Message&)> dispatcher;

volatile std::sig_atomic_t quit_signals = 0;  // signals not yet turned into messages
volatile std::sig_atomic_t quit_pending = 0;  // a signalled quit is in the queue

void on_quit_signal(int) {
  if (quit_signals || quit_pending)
    _exit(255);
  quit_signals = 1;
}

// Turns a signal that arrived into a quit message at the end of the queue.
void take_signals() {
  if (quit_signals) {
    quit_signals = 0;
    quit_pending = 1;
    queue.push_back(Message{WM_QUIT, 0, 0});
  }
}

void poll_events(int timeout_ms) {
  if (poller) {
    poller(timeout_ms);
  } else if (timeout_ms != 0) {
    // Nothing to wait for but a signal: sleep until one arrives or time is up.
    ::poll(nullptr, 0, timeout_ms);
  }
  take_signals();
}

Message pop() {
  Message m = queue.front();
  queue.pop_front();
  if (m.message == WM_QUIT)
    quit_pending = 0;
  return m;
}

}  // namespace

void PostMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
  queue.push_back(Message{message, wParam, lParam});
}

void PostQuitMessage(int code) { PostMessage(WM_QUIT, static_cast<std::uintptr_t>(code), 0); }

bool PeekMessage(Message& out) {
  poll_events(0);
  if (queue.empty())
    return false;
  out = pop();
  return true;
}

bool GetMessage(Message& out, int timeout_ms) {
  take_signals();
  while (queue.empty())
    poll_events(timeout_ms);
  out = pop();
  return out.message != WM_QUIT;
}

void DispatchMessage(const Message& message) {
  if (dispatcher && message.message >= WM_USER)
    dispatcher(message);
}

void set_poller(std::function<void(int)> p) { poller = std::move(p); }
void set_dispatcher(std::function<void(const Message&)> d) { dispatcher = std::move(d); }

void install_quit_signals() {
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void clear_messages() {
  queue.clear();
  quit_signals = 0;
  quit_pending = 0;
}

}  // namespace kipo::host
