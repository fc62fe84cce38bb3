#pragma once
// The body of the velmorrith-extract helper process. The main program starts it through
// extract_with_limits / extract_file; nothing else should run it.
//
// Command line (fixed by the runner): `velmorrith-extract [options] -- <request> <arguments>`
// with the document on file descriptor 3 and the answer written to standard output. The
// requests are "extract" (a document's text), "plan-images" and "render-image" (PDF page
// images). The helper applies its resource limits before it touches the document.

namespace velmorrith::doc_extract {

int helper_main(int argc, char** argv);

}  // namespace velmorrith::doc_extract
