/*
 * Turns named permissions into (area, command) keys and decides from them whether a window may run
 * a command. Identifiers are resolved against a manifest table, with permission sets expanded
 * recursively into allowed and denied keys. Adding a capability stores one entry per window and
 * key, and later checks scan those entries, a denial winning over an allowance. The mutex guards
 * the capability ids and both entry lists; the table is read without it.
 */
#include "velmorrith/platform/shell_acl.hpp"
#include "velmorrith/support/try.hpp"

#include <functional>

namespace velmorrith::platform::shell::acl {

std::pair<std::string, std::string> split_identifier(std::string_view identifier) {
  // Splits at the last colon, so `a:b:c` gives area `a:b` and local name `c`.
  auto colon = identifier.rfind(':');
  if (colon == std::string_view::npos) return {std::string(kAppArea), std::string(identifier)};
  return {std::string(identifier.substr(0, colon)), std::string(identifier.substr(colon + 1))};
}

namespace {

support::Result<void> resolve_into(const Table& table, std::string_view identifier, Resolved& out,
                                   std::set<std::string>& visiting) {
  auto [area, local] = split_identifier(identifier);
  auto manifest = table.find(area);
  if (manifest == table.end()) {
    return support::fail("permission `{}` names the unknown area `{}`", identifier, area);
  }
  const Manifest& m = manifest->second;
  // A permission hides a set of the same name, because the search ends here.
  if (auto p = m.permissions.find(local); p != m.permissions.end()) {
    for (const auto& c : p->second.allowed_commands) out.allowed.insert({area, c});
    for (const auto& c : p->second.denied_commands) out.denied.insert({area, c});
    return {};
  }
  const PermissionSet* set = nullptr;
  // The manifest's own default set is taken before an entry called `default` in `sets`.
  if (local == "default" && m.default_set) {
    set = &*m.default_set;
  } else if (auto s = m.sets.find(local); s != m.sets.end()) {
    set = &s->second;
  }
  if (set == nullptr) return support::fail("permission `{}` not found in area `{}`", local, area);
  std::string full = area + ":" + local;
  // This also ends cycles: if set `x` lists `y` and `y` lists `x`, the second visit to `x` returns
  // here instead of recursing forever.
  if (!visiting.insert(full).second) return {};  // a set reached twice adds nothing new
  for (const auto& member : *&set->members) {
    // Members without a colon are local to the set's own area.
    std::string member_id = member.find(':') == std::string::npos && area != kAppArea ? area + ":" + member : member;
    if (auto r = resolve_into(table, member_id, out, visiting); !r) return r;
  }
  return {};
}

}  // namespace

support::Result<Resolved> resolve(const Table& table, std::string_view identifier) {
  Resolved out;
  std::set<std::string> visiting;
  VEL_TRY(resolve_into(table, identifier, out, visiting));
  return out;
}

AccessControl::AccessControl(Table table) : table_(std::move(table)) {
  for (const auto& [area, m] : table_) {
    for (const auto& [id, p] : m.permissions) {
      for (const auto& c : p.allowed_commands) declared_.insert({area, c});
      // A command that is only ever denied still counts as declared.
      for (const auto& c : p.denied_commands) declared_.insert({area, c});
    }
  }
}

bool AccessControl::declares(std::string_view area, std::string_view command) const {
  return declared_.contains(CommandKey{std::string(area), std::string(command)});
}

support::Result<void> AccessControl::add_capability(const Capability& capability) {
  // Resolved in full before the lock is taken, so an unknown permission fails the call with no id
  // or entry recorded.
  Resolved all;
  for (const auto& id : capability.permissions) {
    VEL_ASSIGN_OR_RETURN(const Resolved r, resolve(table_, id),
                         support::with_context("capability `{}`", capability.identifier));
    all.allowed.insert(r.allowed.begin(), r.allowed.end());
    all.denied.insert(r.denied.begin(), r.denied.end());
  }
  std::lock_guard lk(mutex_);
  if (!capability_ids_.insert(capability.identifier).second) {
    return support::fail("capability `{}` was already added", capability.identifier);
  }
  for (const auto& w : capability.windows) {
    // Two windows and three allowed keys give six entries; a capability without windows adds none
    // but still uses up its id.
    for (const auto& k : all.allowed) allows_.push_back({capability.identifier, w, k, capability.local});
    for (const auto& k : all.denied) denies_.push_back({capability.identifier, w, k, capability.local});
  }
  return {};
}

bool AccessControl::allowed(std::string_view window, std::string_view area, std::string_view command,
                            bool local_origin) const {
  std::lock_guard lk(mutex_);
  // Denials are checked first and ignore the origin, so one denied key from any capability
  // overrides every allowance for that window.
  for (const auto& d : denies_) {
    if (d.window == window && d.key.area == area && d.key.command == command) return false;
  }
  for (const auto& a : allows_) {
    if (a.window == window && a.key.area == area && a.key.command == command && a.local && local_origin) return true;
  }
  return false;
}

std::vector<std::string> AccessControl::granting_capabilities(std::string_view window, std::string_view area,
                                                              std::string_view command) const {
  std::vector<std::string> out;
  // allowed() locks the mutex itself, so it has to return before the lock is taken here.
  if (!allowed(window, area, command)) return out;
  std::lock_guard lk(mutex_);
  for (const auto& a : allows_) {
    if (a.window == window && a.key.area == area && a.key.command == command) out.push_back(a.capability);
  }
  return out;
}

}  // namespace velmorrith::platform::shell::acl
