#pragma once
// The body of the velmorrith-extract helper process. The main program starts it through
// extract_with_limits / extract_file; nothing else should run it.
//
// Two ways to run (fixed by the runner):
//  - `velmorrith-extract --serve --parent=<pid>` with a control socket on file descriptor 3:
//    the helper fences itself in once (no file may be created or changed, no core files),
//    loads and warms up its readers, and then forks one fresh child per request it receives.
//    Each request brings its own answer socket, the document (a sealed memory file) and the
//    output pipe as passed descriptors; the child takes the request's memory and CPU limits
//    and a small cap on open files before it touches the document, and it is killed when the
//    caller stops waiting. Nothing is shared between two requests but the loaded code.
//  - `velmorrith-extract [options] -- <request> <arguments>` with the document on file
//    descriptor 3: one request in this process, the answer on standard output.
// The requests are "extract" (a document's text), "plan-images" and "render-image" (PDF page
// images).

#include <string>

namespace velmorrith::doc_extract {

// Switches that make a request misbehave on purpose. Only the test build of the helper passes
// them; the shipped helper has none and refuses any switch it is sent.
struct HelperHooks {
  // Runs before the request's work, under its limits. Returns an exit code when the switch
  // ends the request, or -1 to go on with the real work.
  int (*run_test_fault)(const std::string& fault) = nullptr;
};

int helper_main(int argc, char** argv, const HelperHooks* hooks = nullptr);

}  // namespace velmorrith::doc_extract
