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

std::string companionHint(const std::string& libraryPath) {
    const std::string start =
        "quv-agent: the companion classes must be on the boot class path: add -Xbootclasspath/a:";
    const std::string dir = directoryOf(libraryPath);
    if (!dir.empty()) {
        const char separator = libraryPath[dir.size()];
        const std::string jar = dir + separator + COMPANION_JAR;
        if (pathExists(jar)) return start + jar;
        const std::string classes = dir + separator + "java" + separator + "companion";
        if (pathExists(classes)) return start + classes;
        // An installed or unpacked tree whose library is in bin/ (Windows).
        const std::string parent = directoryOf(dir);
        if (!parent.empty()) {
            const std::string libJar = parent + separator + "lib" + separator + COMPANION_JAR;
            if (pathExists(libJar)) return start + libJar;
        }
    }
    return start + "<dir>/" + COMPANION_JAR +
           " (the jar of the agent's release; in a build tree, build/java/companion)";
}

std::string expandHome(const std::string& path, const std::string& home, bool* expanded) {
    *expanded = false;
    if (home.empty() || path.empty() || path[0] != '~') return path;
    if (path.size() > 1 && path[1] != '/' && path[1] != '\\') return path;
    *expanded = true;
    const bool slashTwice = path.size() > 1 && (home.back() == '/' || home.back() == '\\');
    return home.substr(0, home.size() - (slashTwice ? 1 : 0)) + path.substr(1);
}

std::string aotCacheArgument(const std::vector<std::string>& vmArguments) {
    for (const auto& arg : vmArguments) {
        if (startsWith(arg, "-XX:AOTCache=") || startsWith(arg, "-XX:AOTCacheOutput=")) return arg;
        if (startsWith(arg, "-XX:AOTMode=") && arg != "-XX:AOTMode=off") return arg;
    }
    return "";
}
