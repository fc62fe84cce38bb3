#pragma once
// A shell command a test runs for what it prints (a tool's digest, a key made by openssl, a git
// repository set up).

#include <stdio.h>

#include <optional>
#include <string>

namespace velmorrith::testing {

struct CommandOutput {
  std::string out;            // what it wrote on its standard output
  std::optional<int> status;  // its wait status; none: it could not be started
};

inline CommandOutput run_command(const std::string& command) {
  CommandOutput r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
  r.status = ::pclose(pipe);
  return r;
}

}  // namespace velmorrith::testing
