// The program as the live-session road test runs it: the same start-up and commands, with the
// on-device recognizer (whose weights this machine lacks) replaced by a scripted tier that
// hears one sentence, and the on-device models looked up in a folder the test fills. Built for
// the tests only; the shipped program has none of these switches.
#include <string>
#include <vector>

#include "app/run_app.hpp"
#include "live/transcript_bridge.hpp"
#include "models/models.hpp"
#include "support/scripted_tier.hpp"

int main(int argc, char** argv) {
  using namespace velmorrith;
  std::vector<std::string> rest;
  std::optional<std::string> sentence;
  std::optional<std::string> dev_base;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--test-scripted-sentence") {
      sentence = value();
    } else if (a == "--test-model-dev-base") {
      dev_base = value();
    } else {
      rest.push_back(a);
    }
  }
  if (dev_base) {
    desktop::models::TestSettings settings;
    settings.development_base = *dev_base;
    desktop::models::set_test_settings(std::move(settings));
  }
  if (sentence) {
    auto env = desktop::live::default_bridge_environment();
    env.local_tier = [s = *sentence](const std::filesystem::path&) -> transcription::ProviderPtr {
      return std::make_shared<desktop::testing_tier::ScriptedTier>(s);
    };
    env.fetch_local_model = [](const std::filesystem::path&) -> std::expected<void, std::string> { return {}; };
    desktop::live::set_default_bridge_environment(std::move(env));
  }
  return desktop::app::run_app(rest);
}
