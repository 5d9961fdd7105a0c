/*
 * Describes a file from its first bytes, in words for the publisher and as a flag for 32-bit ARM
 * executables. describeProgram sorts out empty files, scripts and non-ELF data first, then reads
 * the ELF type and machine with half and names them through machineText and typeText. It keeps no
 * state and opens no file; the caller supplies the bytes.
 */
#include "cmd/varo-release/program.h"

#include <elf.h>

#include <cstdint>

#include "internal/base/text.h"

namespace varo::release {
namespace {

// The ELF header's fields up to e_machine: identification, e_type, e_machine.
constexpr size_t kElfTypeAt = EI_NIDENT;
constexpr size_t kElfMachineAt = EI_NIDENT + 2;
// 16 identification bytes and two 2-byte fields make 20. These offsets are the same in 32-bit and
// 64-bit ELF files.
constexpr size_t kElfHeadBytes = EI_NIDENT + 4;

// Bytes 28 00 (hex) give 40, EM_ARM, in little-endian order. The casts stop bytes above 7F from
// being sign-extended. The caller must make sure that at + 1 lies within head.
uint16_t half(std::string_view head, size_t at, bool bigEndian) {
  const auto b0 = static_cast<unsigned char>(head[at]);
  const auto b1 = static_cast<unsigned char>(head[at + 1]);
  return static_cast<uint16_t>(bigEndian ? (b0 << 8) | b1 : (b1 << 8) | b0);
}

std::string machineText(uint16_t machine) {
  switch (machine) {
    case EM_ARM: return "ARM";
    case EM_386: return "x86";
    case EM_X86_64: return "x86-64";
    case EM_AARCH64: return "ARM64 (AArch64)";
    case EM_MIPS: return "MIPS";
    case EM_PPC: return "PowerPC";
    case EM_PPC64: return "PowerPC 64";
    case EM_RISCV: return "RISC-V";
    default: return "machine " + std::to_string(machine);
  }
}

std::string typeText(uint16_t type) {
  switch (type) {
    case ET_EXEC:
    // Position-independent executables carry ET_DYN, as shared libraries do, so both are called
    // executable.
    case ET_DYN: return "executable";
    case ET_REL: return "object file";
    case ET_CORE: return "core dump";
    default: return "file of type " + std::to_string(type);
  }
}

}  // namespace

ProgramKind describeProgram(std::string_view head) {
  if (head.empty()) return {false, "an empty file"};
  if (head.starts_with("#!")) {
    // Without a newline, find gives npos and substr takes the whole head.
    std::string_view line = head.substr(0, head.find('\n'));
    return {false, "a script (" + shownText(trimSpace(line)) + ")"};
  }
  if (!head.starts_with(ELFMAG)) return {false, "neither an ELF program nor a script"};
  // Must precede the reads below, which index up to byte 19.
  if (head.size() < kElfHeadBytes) return {false, "a cut-off ELF file"};
  const auto cls = static_cast<unsigned char>(head[EI_CLASS]);
  const bool bigEndian = static_cast<unsigned char>(head[EI_DATA]) == ELFDATA2MSB;
  const uint16_t type = half(head, kElfTypeAt, bigEndian);
  const uint16_t machine = half(head, kElfMachineAt, bigEndian);
  const std::string bits = cls == ELFCLASS32 ? "32-bit " : cls == ELFCLASS64 ? "64-bit " : "";
  ProgramKind k;
  k.arm32 = cls == ELFCLASS32 && machine == EM_ARM && (type == ET_EXEC || type == ET_DYN);
  // An unknown class leaves bits empty and changes the word order: "an ELF executable for ARM".
  k.what = bits.empty() ? "an ELF " + typeText(type) + " for " + machineText(machine)
                        : "a " + bits + machineText(machine) + " ELF " + typeText(type);
  return k;
}

}  // namespace varo::release
