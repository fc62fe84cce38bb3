#pragma once
// The command bodies over the retrieval store that the front end calls for the egress ledger
// and the signed-in account, and the revocation and cloud-read consent of a granted folder. Each checks its arguments, takes the local index lock around one
// store call and replies its result; a database error is the command's error text.

#include "velmorrith/platform/shell.hpp"

namespace velmorrith::desktop::retrieval_commands {

void record_egress_event(platform::shell::CommandRequest req);  // sync
void list_egress_ledger(platform::shell::CommandRequest req);
void egress_summary(platform::shell::CommandRequest req);
void retrieval_set_account(platform::shell::CommandRequest req);
void folder_pick(platform::shell::CommandRequest req);
void folder_grant_revoke(platform::shell::CommandRequest req);
void folder_grant_set_cloud_read(platform::shell::CommandRequest req);

// A user id or a consent id: 1 to 64 ASCII letters, digits, "-" or "_".
[[nodiscard]] bool is_user_id(std::string_view text);
[[nodiscard]] inline bool is_consent_id(std::string_view text) { return is_user_id(text); }

}  // namespace velmorrith::desktop::retrieval_commands
