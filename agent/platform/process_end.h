// What a fatal exit needs of the platform (process_end_posix.cpp,
// process_end_windows.cpp): the calling thread's number and a wait that never
// ends, both without allocating, taking a lock or creating thread-local
// storage, since they run while the process is being ended, also with the
// heap exhausted and on threads the C++ library did not start.
#pragma once

#include <cstdint>

// The calling thread, as a number no other live thread has.
uint64_t currentThreadNumber();

// Blocks the calling thread until the process ends.
[[noreturn]] void waitForTheEnd();
