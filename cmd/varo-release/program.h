// Telling from a file's first bytes what kind of program it is, so that a
// bundle for ARMv7 devices does not carry a daemon built for another
// processor, or a script in its place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varo::release {

// As many of a file's first bytes as the look needs: an ELF header of a
// 64-bit program, or a script's first line up to a length any real one keeps within.
inline constexpr size_t kProgramHeadBytes = 256;

struct ProgramKind {
  bool arm32 = false;  // a 32-bit ARM ELF executable, as the devices run
  std::string what;    // in words: "a 64-bit x86-64 ELF executable", "a script (#!/bin/sh)"
};

// Reads the first bytes of a file (at most kProgramHeadBytes of them).
ProgramKind describeProgram(std::string_view head);

}  // namespace varo::release
