#include "velmorrith/platform/dialog.hpp"

#include "velmorrith/support/hex.hpp"

namespace velmorrith::platform::dialog {

namespace {

class Headless final : public Dialogs {
 public:
  SaveAnswer save_file(const std::string&) override { return std::unexpected(std::string(kNoFileDialog)); }
  Choice choose_folder() override { return std::unexpected(std::string(kNoFolderPicker)); }
};

}  // namespace

std::shared_ptr<Dialogs> headless_dialogs() { return std::make_shared<Headless>(); }

std::expected<std::filesystem::path, std::string> local_path(std::string_view chosen) {
  auto refuse = [] { return std::unexpected(std::string(kNotAPath)); };
  if (chosen.find('\0') != std::string_view::npos) return refuse();
  // A plain path is not percent-decoded: "/a%20b" keeps its percent sign.
  if (chosen.starts_with('/')) return std::filesystem::path(std::string(chosen));
  constexpr std::string_view kScheme = "file://";
  if (chosen.size() < kScheme.size()) return refuse();
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = chosen[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return refuse();
  }
  std::string_view rest = chosen.substr(kScheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return refuse();
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return refuse();
  rest = rest.substr(slash);
  // Checked before decoding, so a file name may still contain an escaped "%3F".
  if (rest.find_first_of("?#") != std::string_view::npos) return refuse();
  // A path never holds a NUL; an escaped one would cut it short where the system reads it.
  auto decoded = support::percent_decode(rest);
  if (!decoded || decoded->find('\0') != std::string::npos) return refuse();
  return std::filesystem::path(std::move(*decoded));
}

}  // namespace velmorrith::platform::dialog
