#include "class_files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "cache/md5.h"
#include "dir_files.h"
#include "log_text.h"

namespace fs = std::filesystem;

namespace quvserver {

namespace {

std::string classFile(const std::string& dir, const std::string& className) {
    if (!staysInside(className)) {
        throw std::runtime_error("class name \"" + escapeText(className) + "\" would leave " + dir);
    }
    return dir + "/" + className + ".class";
}

// The directory and every directory above it, up to the root, by id.
std::vector<DirId> upToRoot(const std::string& dir) {
    std::vector<DirId> ids;
    std::string p = dir;
    for (int level = 0; level < 4096; ++level) {
        auto id = dirIdOf(p);
        if (!id || (!ids.empty() && ids.back() == *id)) break;  // the root is its own parent
        ids.push_back(*id);
        p += "/..";
    }
    return ids;
}

}  // namespace

bool staysInside(const std::string& className) {
    if (className.empty() || className[0] == '/') return false;
    size_t start = 0;
    for (size_t i = 0; i <= className.size(); ++i) {
        // A '/' is imagined after the last character, so the final segment is checked by the same
        // code. "a/" is refused for its empty last segment, and "a/../b" for its second one.
        char c = i < className.size() ? className[i] : '/';
        if (c == '\\' || c == '\0') return false;
        if (c != '/') continue;
        std::string segment = className.substr(start, i - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        start = i + 1;
    }
    return true;
}

std::vector<int32_t> parseIds(const std::string& text) {
    std::vector<int32_t> ids;
    std::istringstream in(text);
    std::string line;
    // Blank lines are skipped but still counted, so the number in an error matches the line in the
    // file.
    for (int number = 1; std::getline(in, line); ++number) {
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        size_t last = line.find_last_not_of(" \t\r");
        std::string word = line.substr(first, last - first + 1);
        // strtoll sets errno on overflow but does not clear it on success, so an old value would
        // look like a failure. "12x" is caught by *end, and 2147483648 fits a long long but is
        // caught by the INT32_MAX test.
        errno = 0;
        char* end = nullptr;
        long long v = std::strtoll(word.c_str(), &end, 10);
        if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) {
            throw std::runtime_error("line " + std::to_string(number) +
                                     " is not a 32-bit integer: \"" + word + "\"");
        }
        ids.push_back(static_cast<int32_t>(v));
    }
    return ids;
}

std::optional<ClassAnswer> findClass(const std::string& dir, const std::string& className) {
    const std::string path = classFile(dir, className);
    // The results come in the order of the suffixes: files[0] is the .class and files[1] the .ids.
    // A missing .ids is no error and leaves ids empty.
    std::vector<std::optional<std::string>> files = readBelow(dir, className, {".class", ".ids"});
    if (!files[0]) return std::nullopt;
    if (files[0]->empty()) throw std::runtime_error(path + " is empty");
    ClassAnswer answer;
    answer.path = path;
    answer.classBytes.assign(files[0]->begin(), files[0]->end());
    if (files[1]) {
        try {
            answer.ids = parseIds(*files[1]);
        } catch (const std::runtime_error& e) {
            // parseIds knows only the line number, so the file's path is put in front here.
            throw std::runtime_error(dir + "/" + className + ".ids: " + e.what());
        }
    }
    return answer;
}

std::string recordClass(const std::string& dir, const std::string& className, const Bytes& bytes,
                        const DirIds& forbidden) {
    const std::string path = classFile(dir, className);
    const std::string shown = "class name \"" + escapeText(className) + "\"";
    for (char c : className) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            throw std::runtime_error(shown + " holds control characters: not recorded");
    }
    if (static_cast<size_t>(std::count(className.begin(), className.end(), '/')) >=
        kMaxRecordDepth) {
        throw std::runtime_error(shown + " has more than " + std::to_string(kMaxRecordDepth) +
                                 " levels: not recorded");
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    writeBelow(dir, className, ".class", bytes, forbidden);
    return path;
}

std::string overlap(const std::string& classesDir, const DirIds& classesDirs,
                    const std::string& recordDir) {
    const std::vector<DirId> recordUp = upToRoot(recordDir);
    const std::vector<DirId> classesUp = upToRoot(classesDir);
    if (recordUp.empty() || classesUp.empty()) return "";
    if (recordUp[0] == classesUp[0])
        return "--classes " + classesDir + " and --record " + recordDir + " are the same directory";
    for (const DirId& id : recordUp) {
        if (classesDirs.count(id))
            return "--record " + recordDir + " lies inside --classes " + classesDir;
    }
    if (std::find(classesUp.begin(), classesUp.end(), recordUp[0]) != classesUp.end())
        return "--classes " + classesDir + " lies inside --record " + recordDir;
    return "";
}

ClassTree loadTree(const std::string& dir) {
    ClassTree tree;
    std::error_code ec;
    if (auto id = dirIdOf(dir)) tree.directories.insert(*id);
    fs::recursive_directory_iterator it(fs::u8path(dir), fs::directory_options::none, ec), end;
    if (ec) throw std::runtime_error("cannot read " + dir + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) throw std::runtime_error("cannot read " + dir + ": " + ec.message());
        if (it->is_symlink(ec)) continue;
        const fs::path& p = it->path();
        if (it->is_directory(ec)) {
            if (auto id = dirIdOf(p.u8string())) tree.directories.insert(*id);
            continue;
        }
        if (!it->is_regular_file(ec) || p.extension() != ".class") continue;
        std::string name = p.lexically_relative(fs::u8path(dir)).generic_u8string();
        name.resize(name.size() - 6);  // ".class"
        try {
            if (auto found = findClass(dir, name)) tree.classes[name] = std::move(*found);
        } catch (const std::exception& e) {
            tree.skipped.push_back(e.what());
        }
    }
    md5_t ctx;
    md5_init(&ctx);
    auto add = [&ctx](const void* data, size_t n) {
        const char* at = static_cast<const char*>(data);
        for (size_t k; n > 0; n -= k, at += k) {
            k = std::min(n, size_t(1) << 30);
            md5_process(&ctx, at, static_cast<unsigned int>(k));
        }
    };
    for (const auto& [name, answer] : tree.classes) {
        std::string head = name + '\0' + std::to_string(answer.classBytes.size()) + '\0' +
                           std::to_string(answer.ids.size()) + '\0';
        add(head.data(), head.size());
        add(answer.classBytes.data(), answer.classBytes.size());
        for (int32_t id : answer.ids) {
            const std::string text = std::to_string(id) + '\n';
            add(text.data(), text.size());
        }
    }
    unsigned char sig[MD5_SIZE];
    md5_finish(&ctx, sig);
    char text[MD5_STRING_SIZE];
    md5_sig_to_string(sig, text, sizeof text);
    tree.digest = text;
    return tree;
}

}  // namespace quvserver
