#pragma once
// A string as a JSON string literal, quotes and escapes included, for the command bodies the
// tests write by hand.
//
//   call("kept_get", R"({"workspaceId":)" + as_json(ws) + "}");

#include <string>
#include <string_view>

#include "velmorrith/support/json.hpp"

namespace velmorrith::desktop::testing_json {

inline std::string as_json(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

}  // namespace velmorrith::desktop::testing_json
