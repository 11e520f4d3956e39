#include "java_options.h"

namespace quvserver {

namespace {

char separator(Shell shell) { return shell == Shell::Cmd ? '\\' : '/'; }

std::string join(std::string dir, const std::string& name, Shell shell) {
    const char sep = separator(shell);
    while (dir.size() > 1 && (dir.back() == '/' || dir.back() == sep)) dir.pop_back();
    return dir + sep + name;
}

std::string parentOf(const std::string& dir, Shell shell) {
    std::string d = dir;
    const char sep = separator(shell);
    while (d.size() > 1 && (d.back() == '/' || d.back() == sep)) d.pop_back();
    const size_t at = d.find_last_of(shell == Shell::Cmd ? "\\/" : "/");
    if (at == std::string::npos) return "..";
    if (at == 0 || (shell == Shell::Cmd && at == 2 && d[1] == ':')) return d.substr(0, at + 1);
    return d.substr(0, at);
}

}  // namespace

Shell nativeShell() {
#ifdef _WIN32
    return Shell::Cmd;
#else
    return Shell::Posix;
#endif
}

std::string shellWord(const std::string& word, Shell shell) {
    if (shell == Shell::Posix) {
        if (!word.empty() &&
            word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                   "/._-+=:,@%") == std::string::npos)
            return word;
        std::string q = "'";
        for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    }
    // cmd keeps what is inside double quotes together and takes no character
    // in it for its own (but %); java.exe then reads the word back by the
    // C runtime's rules: a quote is written \", and backslashes are doubled
    // only before a quote.
    if (!word.empty() && word.find_first_of(" \t\"&|<>^()%!") == std::string::npos) return word;
    std::string q = "\"";
    size_t slashes = 0;
    for (char c : word) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        if (c == '"') {
            q.append(2 * slashes + 1, '\\');
        } else {
            q.append(slashes, '\\');
        }
        slashes = 0;
        q += c;
    }
    q.append(2 * slashes, '\\');
    return q + "\"";
}

Layout buildLayout(const std::string& programDir, const std::string& agentFile, Shell shell) {
    return {join(programDir, agentFile, shell),
            join(join(programDir, "java", shell), "companion", shell)};
}

Layout installedLayout(const std::string& programDir, const std::string& agentFile, Shell shell) {
    const std::string lib = join(parentOf(programDir, shell), "lib", shell);
    return {shell == Shell::Cmd ? join(programDir, agentFile, shell) : join(lib, agentFile, shell),
            join(lib, "quv-agent-companion.jar", shell)};
}

std::string javaOptions(const std::string& agent, const std::string& host, int port,
                        const std::string& companion, Shell shell) {
    // sh takes a quoted part inside a word; cmd users expect the whole word quoted.
    auto word = [shell](const std::string& option, const std::string& value) {
        return shell == Shell::Posix ? option + shellWord(value, shell)
                                     : shellWord(option + value, shell);
    };
    return word("-agentpath:", agent) + " " + word("-Dcollector-host=", host) +
           " -Dcollector-port=" + std::to_string(port) +
           (companion.empty() ? "" : " " + word("-Xbootclasspath/a:", companion));
}

}  // namespace quvserver
