// The JVMTI version asked for in GetEnv; every function the agent calls exists in 1.0.
#pragma once

#if defined(__APPLE__)
#define QUV_JVMTI_VERSION 0x30010021  // JVMTI 1.0.33
#else
#define QUV_JVMTI_VERSION 0x30010166  // JVMTI 1.1.102 (Windows, and Linux)
#endif
