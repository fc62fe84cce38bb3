// The machine probe through the running program's IPC, called as the main window.
#include <gtest/gtest.h>

#include "support/live_program.hpp"
#include "velmorrith/support/json.hpp"

using namespace velmorrith;
using namespace velmorrith::desktop::testing_live;

namespace {

// Starts the real program in a temporary folder, waits for its IPC details, then checks the
// probe's reply first by key order and then by value. The values depend on the machine, so they
// are checked by range or against each other.
TEST(CapabilityProbe, AnswersTheSixKeysInOrder) {
  TempDir tmp("velmorrith-probe");
  ASSERT_FALSE(tmp.dir.empty());
  Program p(tmp.dir, "probe");
  ASSERT_TRUE(p.start());
  auto ipc = wait_for_ipc_json(p.ipc_file(), p.child, kStartBudget);
  ASSERT_TRUE(ipc) << read_file(p.err);
  std::optional<HttpReply> r;
  // Only a missing reply or a 403 is tried again, for at least five seconds of pauses; another
  // status ends the loop and is judged below.
  for (int attempt = 0; attempt < 100; ++attempt) {  // the main window appears shortly after start
    r = call_command(*ipc, "capability_probe", "main");
    if (r && r->status != 403) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto v = json::parse(r->body);
  ASSERT_TRUE(v.has_value()) << r->body;
  const json::Object* o = v->if_object();
  ASSERT_NE(o, nullptr);
  std::vector<std::string> keys;
  for (const auto& m : *o) keys.push_back(m.key);
  // Vector equality compares positions too, so a reordered, extra or missing key fails.
  EXPECT_EQ(keys, (std::vector<std::string>{"logical_cores", "measured_p95_ms", "tier", "strategy_implemented",
                                            "low_ram_mode", "total_memory_mb"}));
  // An absent value becomes 0 and fails the lower bound.
  EXPECT_GE(json::get_uint(*v, "logical_cores", 0, UINT64_MAX).value_or(0), 1u);
  EXPECT_LT(json::get_uint(*v, "measured_p95_ms", 0, UINT64_MAX).value_or(0), 60'000u);
  const std::string tier(*json::get_string(*v, "tier"));
  EXPECT_TRUE(tier == "S" || tier == "M" || tier == "L" || tier == "XL") << tier;
  EXPECT_EQ(*json::get_bool(*v, "strategy_implemented"), tier != "XL");
  EXPECT_TRUE(json::get_bool(*v, "low_ram_mode").has_value());
  EXPECT_GT(json::get_uint(*v, "total_memory_mb", 0, UINT64_MAX).value_or(0), 0u);
}

}  // namespace
