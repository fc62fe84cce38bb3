#pragma once
// The program's name, version and desktop identifier, as every area reports them.

#include <string_view>

namespace velmorrith::desktop::base {

inline constexpr std::string_view kProductName = "Velmorrith";
inline constexpr std::string_view kVersion = "0.10.2";
inline constexpr std::string_view kIdentifier = "com.velmorrith.desktop";

}  // namespace velmorrith::desktop::base
