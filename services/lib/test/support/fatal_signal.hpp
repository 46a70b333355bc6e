#pragma once
// A test program that a fatal signal ends (an abort from an assertion deep
// in a library, a segmentation fault) says on stderr which test it was
// running and the stack that raised the signal, then dies by that signal as
// it would have. Without it ctest shows only "Subprocess aborted".

namespace kavro::test {

// Installs the handlers; once, from main, after InitGoogleTest.
void report_fatal_signals();

}  // namespace kavro::test
