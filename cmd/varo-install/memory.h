// When memory runs out. The program is loaded with a reserve of address
// space it never touches; the first allocation that fails gives it back
// and ends the step with std::bad_alloc, so that the run still ends as it
// should: the daemon started again after the stop, the status file and the
// -json object written, "out of memory" said once. Should even that run
// short, the last words, kept ready without allocating, are written instead
// of an abort.
#pragma once

namespace varo::cmd {

// Sets the handlers up. Once, first thing in main.
void guardMemory();

// Gives the reserve back, if it is still held: for the end of a run that
// failed for want of memory outside C++ (a library's own allocation).
void releaseReserve();

// The device's profile name (a text that lives as long as the program),
// for the -json object of the last words; until it is known, null.
void lastWordsDevice(const char* device);

// Writes the last words without allocating: "\n!! out of memory\n" on
// standard error or, with -json, the object of a run that failed for want
// of memory, with the device and the process id.
void sayLastWords();

}  // namespace varo::cmd
