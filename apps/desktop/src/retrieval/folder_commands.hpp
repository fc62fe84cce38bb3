#pragma once
// The commands over the retrieval store: the egress ledger, the signed-in account, the folder
// picker, the grants of folders (dry run, grant, list, revoke, cloud-read consent), their file
// listings and file reads, the local search and the best passage. Each checks its arguments before any lock,
// runs its body on a runtime task and replies its result; a database error is the command's
// error text.

#include "velmorrith/platform/shell.hpp"

namespace velmorrith::desktop::retrieval {

void record_egress_event(platform::shell::CommandRequest req);  // sync
void list_egress_ledger(platform::shell::CommandRequest req);
void egress_summary(platform::shell::CommandRequest req);
void retrieval_set_account(platform::shell::CommandRequest req);
void folder_pick(platform::shell::CommandRequest req);
void folder_grant_revoke(platform::shell::CommandRequest req);
void folder_grant_set_cloud_read(platform::shell::CommandRequest req);
void folder_grant_dry_run(platform::shell::CommandRequest req);
void folder_grant_create(platform::shell::CommandRequest req);
void folder_grant_list(platform::shell::CommandRequest req);
void folder_file_issues(platform::shell::CommandRequest req);
void folder_masked_files(platform::shell::CommandRequest req);
void folder_hard_files(platform::shell::CommandRequest req);
void kept_file_read(platform::shell::CommandRequest req);
void local_retrieval_search(platform::shell::CommandRequest req);
void local_best_passage(platform::shell::CommandRequest req);

// A user id or a consent id: 1 to 64 ASCII letters, digits, "-" or "_".
[[nodiscard]] bool is_user_id(std::string_view text);
[[nodiscard]] inline bool is_consent_id(std::string_view text) { return is_user_id(text); }

}  // namespace velmorrith::desktop::retrieval
