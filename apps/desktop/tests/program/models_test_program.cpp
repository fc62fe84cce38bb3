// The program as the model-download tests run it: the same start-up and commands, with the
// transport trusting a CA the test made and reaching the product's hosts through connect-to
// entries and, on request, with a shorter stall window or quiet budget, the on-device models
// looked up under a development base the test fills, and, on request, the speech model's pins
// left empty as a build without them has them, or pinned to the test's own stand-in files, and
// the speech model's pin check reading from a slow disk, and, on request, the embedder pinned to
// the test's own stand-in files and a failed download tried again sooner. Built for the tests
// only; the shipped program has none of these switches.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "app/run_app.hpp"
#include "models/models.hpp"
#include "transport_switches.hpp"
#include "velmorrith/egress/fetch.hpp"
#include "velmorrith/transcription/speech_model.hpp"

int main(int argc, char** argv) {
  using namespace velmorrith;
  namespace sm = transcription::speech_model;
  std::vector<std::string> rest;
  egress::TransportSettings transport;
  std::optional<std::string> dev_base;
  bool speech_pins_unset = false;
  std::optional<std::string> speech_pins;
  std::optional<std::uint64_t> check_rate;
  std::optional<std::string> embedder_pins;
  desktop::app::SetupOptions environment;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (desktop::test_program::take_transport_switch(a, value, transport)) continue;
    if (a == "--test-stall-window-s") {
      // The downloader's stall guard over a shorter window, so a stalling host costs seconds.
      transport.low_speed_window = std::chrono::seconds(std::stoi(value()));
    } else if (a == "--test-quiet-budget-s") {
      // A pinned download's quiet budget shortened, so hosts that never answer cost seconds.
      transport.quiet_budget = std::chrono::seconds(std::stoi(value()));
    } else if (a == "--test-model-dev-base") {
      dev_base = value();
    } else if (a == "--test-speech-pins-unset") {
      speech_pins_unset = true;
    } else if (a == "--test-speech-pins") {
      speech_pins = value();
    } else if (a == "--test-model-retry-after-ms") {
      // The wait after a failed model download before the next, so a retry by itself costs
      // a second rather than a minute.
      environment.models.retry_after = std::chrono::milliseconds(std::stoll(value()));
    } else if (a == "--test-embedder-pins") {
      embedder_pins = value();
    } else if (a == "--test-speech-check-bytes-per-second") {
      // A slow disk under the speech model's pin check: its reads come a tenth of this a tenth of
      // a second apart.
      check_rate = std::stoull(value());
    } else {
      rest.push_back(a);
    }
  }
  environment.transport = transport;
  if (dev_base) environment.models.development_base = *dev_base;
  if (embedder_pins) {
    // Two lines, the graph's and then the vocabulary's: the pin and the size of the test's own
    // stand-in for that file, which its model host serves.
    static std::string pins[2];
    std::uint64_t sizes[2] = {0, 0};
    std::ifstream in(*embedder_pins);
    for (int f = 0; f < 2; ++f) in >> pins[f] >> sizes[f];
    auto table = desktop::models::built_in_catalogue();
    for (auto& spec : table) {
      if (spec.role != desktop::models::ModelRole::embedder) continue;
      spec.model.sha256 = pins[0];
      spec.model.size_bytes = sizes[0];
      spec.tokenizer.sha256 = pins[1];
      spec.tokenizer.size_bytes = sizes[1];
    }
    environment.models.catalogue = table;
  }
  if (speech_pins_unset || speech_pins || check_rate) {
    sm::ModelSource source = sm::default_source();
    if (check_rate) {
      const std::size_t step = std::max<std::size_t>(1, static_cast<std::size_t>(*check_rate / 10));
      source.check_read = [step](int fd, char* buffer, std::size_t size) -> ssize_t {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return ::read(fd, buffer, std::min(size, step));
      };
    }
    if (speech_pins_unset) {
      for (auto& f : source.files) f.sha256.clear();
    } else if (speech_pins) {
      // One line per file of the table, in its order: the pin and the size of the test's own
      // stand-in for that file.
      std::ifstream in(*speech_pins);
      for (auto& f : source.files) in >> f.sha256 >> f.size;
    }
    environment.speech_model = std::move(source);
  }
  desktop::app::end_process(desktop::app::run_app(rest, std::move(environment)));
}
