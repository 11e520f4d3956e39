#include <pthread.h>
#include <unistd.h>

#include <cstring>

#include "platform/process_end.h"

uint64_t currentThreadNumber() {
    // pthread_t is an integer on Linux and a pointer on macOS.
    const pthread_t self = pthread_self();
    uint64_t number = 0;
    memcpy(&number, &self, sizeof self < sizeof number ? sizeof self : sizeof number);
    return number;
}

void waitForTheEnd() {
    for (;;) pause();
}
