// CPU and heap profiles to the files named in the configuration (ProfileCPU, ProfileHeap), from
// gperftools: the CPU profile in its sampling-profiler format (100 Hz, read by pprof), the heap
// profile as its per-call-site report of the memory in use. Heap profiling needs its allocator,
// which sanitizer builds leave out: there it reports that it is not available.
#pragma once

#include <string>

#include "runtime/error.h"

namespace deep::profiling {

// Starts CPU profiling when ProfileCPU is set and heap profiling when ProfileHeap is set; a CPU
// profile file that cannot be created ends the process (status 1).
void Start();
// Stops CPU profiling and writes the profile; then writes the heap profile when ProfileHeap is
// set (a file that cannot be created ends the process, status 1).
void Stop();

// The same, with errors returned.
runtime::Error StartCPUProfile(const std::string& path);
runtime::Error StopCPUProfile();
// Records allocations from now on; the profiler's own periodic dumps (one per GB allocated) go
// beside `path` as path.NNNN.heap.
runtime::Error StartHeapProfile(const std::string& path);
// Writes the live memory by call site to `path` and stops recording.
runtime::Error WriteHeapProfile(const std::string& path);

}  // namespace deep::profiling
