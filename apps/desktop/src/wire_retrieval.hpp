#pragma once
// The wire form of the retrieval family's replies: the verdict of the transcript-repair gate.
// Compact JSON objects, members in the order written here, "kind" first.

#include <string>

#include "velmorrith/core-algo/repair/gate.hpp"

namespace velmorrith::desktop::wire {

// {"kind":"unchanged"} | {"kind":"accepted","repaired":...} |
// {"kind":"rejectedHallucination","reason":...}
std::string write(const repair::RepairVerdict& verdict);

}  // namespace velmorrith::desktop::wire
