#pragma once
// Runs a piece of work of a library that faults on some damaged data in a child process of
// its own, so that what it does to itself ends with it. The child shares nothing writable
// with this process but what the caller maps shared before; it runs with the default signal
// actions and no sanitizer death callback, so that no handler of this process or of a test
// harness runs in it.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

extern "C" void __sanitizer_set_death_callback(void (*)(void)) __attribute__((weak));

struct TLvApartResult {
  bool Started = false;  // the child could be made
  bool Succeeded = false;
  int Signal = 0;        // the signal that ended the child, or 0
};

template <typename Work>
TLvApartResult LvRunApart(Work&& work) {
  TLvApartResult r;
  const pid_t child = fork();
  if (child == 0) {
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) signal(sig, SIG_DFL);
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(nullptr);
    _exit(work() ? 0 : 1);
  }
  if (child < 0) return r;
  r.Started = true;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return r;
  }
  if (WIFSIGNALED(status)) r.Signal = WTERMSIG(status);
  r.Succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}
