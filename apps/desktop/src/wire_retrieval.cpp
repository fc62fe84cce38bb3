#include "wire_retrieval.hpp"

#include "velmorrith/support/json.hpp"

namespace velmorrith::desktop::wire {

std::string write(const repair::RepairVerdict& verdict) {
  json::Writer w;
  w.begin_object();
  if (std::holds_alternative<repair::Unchanged>(verdict)) {
    w.key("kind").value("unchanged");
  } else if (const auto* a = std::get_if<repair::Accepted>(&verdict)) {
    w.key("kind").value("accepted").key("repaired").value(a->repaired);
  } else {
    w.key("kind").value("rejectedHallucination").key("reason").value(std::get<repair::Rejected>(verdict).reason);
  }
  w.end_object();
  return w.take();
}

}  // namespace velmorrith::desktop::wire
