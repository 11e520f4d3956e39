// Agent start-up, the handshake, the configuration block and shutdown, seen
// from a real JVM.
#include <gtest/gtest.h>
