#pragma once
// Single instance: the first process of a user holds a lock file and listens on a UNIX socket
// in the runtime directory; a later process finds the lock taken, sends its command line and
// working directory over the socket and learns that the running one has taken them.
//
// Files in `dir` (created 0700 when missing): "instance.lock" and "instance.sock". A message is
// accepted only from a peer of the same user (SO_PEERCRED), at most 1 MiB, as the JSON object
// {"args": [...], "cwd": "..."}; the listener answers "ok\n".
//
// Thread safety: the listener calls `on_message` on its own thread, one message at a time.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velmorrith/support/error.hpp"

namespace velmorrith::platform::single_instance {

struct Message {
  std::vector<std::string> args;
  std::string cwd;
};

class Listener {
 public:
  virtual ~Listener() = default;  // stops listening and removes the socket
};

// Either becomes the running instance (a Listener) or hands `mine` to the running one (nullptr).
[[nodiscard]] support::Result<std::unique_ptr<Listener>> acquire(const std::filesystem::path& dir, const Message& mine,
                                                                 std::function<void(Message)> on_message);

// Whether the socket in `dir` has a path a UNIX socket can take (at most 107 bytes); the error
// `acquire` would meet otherwise. Looks at the path only.
[[nodiscard]] support::Result<void> socket_fits(const std::filesystem::path& dir);

// Creates `dir` with mode 0700 when missing; refuses one owned by another user or open to others.
[[nodiscard]] support::Result<void> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace velmorrith::platform::single_instance
