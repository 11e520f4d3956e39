/*
 * Looks up, records and fingerprints class files below a directory. findClass and recordClass both
 * build their path through classFile, which throws on a name that staysInside refuses, before any
 * file is touched; the reading and writing itself is left to readBelow and writeBelow. overlap
 * compares the two directories by their resolved paths, and treeDigest hashes a whole tree in a
 * fixed order.
 */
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

namespace fs = std::filesystem;

namespace quvserver {

namespace {

std::string classFile(const std::string& dir, const std::string& className) {
    if (!staysInside(className)) {
        throw std::runtime_error("class name \"" + className + "\" would leave " + dir);
    }
    return dir + "/" + className + ".class";
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    return text;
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

std::string recordClass(const std::string& dir, const std::string& className, const Bytes& bytes) {
    const std::string path = classFile(dir, className);
    std::error_code ec;
    // The error code keeps this call from throwing; reporting a failed write is left to
    // writeBelow.
    fs::create_directories(dir, ec);
    writeBelow(dir, className, ".class", bytes);
    return path;
}

std::string overlap(const std::string& classesDir, const std::string& recordDir) {
    std::error_code ec1, ec2;
    fs::path c = fs::canonical(classesDir, ec1);
    fs::path r = fs::canonical(recordDir, ec2);
    // canonical fails on a path that does not exist, and the result is then the same as for no
    // overlap, so both directories must be created before this is called.
    if (ec1 || ec2) return "";
    // Compares whole path components, not characters, so /a/bc is not inside /a/b. Equal paths
    // would count as inside, which is why c == r is tested first.
    auto inside = [](const fs::path& inner, const fs::path& outer) {
        auto i = inner.begin();
        for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
            if (i == inner.end() || *i != *o) return false;
        }
        return true;
    };
    if (c == r) return "--classes and --record name the same directory " + c.string();
    if (inside(r, c))
        return "--record " + r.string() + " lies inside --classes " + c.string() +
               ": a client could plant the classes answered with";
    if (inside(c, r))
        return "--classes " + c.string() + " lies inside --record " + r.string() +
               ": a client could plant the classes answered with";
    return "";
}

std::string treeDigest(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
    if (ec) throw std::runtime_error("cannot read " + dir + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) throw std::runtime_error("cannot read " + dir + ": " + ec.message());
        const fs::path& p = it->path();
        // is_regular_file follows links, so a link to a regular file has to be ruled out
        // separately.
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        const std::string ext = p.extension().string();
        if (ext != ".class" && ext != ".ids") continue;
        names.push_back(p.lexically_relative(dir).generic_string());
    }
    // Directory iteration has no set order. Sorting the names, which are relative and use '/',
    // makes the digest independent of that order and of where DIR lies.
    std::sort(names.begin(), names.end());
    md5_t ctx;
    md5_init(&ctx);
    for (const std::string& name : names) {
        std::string content = readWhole(dir + "/" + name);
        // Name and size, each ended by a NUL, mark where one file stops and the next begins. A
        // 3-byte A.class adds "A.class", NUL, "3", NUL and then its bytes; an empty file still
        // adds its head.
        std::string head = name + '\0' + std::to_string(content.size()) + '\0';
        md5_process(&ctx, head.data(), static_cast<unsigned int>(head.size()));
        // md5_process is given its length as an unsigned int, so large contents go in pieces of at
        // most 1 GiB: 2.5 GiB is fed as 1, 1 and 0.5.
        for (size_t at = 0; at < content.size(); at += 1u << 30) {
            size_t k = std::min(content.size() - at, size_t(1) << 30);
            md5_process(&ctx, content.data() + at, static_cast<unsigned int>(k));
        }
    }
    unsigned char sig[MD5_SIZE];
    md5_finish(&ctx, sig);
    char text[MD5_STRING_SIZE];
    md5_sig_to_string(sig, text, sizeof text);
    return text;
}

}  // namespace quvserver
