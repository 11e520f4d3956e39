#include "core/fatal.h"

#include <cstdio>
#include <cstdlib>

void fatal_error(const char* message) {
    fputs("FATAL ERROR, ABORTING: ", stderr);
    fputs(message ? message : "", stderr);
    fputs("\n", stderr);
    exit(-1);
}

void fatal_ioerror(const char* message) {
    perror(message);
    exit(-1);
}
