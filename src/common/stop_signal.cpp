#include "common/stop_signal.hpp"

#include <sys/select.h>

#include <csignal>

namespace {

// Set by the handler, the one thing of the program it writes.
volatile std::sig_atomic_t stop_flag = 0;
bool caught = false;  // the handler is in place (never changed by the handler)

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
  if (stop_flag != 0) return;
  set_stop_action(on_stop, 0);
  caught = true;
}

void release_stop_signals() {
  if (stop_flag == 0) set_stop_action(SIG_DFL, 0);
  caught = false;
}

bool stop_requested() { return stop_flag != 0; }

bool wait_unless_stopped(int fd) {
  if (!caught || fd < 0 || fd >= FD_SETSIZE) return stop_flag == 0;
  sigset_t stops, before;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stops, &before) != 0) return stop_flag == 0;
  if (stop_flag == 0) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    // Returns at a stop (EINTR), or when the read can go on; a failure is left to the read.
    (void)pselect(fd + 1, &readable, nullptr, nullptr, nullptr, &before);
  }
  (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return stop_flag == 0;
}
