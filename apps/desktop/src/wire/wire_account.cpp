/*
 * Builds the JSON replies for autostart, the updater, installation outcomes, crash reports and the
 * key store. Each function returns a complete JSON text of its own.
 */
#include "wire/wire_account.hpp"

#include "velmorrith/support/json.hpp"

namespace velmorrith::desktop::wire {

// Joined by hand, since two booleans need no escaping: enabled without offered gives
// {"enabled":true,"offered":false}.
std::string write(const AutostartStatus& s) {
  std::string out = R"({"enabled":)";
  out += s.enabled ? "true" : "false";
  out += R"(,"offered":)";
  out += s.offered ? "true" : "false";
  out += '}';
  return out;
}

std::string write(const UpdateState& state) {
  json::Writer w;
  w.begin_object();
  w.key("status").value(state.status);
  w.key("version");
  // An absent version or notes becomes null, so the keys are present in every state.
  if (state.version) w.value(*state.version);
  else w.null();
  w.key("notes");
  if (state.notes) w.value(*state.notes);
  else w.null();
  w.end_object();
  return w.take();
}

std::string write(InstallOutcome outcome) {
  // The quotes belong to the result, which makes it a JSON string.
  return outcome == InstallOutcome::installed ? R"("installed")" : R"("needs_manual")";
}

std::string write(std::span<const CrashReport> reports) {
  json::Writer w;
  w.begin_array();
  for (const auto& r : reports) {
    w.begin_object().key("file").value(r.file).key("line").value(r.line);
    w.key("os").value(r.os).key("arch").value(r.arch).end_object();
  }
  w.end_array();
  return w.take();
}

std::string keychain_prepare_outcome() { return R"({"refused":false})"; }

std::string keychain_heads_up_status() { return R"({"needed":false,"prompts":0})"; }

}  // namespace velmorrith::desktop::wire
