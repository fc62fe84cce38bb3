#pragma once
// The native reader that stands in for the reading window's page: started when the worker
// builds the window "kept-ocr", it asks for work and returns results through the six kept_ocr_*
// commands, called through the command layer as that window (so its capability applies), and
// reads each scan or figure with the recognition helper (doc-extract recognize.hpp).
//
// For each plan: every "image" page is fetched, tested for a ruled grid, prepared (gray, lines
// stripped on a grid page) and recognised; every figure of a text page is prepared and
// recognised, its text added to the page's. A page whose image, preparation or recognition
// fails or overruns its deadline is skipped; the others are read. The engine id is
// "tesseract-" and the engine's version.
//
// Hard pages, in this order of precedence (one entry per page):
//   "no_text"  an image page read without any text;
//   "table"    an image page ruled as a grid;
//   "unclear"  an image page whose mean word confidence is under kUnclearConfidence (such
//              pages are also counted as low-confidence pages);
//   "figure"   a figure of a text page that gave no text (or could not be read).
// Pages are never turned: quarter turns 0.
//
// It stops after the current page when the window is closed or the application's state is
// dropped; it never holds the application between two calls.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "velmorrith/doc-extract/recognize.hpp"
#include "velmorrith/platform/shell.hpp"

namespace velmorrith::desktop::retrieval {

// Under this mean word confidence (0 to 100) a page is "unclear".
inline constexpr int kUnclearConfidence = 60;

struct ReaderOptions {
  // Reads one prepared page; null: the helper's recognize_page with its 30 s deadline, in the
  // program's document helper (`RetrievalState::extraction`).
  std::function<std::expected<doc_extract::Recognition, doc_extract::ExtractError>(std::string pgm)> recognize;
  // The engine's version; null: the helper's recognizer_version.
  std::function<std::expected<std::string, doc_extract::ExtractError>()> version;
};

// Starts the reader thread "kept-ocr-reader" under the application's `OcrWorker`.
void start_ocr_reader(platform::shell::App& app, ReaderOptions options = {});

// The reader's loop, on the calling thread (the thread's body).
void run_ocr_reader(std::weak_ptr<platform::shell::App> app, std::stop_token stop, const ReaderOptions& options);

}  // namespace velmorrith::desktop::retrieval
