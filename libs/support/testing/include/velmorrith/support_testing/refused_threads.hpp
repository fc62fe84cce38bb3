#pragma once
// A system at its limit of processes, for the thread that asks: while a RefusedThreads lives, the
// threads the constructing thread asks for beyond the first `allowed` are refused with EAGAIN, as
// pthread_create refuses them on such a machine (std::thread then throws std::system_error with
// "Resource temporarily unavailable"). Threads other threads ask for are not touched, so a test
// refuses exactly what the code under test starts from the test's own thread.
//
// A test program that uses it links support_refused_threads, which puts its own pthread_create in
// front of the C library's; programs that do not keep the C library's alone.

namespace velmorrith::refused_threads {

class RefusedThreads {
 public:
  explicit RefusedThreads(int allowed = 0);
  ~RefusedThreads();
  RefusedThreads(const RefusedThreads&) = delete;
  RefusedThreads& operator=(const RefusedThreads&) = delete;

  // The threads this thread asked for since the construction, the refused ones included.
  [[nodiscard]] int asked() const;
};

}  // namespace velmorrith::refused_threads
