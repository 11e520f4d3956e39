#include "base/hints.h"

#include "platform/os.h"

const char* const COMPANION_JAR = "quv-agent-companion.jar";

namespace {

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string directoryOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

}  // namespace

std::string companionBesideLibrary(const std::string& libraryPath) {
    const std::string dir = directoryOf(libraryPath);
    if (dir.empty()) return "";
    const char separator = libraryPath[dir.size()];
    const std::string jar = dir + separator + COMPANION_JAR;
    if (pathExists(jar)) return jar;
    const std::string classes = dir + separator + "java" + separator + "companion";
    if (pathExists(classes)) return classes;
    // An installed or unpacked tree whose library is in bin/ (Windows).
    const std::string parent = directoryOf(dir);
    if (!parent.empty()) {
        const std::string libJar = parent + separator + "lib" + separator + COMPANION_JAR;
        if (pathExists(libJar)) return libJar;
    }
    return "";
}

bool bootAppendHoldsCompanion(const std::string& append, char listSeparator,
                              const std::string& companionClass) {
    size_t start = 0;
    while (start <= append.size()) {
        size_t end = append.find(listSeparator, start);
        if (end == std::string::npos) end = append.size();
        std::string entry = append.substr(start, end - start);
        start = end + 1;
        while (entry.size() > 1 && (entry.back() == '/' || entry.back() == '\\')) entry.pop_back();
        if (entry.empty()) continue;
        const size_t slash = entry.find_last_of("/\\");
        if (entry.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos,
                          COMPANION_JAR) == 0)
            return true;
        if (pathExists(entry + "/" + companionClass + ".class")) return true;
    }
    return false;
}

std::string companionHint(const std::string& libraryPath) {
    const std::string start =
        "quv-agent: the companion classes must be on the boot class path: add -Xbootclasspath/a:";
    const std::string found = companionBesideLibrary(libraryPath);
    if (!found.empty()) return start + found;
    return start + "<dir>/" + COMPANION_JAR +
           " (the jar of the agent's release; in a build tree, build/java/companion)";
}

std::string expandHome(const std::string& path, const std::string& home, bool* expanded) {
    *expanded = false;
    if (home.empty() || path.empty() || path[0] != '~') return path;
    if (path.size() > 1 && path[1] != '/' && path[1] != '\\') return path;
    *expanded = true;
    // Avoids a doubled separator: home "/" with "~/logs" gives "" + "/logs". A lone "~" keeps home
    // whole, or "/" would become empty.
    const bool slashTwice = path.size() > 1 && (home.back() == '/' || home.back() == '\\');
    return home.substr(0, home.size() - (slashTwice ? 1 : 0)) + path.substr(1);
}

std::string aotCacheArgument(const std::vector<std::string>& vmArguments) {
    for (const auto& arg : vmArguments) {
        if (startsWith(arg, "-XX:AOTCache=") || startsWith(arg, "-XX:AOTCacheOutput=")) return arg;
        // An off mode does not end the search; a later argument can still match.
        if (startsWith(arg, "-XX:AOTMode=") && arg != "-XX:AOTMode=off") return arg;
    }
    return "";
}
