/*
 * Registers kernel and user-space probes through the tracing filesystem, and turns symbol names
 * into file offsets by reading ELF files. RegisterKprobe and RegisterUprobe reject probe text
 * holding control characters, then take the monitor's lock. They build a probe name unique to the
 * process and append one definition line to kprobe_events or uprobe_events. They then register the
 * matching trace event, and remove the definition again if that registration fails. For uprobes,
 * readELF collects the PT_LOAD segments and both symbol tables, and symbolOffset turns a symbol's
 * virtual address into the file offset the kernel expects.
 */
#include "pkg/sys/perf/probe.h"

#include <elf.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "pkg/log/log.h"
#include "pkg/sys/perf/monitor.h"
#include "runtime/strings.h"

namespace qrvtrace::sys::perf {

using deep::runtime::Quote;
using deep::runtime::Sprintf;

// Trims leading and trailing whitespace and collapses runs of spaces into one, so "  a   b "
// becomes "a b". Only the space character is collapsed; inner tabs are kept.
std::string normalizeFetchargs(std::string_view args) {
  while (!args.empty() && std::isspace(static_cast<unsigned char>(args.front()))) args.remove_prefix(1);
  while (!args.empty() && std::isspace(static_cast<unsigned char>(args.back()))) args.remove_suffix(1);
  std::string out;
  for (char c : args) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

Error checkProbeText(std::string_view what, std::string_view text) {
  for (unsigned char c : text) {
    // Bytes below 0x20 and DEL are refused, so a newline cannot split the text into extra command
    // lines once sendTraceCommand writes it.
    if (c < 0x20 || c == 0x7f) {
      return Error::New(Sprintf("Probe %.*s %s holds a control character", static_cast<int>(what.size()), what.data(),
                                Quote(text).c_str()));
    }
  }
  return Error();
}

namespace {

Error elfError(const std::string& path) { return Error::New(path + ": " + elf_errmsg(-1)); }

// The symbols of the first section of `type`; none when there is no such section.
std::vector<elfSymbol> readSymbols(Elf* elf, Elf64_Word type) {
  std::vector<elfSymbol> out;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr || shdr.sh_type != type) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    // With no data or a zero entry size, an empty list is returned instead of dividing by zero,
    // and later sections of the same type are not searched.
    if (data == nullptr || shdr.sh_entsize == 0) return out;
    const size_t count = shdr.sh_size / shdr.sh_entsize;
    for (size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) break;  // past the section's data
      const char* name = elf_strptr(elf, shdr.sh_link, sym.st_name);
      // Symbols whose name cannot be read from the linked string table are skipped rather than
      // failing the whole table.
      if (name == nullptr) continue;
      out.push_back({name, sym.st_value});
    }
    return out;
  }
  return out;
}

}  // namespace

std::pair<elfFile, Error> readELF(const std::string& path) {
  // libelf requires elf_version before elf_begin, or elf_begin fails.
  elf_version(EV_CURRENT);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, Error::FromErrno(errno, "open " + path)};
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  // Every exit path goes through done, which ends the Elf handle and closes the descriptor, then
  // passes the given error through.
  auto done = [&](Error err) {
    if (elf != nullptr) elf_end(elf);
    ::close(fd);
    return err;
  };
  elfFile f;
  GElf_Ehdr ehdr;
  if (elf == nullptr) return {{}, done(elfError(path))};
  // libelf opens any file; one that is not ELF leaves it no error to report.
  if (elf_kind(elf) != ELF_K_ELF) return {{}, done(Error::New(path + ": not an ELF file"))};
  if (gelf_getehdr(elf, &ehdr) == nullptr) return {{}, done(elfError(path))};
  f.type = ehdr.e_type;
  size_t phnum = 0;
  if (elf_getphdrnum(elf, &phnum) != 0) return {{}, done(elfError(path))};
  for (size_t i = 0; i < phnum; ++i) {
    GElf_Phdr ph;
    if (gelf_getphdr(elf, static_cast<int>(i), &ph) == nullptr) return {{}, done(elfError(path))};
    // Only loadable segments are kept; baseAddress needs their vaddr, memsz and file offset.
    if (ph.p_type == PT_LOAD) f.loads.push_back({ph.p_vaddr, ph.p_memsz, ph.p_offset});
  }
  f.symbols = readSymbols(elf, SHT_SYMTAB);
  f.dynamicSymbols = readSymbols(elf, SHT_DYNSYM);
  (void)done(Error());
  return {std::move(f), Error()};
}

// Finds the loadable segment holding address and returns vaddr minus offset. For a segment at
// vaddr 0x401000 with offset 0x1000, the base is 0x400000, so a symbol at 0x401234 maps to file
// offset 0x1234. It returns 0 when no segment covers the address, leaving the address unchanged.
uint64_t baseAddress(const elfFile& elf, uint64_t address) {
  for (const elfSegment& s : elf.loads) {
    // Subtracting before comparing avoids the overflow that vaddr + memsz could hit.
    if (address >= s.vaddr && address - s.vaddr < s.memsz) return s.vaddr - s.offset;
  }
  return 0;
}

// The first symbol with that name wins. A result of 0 also means "not found", so a symbol that
// lands at offset 0 looks missing to callers.
uint64_t symbolOffset(const elfFile& elf, const std::string& name, const std::vector<elfSymbol>& symbols) {
  for (const elfSymbol& s : symbols) {
    if (s.name == name) return s.value - baseAddress(elf, s.value);
  }
  return 0;
}

std::pair<std::string, Error> resolveSymbol(const std::string& path, const std::string& symbol) {
  auto [elf, err] = readELF(path);
  if (err) return {"", err};
  if (elf.type != ET_EXEC && elf.type != ET_DYN) {
    return {"", Error::New(Sprintf("Executable is of unsupported ELF type %d", elf.type))};
  }
  uint64_t offset = symbolOffset(elf, symbol, elf.symbols);
  // The static table is tried first; the dynamic table covers stripped binaries that keep only
  // .dynsym.
  if (offset == 0) offset = symbolOffset(elf, symbol, elf.dynamicSymbols);
  if (offset == 0) {
    return {"", Error::New(Sprintf("Symbol %s not found in %s", Quote(symbol).c_str(), Quote(path).c_str()))};
  }
  // The offset is written as hex with a 0x prefix, e.g. 0x1234, ready to follow "path:" in a
  // uprobe definition.
  return {Sprintf("%#llx", static_cast<unsigned long long>(offset)), Error()};
}

std::string EventMonitor::newProbeName() {
  // The pid keeps names apart between processes, and the counter, bumped under the monitor's lock,
  // keeps them apart within one.
  return Sprintf("vespid77/sensor_%d_%llu", static_cast<int>(::getpid()),
                 static_cast<unsigned long long>(++nextProbeID));
}

Error EventMonitor::sendTraceCommand(const std::string& file, const std::string& command) {
  auto [path, perr] = tracingPath(tracingDir, file);
  if (perr) return perr;
  // No kprobes in a kernel is a failed registration, not the end of the process.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    return Error::New(Sprintf("Couldn't open %s WO+A: %s", path.c_str(), Error::FromErrno(errno).Text().c_str()));
  }
  Error err;
  const ssize_t n = ::write(fd, command.data(), command.size());
  if (n < 0) {
    err = Error::FromErrno(errno, "write " + path);
  } else if (static_cast<size_t>(n) != command.size()) {
    err = Error::New("short write to " + path);
  }
  ::close(fd);
  return err;
}

Error EventMonitor::addKprobe(const std::string& name, const std::string& address, bool onReturn,
                              const std::string& output) {
  const std::string cmd =
      Sprintf("%c:%s %s %s", onReturn ? 'r' : 'p', name.c_str(), address.c_str(), normalizeFetchargs(output).c_str());
  log::Verbose(log::kSetup, Sprintf("Adding kprobe: '%s'", cmd.c_str()));
  return sendTraceCommand("kprobe_events", cmd);
}

Error EventMonitor::addUprobe(const std::string& name, const std::string& path, const std::string& address,
                              bool onReturn, const std::string& output) {
  const std::string cmd = Sprintf("%c:%s %s:%s %s", onReturn ? 'r' : 'p', name.c_str(), path.c_str(), address.c_str(),
                                  normalizeFetchargs(output).c_str());
  log::Verbose(log::kSetup, Sprintf("Adding uprobe: '%s'", cmd.c_str()));
  return sendTraceCommand("uprobe_events", cmd);
}

// A "-:" line deletes the named probe definition from the matching events file.
Error EventMonitor::removeKprobe(const std::string& name) { return sendTraceCommand("kprobe_events", "-:" + name); }
Error EventMonitor::removeUprobe(const std::string& name) { return sendTraceCommand("uprobe_events", "-:" + name); }

std::pair<uint64_t, Error> EventMonitor::registerProbeLocked(const std::string& name, TraceEventDecoderFn fn,
                                                             const registerEventOptions& opts, EventType type) {
  auto [id, err] = newRegisteredTraceEvent(name, std::move(fn), opts, type);
  // The removal result is discarded, so the caller sees the registration error rather than any
  // cleanup error.
  if (err) (void)(type == EventTypeKprobe ? removeKprobe(name) : removeUprobe(name));  // the registration error wins
  return {id, err};
}

std::pair<uint64_t, Error> EventMonitor::RegisterKprobe(const std::string& address, bool onReturn,
                                                        const std::string& output, TraceEventDecoderFn fn,
                                                        std::initializer_list<RegisterEventOption> options) {
  registerEventOptions opts;
  for (const auto& o : options) o(opts);
  if (Error err = checkProbeText("address", address)) return {0, err};
  if (Error err = checkProbeText("fetch arguments", output)) return {0, err};
  // The lock is held from naming through event registration; registerProbeLocked relies on it
  // being held.
  std::lock_guard l(lock);
  const std::string name = newProbeName();
  if (Error err = addKprobe(name, address, onReturn, output)) return {0, err};
  return registerProbeLocked(name, std::move(fn), opts, EventTypeKprobe);
}

std::pair<uint64_t, Error> EventMonitor::RegisterUprobe(const std::string& path, const std::string& address,
                                                        bool onReturn, const std::string& output,
                                                        TraceEventDecoderFn fn,
                                                        std::initializer_list<RegisterEventOption> options) {
  registerEventOptions opts;
  for (const auto& o : options) o(opts);
  // This check must come before the address[0] read below, which would be out of range on an empty
  // string.
  if (address.empty()) return {0, Error::New("Uprobe needs an address or a symbol")};
  for (const auto& [what, text] : {std::pair<const char*, const std::string&>{"path", path},
                                   {"address", address},
                                   {"fetch arguments", output}}) {
    if (Error err = checkProbeText(what, text)) return {0, err};
  }
  std::string where = address;
  // A leading letter or underscore marks a symbol to resolve in the file, while anything else,
  // such as "0x1234", is passed through as given. Resolution happens before the lock is taken, so
  // ELF reading does not hold it.
  if (address[0] == '_' || std::isalpha(static_cast<unsigned char>(address[0]))) {
    auto [offset, err] = resolveSymbol(path, address);
    if (err) return {0, err};
    where = offset;
  }
  std::lock_guard l(lock);
  const std::string name = newProbeName();
  if (Error err = addUprobe(name, path, where, onReturn, output)) return {0, err};
  return registerProbeLocked(name, std::move(fn), opts, EventTypeUprobe);
}

}  // namespace qrvtrace::sys::perf
