// CPU and heap profiles to the files named in the configuration (ProfileCPU, ProfileHeap).
//
// The CPU profile samples every thread's stack on the process's CPU clock (SIGPROF, 100 Hz)
// and is written in the legacy binary CPU-profile format that pprof reads. The heap profile is
// the C library's report of the memory in use (malloc_info XML): this platform has no per-site
// heap profiler without an extra library.
#pragma once

#include <string>

#include "runtime/error.h"

namespace deep::profiling {

// Starts CPU profiling when ProfileCPU is set; a file that cannot be created ends the process
// (status 1).
void Start();
// Stops CPU profiling and writes the profile; then writes the heap profile when ProfileHeap is
// set (a file that cannot be created ends the process, status 1).
void Stop();

// The same, with errors returned.
runtime::Error StartCPUProfile(const std::string& path);
runtime::Error StopCPUProfile();
runtime::Error WriteHeapProfile(const std::string& path);

}  // namespace deep::profiling
