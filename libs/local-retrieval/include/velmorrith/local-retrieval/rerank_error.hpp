#pragma once
// The error of the on-device reranker, which the pair model reports its failures in too.

#include <string>

namespace velmorrith::reranking {

struct RerankError {
  enum class Kind { Load, Inference };
  Kind kind = Kind::Load;
  std::string message;

  static RerankError load(std::string m) { return {Kind::Load, std::move(m)}; }
  static RerankError inference(std::string m) { return {Kind::Inference, std::move(m)}; }

  // "could not load local reranker model: ..." or "local reranker inference failed: ...".
  [[nodiscard]] std::string text() const {
    return (kind == Kind::Load ? "could not load local reranker model: " : "local reranker inference failed: ") + message;
  }
  friend bool operator==(const RerankError&, const RerankError&) = default;
};

}  // namespace velmorrith::reranking
