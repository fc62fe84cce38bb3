#include "velmorrith/platform/dialog.hpp"

namespace velmorrith::platform::dialog {

namespace {

class Headless final : public Dialogs {
 public:
  SaveAnswer save_file(const std::string&) override { return std::unexpected(std::string(kNoFileDialog)); }
  Choice choose_folder() override { return std::unexpected(std::string(kNoFolderPicker)); }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::shared_ptr<Dialogs> headless_dialogs() { return std::make_shared<Headless>(); }

std::expected<std::filesystem::path, std::string> local_path(std::string_view chosen) {
  auto refuse = [] { return std::unexpected(std::string(kNotAPath)); };
  if (chosen.find('\0') != std::string_view::npos) return refuse();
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
  if (rest.find_first_of("?#") != std::string_view::npos) return refuse();
  std::string decoded;
  decoded.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      decoded.push_back(rest[i]);
      continue;
    }
    if (i + 2 >= rest.size()) return refuse();
    const int hi = hex_value(rest[i + 1]);
    const int lo = hex_value(rest[i + 2]);
    if (hi < 0 || lo < 0) return refuse();
    const char byte = static_cast<char>(hi * 16 + lo);
    if (byte == '\0') return refuse();
    decoded.push_back(byte);
    i += 2;
  }
  return std::filesystem::path(std::move(decoded));
}

}  // namespace velmorrith::platform::dialog
