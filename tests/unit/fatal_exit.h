// The exit status of the agent's fatal exits, exit(-1), as a death test sees
// it: 255 from a POSIX wait status, -1 from a Windows exit code.
#pragma once

#include <gtest/gtest.h>

inline ::testing::ExitedWithCode fatalExitStatus() {
#if defined(_WIN32)
    return ::testing::ExitedWithCode(-1);
#else
    return ::testing::ExitedWithCode(255);
#endif
}
