#pragma once
// The shell's access control: a table of permission manifests (one per area of commands), the
// capabilities added at run time, and the check of one call against them.
//
// Identifiers: "allow-x" names the permission or set "allow-x" of the application area
// (kAppArea); "core:event:allow-listen" names "allow-listen" of the area "core:event" (the text
// before the last colon is the area key). A set stands for its members, which may be sets of
// other areas named by their full identifiers.
//
// Thread safety: a Table is plain data. AccessControl guards its grant lists with one lock;
// every member may be called from any thread.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmorrith/support/error.hpp"

namespace velmorrith::platform::shell::acl {

// The area key of the application's own commands.
inline constexpr std::string_view kAppArea = "__app-acl__";

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  // Scopes, platform lists and versions are not used by this program; a permission carrying
  // none applies everywhere.
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // local identifiers, or full identifiers of other areas
};

struct Manifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // ordered by identifier
  std::map<std::string, PermissionSet> sets;      // named sets besides the default one
};

using Table = std::map<std::string, Manifest>;  // area key -> manifest, ordered by key

struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> permissions;
  bool local = true;                                   // grants apply to the program's own pages
  std::optional<std::vector<std::string>> remote_urls; // absent: no remote page is granted
};

// Splits "a:b:c" into ("a:b", "c"); an identifier without a colon belongs to kAppArea.
[[nodiscard]] std::pair<std::string, std::string> split_identifier(std::string_view identifier);

// One command of one area: the unit of grants and denials.
struct CommandKey {
  std::string area;
  std::string command;
  friend auto operator<=>(const CommandKey&, const CommandKey&) = default;
};

// The commands a permission identifier stands for (sets expanded), or an error naming the
// unknown area or identifier.
struct Resolved {
  std::set<CommandKey> allowed;
  std::set<CommandKey> denied;
};
[[nodiscard]] support::Result<Resolved> resolve(const Table& table, std::string_view identifier);

class AccessControl {
 public:
  explicit AccessControl(Table table);

  [[nodiscard]] const Table& table() const { return table_; }

  // Resolves every permission of the capability first and merges its grants only when all
  // resolve; a refused capability changes nothing.
  [[nodiscard]] support::Result<void> add_capability(const Capability& capability);

  // The call check: refused when a denial names the command for this window, served when an
  // allow grant names it for this window and the call's origin is covered, refused otherwise.
  [[nodiscard]] bool allowed(std::string_view window, std::string_view area, std::string_view command,
                             bool local_origin = true) const;

  // Whether some permission of the area names the command; calls of undeclared commands are
  // not subject to the check (no handler takes them; the shell answers "not found").
  [[nodiscard]] bool declares(std::string_view area, std::string_view command) const;

  // The identifiers of the capabilities whose grants allow the call (empty when refused).
  [[nodiscard]] std::vector<std::string> granting_capabilities(std::string_view window, std::string_view area,
                                                               std::string_view command) const;

 private:
  struct Grant {
    std::string capability;
    std::string window;
    CommandKey key;
    bool local;
  };
  // Constant after construction.
  const Table table_;
  std::set<CommandKey> declared_;
  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::vector<Grant> allows_;
  std::vector<Grant> denies_;
  std::set<std::string> capability_ids_;
};

}  // namespace velmorrith::platform::shell::acl
