// velmorrith-extract: parses one document handed over by the main program and writes the
// result back on standard output. All of the work, and the resource limits that fence it in,
// live in doc_extract::helper_main.
#include "velmorrith/doc-extract/helper.hpp"

int main(int argc, char** argv) { return velmorrith::doc_extract::helper_main(argc, argv); }
