// velmorrith: the desktop companion's native side.
#include <string>
#include <vector>

#include "run_app.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return velmorrith::desktop::run_app(args);
}
