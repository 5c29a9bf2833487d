// The process-wide message queue and the signals that post a quit message.
// The signals interrupt slow system calls (no restart), so that every wait
// of the program can end on a quit; a stretch of work that must not be cut
// short shields itself, and the calls inside it restart as usual.
#include "host/msgqueue.h"

#include <atomic>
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
volatile std::sig_atomic_t shielded = 0;      // a second signal must not end the program
std::atomic<unsigned long> signal_count{0};   // quit signals so far (lock-free, so safe here)
bool installed = false;                       // install_quit_signals has run

// How long a quit may wait to be taken before a wait is broken off.
constexpr unsigned quit_grace_seconds = 1;

void on_quit_signal(int) {
  signal_count.fetch_add(1, std::memory_order_relaxed);
  if ((quit_signals || quit_pending) && !shielded)
    _exit(255);
  quit_signals = 1;
  // A signal that lands after the last look at the queue and before a call
  // that then blocks interrupts nothing: the alarm interrupts that call in
  // its place, and its caller finds the quit.
  if (!shielded)
    alarm(quit_grace_seconds);
}

// The alarm only has to interrupt a call; the quit it stands for is
// already noted.
void on_quit_alarm(int) {}

void set_action(int signal, void (*handler)(int), bool restart) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = restart ? SA_RESTART : 0;
  sigaction(signal, &action, nullptr);
}

void set_quit_action(bool restart) {
  set_action(SIGINT, on_quit_signal, restart);
  set_action(SIGTERM, on_quit_signal, restart);
  set_action(SIGALRM, on_quit_alarm, restart);
}

// Turns a signal that arrived into a quit message at the end of the queue.
void take_signals() {
  if (quit_signals) {
    alarm(0);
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
  installed = true;
  shielded = 0;
  set_quit_action(false);
}

void shield_quit_signals(bool on) {
  shielded = on ? 1 : 0;
  if (installed)
    set_quit_action(on);
}

unsigned long quit_signal_count() { return signal_count.load(std::memory_order_relaxed); }

void clear_messages() {
  queue.clear();
  quit_signals = 0;
  quit_pending = 0;
}

}  // namespace kipo::host
