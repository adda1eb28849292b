#include "common/stop_signal.hpp"

#include <csignal>

namespace {

// Set by the handler, the one thing of the program it writes.
volatile std::sig_atomic_t stop_flag = 0;

// sigemptyset and sigaction are async-signal-safe: the handler may call this.
void set_stop_action(void (*action)(int), int flags) {
  struct sigaction sa = {};
  sa.sa_handler = action;
  sa.sa_flags = flags;
  sigemptyset(&sa.sa_mask);
  (void)sigaction(SIGINT, &sa, nullptr);
  (void)sigaction(SIGTERM, &sa, nullptr);
}

// The first stop marks the flag and gives both signals their default action back, so that the
// next one, of either kind, ends the process.
extern "C" void on_stop(int) {
  stop_flag = 1;
  set_stop_action(SIG_DFL, 0);
}

}  // namespace

void catch_stop_signals() {
  // No SA_RESTART, so that the read waiting for the pipe returns with EINTR.
  if (stop_flag == 0) set_stop_action(on_stop, 0);
}

void release_stop_signals() {
  if (stop_flag == 0) set_stop_action(SIG_DFL, 0);
}

bool stop_requested() { return stop_flag != 0; }
