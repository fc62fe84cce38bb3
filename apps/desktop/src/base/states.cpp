/*
 * Helpers over the program's folders and the state objects registered with the App; a state that
 * is not registered gives null or an error text.
 */
#include "base/states.hpp"

#include <system_error>

#include "velmorrith/support/file_io.hpp"

namespace velmorrith::desktop::base {

namespace fs = std::filesystem;

// The error code overload keeps a file system failure from throwing; a folder that does not exist
// is no error.
void clean_open_copies(const fs::path& local_dir) {
  std::error_code ec;
  fs::remove_all(local_dir / "open-copies", ec);
}

const egress::TransportSettings* transport_of(const platform::shell::App& app) {
  // The state is never taken away, so the pointer holds while the App does.
  auto transport = app.try_state<Transport>();
  return transport ? &transport->settings : nullptr;
}

std::expected<fs::path, std::string> local_model_dir(const platform::shell::App& app, std::string_view name) {
  auto data = app.try_state<base::AppDataDir>();
  if (!data) return std::unexpected(std::string("could not resolve app data directory: the data directory is not known"));
  fs::path dir = data->path / "models" / name;
  // The folder is created on every call, so callers get a path that exists or the reason it could
  // not be made.
  if (auto made = support::create_folders(dir); !made) return std::unexpected(support::errno_text(made.error()));
  return dir;
}

}  // namespace velmorrith::desktop::base
