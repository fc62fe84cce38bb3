/*
 * Builds the autostart reply by plain concatenation; its two booleans are literals that need no
 * escaping.
 */
#include "wire_account.hpp"

namespace velmorrith::desktop::wire {

std::string write(const AutostartStatus& s) {
  std::string out = R"({"enabled":)";
  out += s.enabled ? "true" : "false";
  out += R"(,"offered":)";
  out += s.offered ? "true" : "false";
  out += '}';
  return out;
}

}  // namespace velmorrith::desktop::wire
