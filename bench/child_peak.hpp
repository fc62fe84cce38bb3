#pragma once
// One stage of a bench in a forked child of its own: its time and its peak resident memory past
// what the child held when the stage began.
//
// A child starts with its parent's memory resident, and the parent's heap keeps pages that
// earlier stages freed: a stage could reuse them and show no growth at all. So the child first
// gives its free heap back to the system, then resets its high-water mark of resident memory
// (Linux's clear_refs), and the peak is that mark at the end less what was resident at the
// reset.
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace velmorrith::bench {

struct ChildFigures {
  double seconds = 0;
  double peak_mb = 0;  // past what the child held when the stage began; negative when unknown
  bool ok = false;     // the stage ran and said it kept its bounds
};

namespace child_peak_detail {

// A "Vm..." line of /proc/self/status, in KiB; -1 when missing.
inline long status_kib(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  const std::size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') value = std::atol(line + n + 1);
  }
  std::fclose(f);
  return value;
}

}  // namespace child_peak_detail

inline ChildFigures in_child(const std::function<bool()>& stage) {
  int pipe_fd[2];
  if (::pipe(pipe_fd) != 0) return {};
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_fd[0]);
    ::close(pipe_fd[1]);
    return {};
  }
  if (child == 0) {
    ::close(pipe_fd[0]);
    ::malloc_trim(0);
    long start = -1;
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    if (fd >= 0 && ::write(fd, "5", 1) == 1) start = child_peak_detail::status_kib("VmRSS");
    if (fd >= 0) ::close(fd);
    bool ok = false;
    try {
      ok = stage();
    } catch (...) {
      ::_exit(1);  // never back into the parent's code in the child
    }
    const long peak = start < 0 ? -1 : child_peak_detail::status_kib("VmHWM");
    const long report[2] = {ok ? 1 : 0, peak < 0 || start < 0 ? -1 : peak - start};
    (void)!::write(pipe_fd[1], report, sizeof report);
    ::_exit(0);
  }
  ::close(pipe_fd[1]);
  long report[2] = {0, -1};
  const bool read_all = ::read(pipe_fd[0], report, sizeof report) == static_cast<ssize_t>(sizeof report);
  ::close(pipe_fd[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ChildFigures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.ok = read_all && WIFEXITED(status) && WEXITSTATUS(status) == 0 && report[0] == 1;
  f.peak_mb = read_all && report[1] >= 0 ? static_cast<double>(report[1]) / 1024.0 : -1.0;
  return f;
}

}  // namespace velmorrith::bench
