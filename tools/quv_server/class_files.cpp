#include "class_files.h"

#include <unistd.h>

#include <atomic>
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

bool isRegularFile(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

bool staysInside(const std::string& className) {
    if (className.empty() || className[0] == '/') return false;
    size_t start = 0;
    for (size_t i = 0; i <= className.size(); ++i) {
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
    for (int number = 1; std::getline(in, line); ++number) {
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        size_t last = line.find_last_not_of(" \t\r");
        std::string word = line.substr(first, last - first + 1);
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
    if (!isRegularFile(path)) return std::nullopt;
    ClassAnswer answer;
    answer.path = path;
    std::string bytes = readWhole(path);
    if (bytes.empty()) throw std::runtime_error(path + " is empty");
    if (bytes.size() > static_cast<size_t>(INT32_MAX))
        throw std::runtime_error(path + " is too large");
    answer.classBytes.assign(bytes.begin(), bytes.end());
    const std::string idsPath = dir + "/" + className + ".ids";
    if (isRegularFile(idsPath)) {
        try {
            answer.ids = parseIds(readWhole(idsPath));
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(idsPath + ": " + e.what());
        }
    }
    return answer;
}

std::string recordClass(const std::string& dir, const std::string& className, const Bytes& bytes) {
    static std::atomic<unsigned long> sequence{0};
    const std::string path = classFile(dir, className);
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec)
        throw std::runtime_error("cannot create the directory of " + path + ": " + ec.message());
    const std::string temporary =
        path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(sequence.fetch_add(1));
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            fs::remove(temporary, ec);
            throw std::runtime_error("cannot write " + temporary);
        }
    }
    fs::rename(temporary, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw std::runtime_error("cannot rename " + temporary + " to " + path + ": " +
                                 ec.message());
    }
    return path;
}

}  // namespace quvserver
