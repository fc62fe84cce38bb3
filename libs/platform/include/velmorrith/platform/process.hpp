#pragma once
// Starting other programs without a shell: a fixed argument list, the program found on PATH
// (or given by path), text handed over only on standard input. Every child is reaped.
//
// Thread safety: every function may be called from any thread.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::platform::process {

struct RunOptions {
  std::optional<std::string> stdin_text;  // written to standard input, which is then closed
  bool capture_stdout = true;             // otherwise standard output goes to /dev/null
  std::size_t max_stdout_bytes = 1 << 20;  // more is read and dropped
  bool own_session = true;                 // the child leads a new session (no terminal)
};

struct RunResult {
  int exit_code = -1;       // -1 when a signal ended the child
  std::string stdout_text;  // at most max_stdout_bytes
};

// The program's full path: `program` itself when it holds a "/", else the first executable
// regular file of that name in PATH; none when there is none.
[[nodiscard]] std::optional<std::string> find_program(std::string_view program);

// Runs argv[0] (searched on PATH) with argv, waits for it and reaps it. Fails with the system's
// text when it cannot be started ("No such file or directory" for a missing program).
[[nodiscard]] std::expected<RunResult, std::string> run(const std::vector<std::string>& argv,
                                                        const RunOptions& options = {});

// Starts argv[0] in a session of its own and returns without waiting for it. The launch goes
// through a short-lived intermediate child that is reaped at once, so the program is never left
// as a zombie of this process. Fails with the system's text when it cannot be started.
[[nodiscard]] std::expected<void, std::string> launch_detached(const std::vector<std::string>& argv);

// A started child with a pipe to its standard input (output and errors go to /dev/null). The
// destructor kills and reaps a child that is still running, so none outlives its handle.
class Child {
 public:
  // Starts argv[0] (searched on PATH) in a session of its own.
  [[nodiscard]] static std::expected<Child, std::string> start(const std::vector<std::string>& argv);
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Writes all of `text`, then closes the input; a failed write is ignored (the child gets what
  // it got).
  void feed_and_close(std::string_view text);
  // True once the child has ended (it is reaped then).
  [[nodiscard]] bool has_ended();
  // SIGKILL to the child's process group, then reap the child.
  void kill_and_reap();
  [[nodiscard]] int pid() const { return pid_; }

 private:
  Child(int pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}
  int pid_ = -1;       // -1 once reaped
  int stdin_fd_ = -1;  // -1 once closed
};

}  // namespace velmorrith::platform::process
