#pragma once
// Deployment settings of the downloads, compiled from one place (the build's settings): the
// product's download host and its storage mirror, the public model hub's base URLs, the pins,
// the inference runtime's shipped copy and the development lookup of the on-device models.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmorrith::desktop::base {

// The product's download host, then its storage mirror.
[[nodiscard]] std::span<const std::string> download_origins();

// The pin of the inference runtime library: 64 lowercase hexadecimal digits.
[[nodiscard]] std::string_view runtime_pin();

// Where the build puts the runtime library it ships: in this folder beside the program.
inline constexpr std::string_view kRuntimeFolder = "onnxruntime";
inline constexpr std::string_view kRuntimeFileName = "libonnxruntime.so.1";
// The runtime library shipped with the program (beside it, found from the program's own path),
// or nothing when the build ships none.
[[nodiscard]] std::optional<std::filesystem::path> runtime_resource_path();

// The directory the development lookup of the on-device models starts from (the application's
// source directory at build time); empty in a shipped build, which never loads unverified files.
[[nodiscard]] std::filesystem::path model_development_base();

// The public model hub's base URL of the named model's repository; empty for none.
[[nodiscard]] std::string_view hub_base_url(std::string_view model_name);

// The pins of a catalogue model's graph and tokenizer file, as the build sets them: 64 lowercase
// hexadecimal digits each, or empty when the build has none (the model is then not available).
struct ModelPins {
  std::string_view model;
  std::string_view tokenizer;
};
[[nodiscard]] ModelPins model_pins(std::string_view model_name);

// The voice activity model's pin; empty when the build has none.
[[nodiscard]] std::string_view voice_model_pin();
// The voice activity model's copy at its publisher (a complete URL); empty when the build names
// none.
[[nodiscard]] std::string_view voice_model_upstream();

}  // namespace velmorrith::desktop::base
