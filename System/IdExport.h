#pragma once

// QUILL_EXPORT marks what the libraries offer to programs: the classes and functions declared in
// their headers. The libraries are compiled with hidden symbols (-fvisibility=hidden), so in a
// shared build everything else (helpers of one source file, the details behind a header) stays
// inside its library, and programs link only against the marked interface. A class that a header
// offers carries the mark on its declaration, which also gives its type information and virtual
// table one identity across libraries, so exceptions thrown in a library are caught by type in a
// program. In a static build the mark changes nothing.

#if defined(__GNUC__) || defined(__clang__)
#define QUILL_EXPORT __attribute__((visibility("default")))
#else
#define QUILL_EXPORT
#endif
