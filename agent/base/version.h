// The project's version, one string for the agent, its tools and its packages.
#pragma once

#ifndef QUV_VERSION
#define QUV_VERSION "2.3.0"
#endif

inline const char* agentVersion() { return QUV_VERSION; }
