// The page-image requests on the parent side: the size test here, the walk in a helper child.
#include "velmorrith/doc-extract/page_images.hpp"

#include "protocol.hpp"
#include "runner.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::doc_extract {

namespace {

ExtractError helper_fault() { return ExtractError::parse("extractor thread panicked"); }

// One byte per page after the PDF, as the helper's page-image requests read them.
std::string flag_bytes(const std::vector<bool>& has_text) {
  std::string out(has_text.size(), '\0');
  for (std::size_t i = 0; i < has_text.size(); ++i) out[i] = has_text[i] ? '\1' : '\0';
  return out;
}

std::vector<std::string> limit_args(const pdf_images::ImageLimits& l) {
  return {std::to_string(l.page_limit), std::to_string(l.figure_limit), std::to_string(l.max_pixels)};
}

// Hands the PDF and its flags to the helper `limits` names for `request` (its name and every
// argument after the PDF's length); the helper's success body.
std::expected<std::string, ExtractError> run_page_request(std::string pdf, const std::vector<bool>& has_text,
                                                          std::string name, std::vector<std::string> args,
                                                          ExtractLimits limits) {
  const CallStart called = std::chrono::steady_clock::now();
  const std::string flags = flag_bytes(has_text);
  auto fd = memory_file_from({pdf, flags});
  if (!fd) return std::unexpected(ExtractError::parse("could not hand the file to the extraction helper: " + fd.error()));
  const std::uint64_t pdf_size = pdf.size();
  std::string().swap(pdf);  // the child reads its own copy
  std::vector<std::string> request = {std::move(name), std::to_string(pdf_size)};
  for (auto& a : args) request.push_back(std::move(a));
  return run_helper_request(*fd, pdf_size + flags.size(), std::move(request), limits.timeout, limits.runner, nullptr,
                            called);
}

}  // namespace

std::expected<std::vector<pdf_images::PlanEntry>, ExtractError> run_extractor_thread(
    std::string pdf, ExtractLimits limits, pdf_images::ImageLimits image_limits, std::vector<bool> has_text) {
  if (pdf.size() > limits.max_bytes) return std::unexpected(ExtractError::too_large(pdf.size(), limits.max_bytes));
  auto body = run_page_request(std::move(pdf), has_text, "plan-images", limit_args(image_limits), limits);
  VEL_TRY(body);
  auto plan = protocol::decode_plan(*body);
  if (!plan) return std::unexpected(helper_fault());
  return std::move(*plan);
}

std::expected<std::optional<pdf_images::PageImageOutcome>, ExtractError> run_with_deadline(
    std::string pdf, ExtractLimits limits, pdf_images::ImageLimits image_limits, std::vector<bool> has_text,
    bool figure, std::uint64_t index) {
  if (pdf.size() > limits.max_bytes) return std::unexpected(ExtractError::too_large(pdf.size(), limits.max_bytes));
  std::vector<std::string> args = limit_args(image_limits);
  args.push_back(figure ? "1" : "0");
  args.push_back(std::to_string(index));
  auto body = run_page_request(std::move(pdf), has_text, "render-image", std::move(args), limits);
  VEL_TRY(body);
  auto outcome = protocol::decode_rendered(*body, image_limits.max_pixels);
  if (!outcome) return std::unexpected(helper_fault());
  return std::move(*outcome);
}

}  // namespace velmorrith::doc_extract
