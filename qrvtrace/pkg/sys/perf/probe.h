// The parts of kernel and user probes that need no monitor: fetch-argument text, probe text
// checks and the ELF symbol lookup that turns a user probe's symbol into a file offset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/error.h"

namespace qrvtrace::sys::perf {

using deep::runtime::Error;

// Trimmed; runs of spaces collapse to one (tabs stay).
std::string normalizeFetchargs(std::string_view args);
// A probe command is one line: text holding a control character could add or remove other
// probes in the same write.
Error checkProbeText(std::string_view what, std::string_view text);

struct elfSymbol {
  std::string name;
  uint64_t value = 0;
};
// A loadable segment from the program headers.
struct elfSegment {
  uint64_t vaddr = 0;
  uint64_t memsz = 0;
  uint64_t offset = 0;
};
struct elfFile {
  int type = 0;  // ET_EXEC, ET_DYN, ...
  std::vector<elfSegment> loads;
  std::vector<elfSymbol> symbols;         // .symtab, empty when stripped
  std::vector<elfSymbol> dynamicSymbols;  // .dynsym
};

std::pair<elfFile, Error> readELF(const std::string& path);
// What to subtract from an address to get its file offset: p_vaddr - p_offset of the first
// loadable segment holding it; 0 when none does.
uint64_t baseAddress(const elfFile& elf, uint64_t address);
// The file offset of the first symbol named `name` in `symbols`; 0 when there is none.
uint64_t symbolOffset(const elfFile& elf, const std::string& name, const std::vector<elfSymbol>& symbols);
// The symbol's file offset in "0x..." form, for a user probe.
std::pair<std::string, Error> resolveSymbol(const std::string& path, const std::string& symbol);

}  // namespace qrvtrace::sys::perf
