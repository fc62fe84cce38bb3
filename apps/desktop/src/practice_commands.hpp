#pragma once
// Handlers of the session history and practice list commands, registered in the command table.
// The history commands are synchronous; the two practice lists run on the async runtime, and
// the reading of a session file on its blocking pool.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "velmorrith/platform/shell.hpp"
#include "wire_practice.hpp"

namespace velmorrith::desktop {

namespace session_files {
// At most this many characters of Base64 (5,242,880 bytes once decoded).
inline constexpr std::size_t kMaxBase64Chars = 6'990'512;
// The text of an uploaded session file, or its error code ("session_files.too_large", ...):
// the Base64 length first, then the strict decoding, then the file's content. Blocks.
[[nodiscard]] std::expected<wire::SessionFileText, std::string> read_session_file(std::string_view file_name,
                                                                                  std::string_view bytes_base64);
using Reader = std::function<std::expected<wire::SessionFileText, std::string>(std::string, std::string)>;
// The reader session_file_read runs on the blocking pool; tests put in one that throws to see
// a failed join answered. An empty reader restores the real one. Returns the one before.
Reader set_reader(Reader reader);
}  // namespace session_files

void session_file_read(platform::shell::CommandRequest req);

void private_session_save(platform::shell::CommandRequest req);
void private_session_list(platform::shell::CommandRequest req);
void private_session_get(platform::shell::CommandRequest req);
void private_session_delete(platform::shell::CommandRequest req);
void private_session_delete_all(platform::shell::CommandRequest req);
void private_session_apply_retention(platform::shell::CommandRequest req);
void practice_asked_questions(platform::shell::CommandRequest req);
void practice_weak_spots(platform::shell::CommandRequest req);

}  // namespace velmorrith::desktop
