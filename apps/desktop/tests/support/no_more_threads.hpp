#pragma once
// A process that the system, at its limit of processes, refuses every new thread, for the child
// of a death test: what a thread refused does to the program is then seen as it is on such a
// machine (pthread_create fails with EAGAIN), not through a stand-in.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

namespace velmorrith::desktop::testing_threads {

// From here on no new thread for this process. Root is not bound by the limit, so it first
// gives its rights up for another user's (for good: call it only in a child that then ends).
inline void refuse_new_threads() {
  if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) std::_Exit(3);
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(4);
}

}  // namespace velmorrith::desktop::testing_threads
