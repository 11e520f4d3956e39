// Platform differences of the agent library, kept in one place.
#pragma once

// JVMTI version asked for in GetEnv. Every JVMTI function the agent calls
// exists in version 1.0, so any 1.x environment will do.
#if defined(__APPLE__)
#define QUV_JVMTI_VERSION 0x30010021  // JVMTI 1.0.33
#else
#define QUV_JVMTI_VERSION 0x30010166  // JVMTI 1.1.102 (Windows, and Linux)
#endif

// Build switches, fixed at build time; both 0 in every shipped build.
#ifndef QUV_CFG_OBFUSCATION
#define QUV_CFG_OBFUSCATION 0
#endif
#ifndef QUV_CFG_DEBUG_QUV
#define QUV_CFG_DEBUG_QUV 0
#endif
