// velmorrith: the desktop companion's native side.
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/run_app.hpp"

int main(int argc, char** argv) {
  // Everything the program writes (its databases, kept items, keys, caches) is the user's alone,
  // whatever umask it was started with: files 0600, folders 0700. Set before any thread starts.
  ::umask(077);
  // The descriptors the system allows this user: a desktop session's soft limit (often 1,024)
  // is well below, and the loopback server sizes the share it lets callers without a token
  // hold from it, leaving the rest for the program's own files and the front end.
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::vector<std::string> args(argv, argv + argc);
  velmorrith::desktop::app::end_process(velmorrith::desktop::app::run_app(args));
}
