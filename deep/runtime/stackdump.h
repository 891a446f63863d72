// Writes the stack of every thread of the process to a descriptor, for fatal exits.
#pragma once

namespace deep::runtime {

// Prepares the signal handler the dump uses; call once at start-up, before threads start.
void InstallStackDump();

// Writes "thread <tid> [<name>]:" and that thread's frames for each thread, the caller's first.
// Threads that do not answer within a short time are listed without frames.
void DumpAllStacks(int fd);

}  // namespace deep::runtime
