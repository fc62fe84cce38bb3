// velmorrith: the desktop companion's native side.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/run_app.hpp"

int main(int argc, char** argv) {
  // Everything the program writes (its databases, kept items, keys, caches) is the user's alone,
  // whatever umask it was started with: files 0600, folders 0700. Set before any thread starts.
  ::umask(077);
  std::vector<std::string> args(argv, argv + argc);
  return velmorrith::desktop::app::run_app(args);
}
