// Which classes the agent sends for instrumentation, by name alone.
#pragma once

// False for the agent's own companion package and, depending on the build
// switches and the server's configuration, for debugging-only or core classes.
// Plain prefix comparisons: a turned-away class costs nothing more.
bool isClassSelected(const char* name);
