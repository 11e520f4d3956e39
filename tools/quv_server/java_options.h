// The options quv-server prints for a user to add to `java`: the agent
// library, the server's address and the companion classes, quoted for the
// shell the user pastes them into, with the paths of the layout the server
// was installed in.
#pragma once

#include <string>

namespace quvserver {

enum class Shell {
    Posix,  // sh, bash: single quotes
    Cmd,    // Windows' cmd: double quotes, read back by java.exe's argument parser
};

// The shell of the system the program was built for.
Shell nativeShell();

// A word as the shell passes it unchanged.
std::string shellWord(const std::string& word, Shell shell);

// Where the agent library and the companion classes lie, beside the program
// in a build tree, or in an installed (packaged) tree: on Linux and macOS
// the library and the jar in ../lib; on Windows the DLL beside the program
// in bin\ and the jar in ..\lib. Paths are joined with the shell's system's
// separator.
struct Layout {
    std::string agent;
    std::string companion;
};
Layout buildLayout(const std::string& programDir, const std::string& agentFile, Shell shell);
Layout installedLayout(const std::string& programDir, const std::string& agentFile, Shell shell);

// "-agentpath:... -Dcollector-host=... -Dcollector-port=...", and
// "-Xbootclasspath/a:..." when companion is not empty: the agent appends the
// companion jar beside it by itself, so only companion classes put elsewhere
// need the flag.
std::string javaOptions(const std::string& agent, const std::string& host, int port,
                        const std::string& companion, Shell shell);

}  // namespace quvserver
