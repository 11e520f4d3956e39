#include "export.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "args.h"
#include "cache/cache_rules.h"
#include "cache/md5.h"
#include "cache/preinstrumented_index.h"
#include "cache_commands.h"
#include "cache_scan.h"
#include "zip_copy.h"

namespace fs = std::filesystem;

namespace quvcache {

namespace {

bool takesValue(const std::string& arg) { return arg == "--cache" || arg == "--output"; }

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string md5Text(const Bytes& bytes) {
    unsigned char digest[MD5_SIZE];
    char text[MD5_STRING_SIZE];
    md5_buffer(bytes.data(), static_cast<unsigned int>(bytes.size()), digest);
    md5_sig_to_string(digest, text, MD5_STRING_SIZE);
    return text;
}

bool readFile(const fs::path& path, Bytes* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Written beside the target and renamed into place: a reader never sees half a file.
bool writeFile(const fs::path& path, const Bytes& bytes, std::string* error) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    const fs::path temporary = path.string() + ".quv-export.tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            *error = "cannot write " + temporary.string();
            fs::remove(temporary, ec);
            return false;
        }
    }
    fs::rename(temporary, path, ec);
    if (ec) {
        *error = "cannot rename " + temporary.string() + ": " + ec.message();
        fs::remove(temporary, ec);
        return false;
    }
    return true;
}

// The internal class name of a class file's path in a jar or directory; ""
// for what is no class the VM loads by that name (module-info, META-INF).
std::string classNameOfPath(std::string path) {
    if (!endsWith(path, ".class")) return "";
    // A multi-release jar's versioned copy is loaded under the plain name.
    const std::string versions = "META-INF/versions/";
    if (path.compare(0, versions.size(), versions) == 0) {
        const size_t slash = path.find('/', versions.size());
        if (slash == std::string::npos) return "";
        path = path.substr(slash + 1);
    }
    if (path.compare(0, 9, "META-INF/") == 0) return "";
    std::string name = path.substr(0, path.size() - 6);
    if (name == "module-info" || endsWith(name, "/module-info") || name.empty()) return "";
    return name;
}

// A signed jar's signature files: META-INF/*.SF, .RSA, .DSA, .EC, SIG-*.
bool isSignatureFile(const std::string& path) {
    if (path.compare(0, 9, "META-INF/") != 0) return false;
    std::string file = path.substr(9);
    if (file.empty() || file.find('/') != std::string::npos) return false;
    std::transform(file.begin(), file.end(), file.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return endsWith(file, ".SF") || endsWith(file, ".RSA") || endsWith(file, ".DSA") ||
           endsWith(file, ".EC") || file.compare(0, 4, "SIG-") == 0;
}

struct Counts {
    size_t classes = 0, instrumented = 0, unchanged = 0, lacking = 0;
    void add(const Counts& o) {
        classes += o.classes;
        instrumented += o.instrumented;
        unchanged += o.unchanged;
        lacking += o.lacking;
    }
};

class Exporter {
  public:
    Exporter(const Configuration& config, std::ostream& err) : config_(config), err_(err) {
        index_.prefix = config.prefix;
    }

    // The class's exported bytes: *replacement set (and true) when the cache
    // has it instrumented. Counts it and adds it to the index.
    bool exportClass(const std::string& name, const Bytes& original, Bytes* replacement,
                     Counts* counts) {
        ++counts->classes;
        const std::string md5 = md5Text(original);
        std::string stem = name;
        std::replace(stem.begin(), stem.end(), '$', '_');
        stem += "." + md5;
        const auto entry = config_.entries.find(stem);
        if (!isCacheableName(name.c_str(), name.size()) || entry == config_.entries.end() ||
            !entry->second.whole()) {
            ++counts->lacking;
            return false;
        }
        PreinstrumentedClass indexed;
        indexed.name = name;
        if (!entry->second.instrumented()) {
            indexed.md5 = md5;
            index_.classes.push_back(std::move(indexed));
            ++counts->unchanged;
            return false;
        }
        Bytes tm;
        int32_t count = 0;
        const fs::path base = fs::path(config_.dir) / stem;
        if (!readFile(base.string() + ".class", replacement) ||
            !readFile(base.string() + ".tm", &tm) || !isTracedMethodsFileSize(tm.size()) ||
            replacement->empty()) {
            err_ << "quv-cache: cannot read the cache entry " << base.string() << ".class/.tm; "
                 << name << " stays as it is\n";
            ++counts->lacking;
            return false;
        }
        indexed.ids.resize((tm.size() - 4) / 4);
        if (!decodeTracedMethods(tm.data(), tm.size(), &count, indexed.ids.data())) {
            err_ << "quv-cache: damaged traced-methods file " << base.string() << ".tm; " << name
                 << " stays as it is\n";
            ++counts->lacking;
            return false;
        }
        indexed.instrumented = true;
        indexed.md5 = md5Text(*replacement);
        index_.classes.push_back(std::move(indexed));
        ++counts->instrumented;
        return true;
    }

    bool exportDirectory(const fs::path& source, const fs::path& target, Counts* counts,
                         std::string* error) {
        std::error_code ec;
        // A copy left by an earlier export would keep classes gone since.
        fs::remove_all(target, ec);
        std::vector<std::string> files;
        for (fs::recursive_directory_iterator it(source, ec), end; !ec && it != end;
             it.increment(ec)) {
            if (it->is_regular_file(ec))
                files.push_back(fs::relative(it->path(), source).generic_string());
        }
        if (ec) {
            *error = "cannot read the directory: " + ec.message();
            return false;
        }
        std::sort(files.begin(), files.end());
        for (const std::string& file : files) {
            Bytes bytes, replacement;
            if (!readFile(source / file, &bytes)) {
                *error = "cannot read " + (source / file).string();
                return false;
            }
            const std::string name = classNameOfPath(file);
            const bool replaced = !name.empty() && exportClass(name, bytes, &replacement, counts);
            if (!writeFile(target / file, replaced ? replacement : bytes, error)) return false;
        }
        return true;
    }

    bool exportJar(const fs::path& source, const fs::path& target, Counts* counts,
                   std::string* error) {
        Bytes zip;
        if (!readFile(source, &zip)) {
            *error = "cannot read it";
            return false;
        }
        ZipArchive archive;
        if (!readZipDirectory(zip, &archive, error)) return false;
        std::map<size_t, Bytes> replaced;
        for (size_t i = 0; i < archive.entries.size(); ++i) {
            const std::string name = classNameOfPath(archive.entries[i].name);
            if (name.empty()) continue;
            Bytes content, replacement;
            std::string why;
            if (!readZipEntry(zip, archive.entries[i], &content, &why)) {
                err_ << "quv-cache: " << source.string() << ": cannot read "
                     << archive.entries[i].name << " (" << why << "); it stays as it is\n";
                ++counts->classes;
                ++counts->lacking;
                continue;
            }
            if (exportClass(name, content, &replacement, counts))
                replaced[i] = std::move(replacement);
        }
        std::set<size_t> dropped;
        std::string droppedNames;
        // A changed class breaks the signature: the copy goes unsigned.
        for (size_t i = 0; i < archive.entries.size() && !replaced.empty(); ++i) {
            if (!isSignatureFile(archive.entries[i].name)) continue;
            dropped.insert(i);
            droppedNames += (droppedNames.empty() ? "" : ", ") + archive.entries[i].name;
        }
        if (!dropped.empty()) {
            err_ << "quv-cache: " << source.string()
                 << " is signed; its copy holds instrumented classes and goes unsigned: "
                 << droppedNames << " left out\n";
        }
        return writeFile(
            target, replaced.empty() ? zip : writeZipCopy(zip, archive, replaced, dropped), error);
    }

    const PreinstrumentedIndex& index() const { return index_; }

  private:
    const Configuration& config_;
    std::ostream& err_;
    PreinstrumentedIndex index_;
};

// The entry's own name: "lib/app.jar" is app.jar, "classes/" is classes,
// "." the working directory's name; "" for a root, which has none.
std::string baseName(const std::string& entry) {
    std::error_code ec;
    const fs::path p = fs::absolute(fs::path(entry), ec).lexically_normal();
    const fs::path name = p.has_filename() ? p.filename() : p.parent_path().filename();
    return name.string();
}

// Whether making target afresh would remove or overwrite source: the same
// file, or a directory that holds it.
bool holds(const fs::path& target, const fs::path& source) {
    std::error_code ec;
    if (!fs::exists(target, ec)) return false;
    fs::path p = fs::weakly_canonical(source, ec);
    if (ec) return false;
    for (;; p = p.parent_path()) {
        std::error_code same;
        if (fs::equivalent(p, target, same)) return true;
        if (!p.has_relative_path()) return false;  // the root
    }
}

}  // namespace

std::vector<std::string> splitClassPath(const std::string& text) {
#ifdef _WIN32
    const char separator = ';';
#else
    const char separator = ':';
#endif
    std::vector<std::string> entries;
    std::string piece;
    std::istringstream in(text);
    while (std::getline(in, piece, separator)) {
        if (!piece.empty()) entries.push_back(piece);
    }
    return entries;
}

bool isExportCommand(const std::vector<std::string>& args) {
    std::vector<std::string> words;
    bool cacheGiven = false;
    quvargs::Words walk(args, true);
    while (walk.next()) {
        if (walk.word() == "--cache") cacheGiven = true;
        if (takesValue(walk.word())) {
            std::string ignored;
            walk.value(&ignored, &ignored);
        } else if (!walk.isOption()) {
            words.push_back(walk.word());
        }
    }
    const size_t at = cacheGiven ? 0 : 1;
    return words.size() > at && words[at] == "export";
}

bool parseExportArgs(const std::vector<std::string>& args, ExportRequest* request,
                     std::string* error) {
    std::vector<std::string> words;
    bool cacheGiven = false;
    quvargs::Words walk(args, true);
    while (walk.next()) {
        const std::string& arg = walk.word();
        if (takesValue(arg)) {
            std::string value;
            if (!walk.value(&value, error)) return false;
            if (arg == "--cache") {
                request->cacheDir = value;
                cacheGiven = true;
            } else {
                request->output = value;
            }
        } else if (walk.isOption()) {
            *error = "unknown option " + arg + " for export";
            return false;
        } else {
            words.push_back(arg);
        }
    }
    size_t next = 0;
    if (!cacheGiven) request->cacheDir = words.empty() ? "" : words[next++];
    if (next < words.size() && words[next] == "export") ++next;
    if (words.size() != next + 2) {
        *error = "export takes CONFIG --output OUT CLASSPATH";
        return false;
    }
    request->config = words[next];
    request->classPath = splitClassPath(words[next + 1]);
    if (request->output.empty()) {
        *error = "export needs --output OUT";
        return false;
    }
    if (request->classPath.empty()) {
        *error = "export needs a class path (jars and directories)";
        return false;
    }
    return true;
}

int runExport(const ExportRequest& request, std::ostream& out, std::ostream& err) {
    std::vector<std::string> warnings;
    const CacheScan scan = scanCache(request.cacheDir, &warnings);
    for (const std::string& w : warnings) err << "quv-cache: " << w << "\n";
    if (!scan.rootExists) {
        err << "quv-cache: no cache at " << request.cacheDir << "\n";
        return 1;
    }
    std::string error;
    const Configuration* config = findConfiguration(scan, request.config, &error);
    if (config == nullptr) {
        err << "quv-cache: " << error << "\n";
        return 1;
    }
    std::map<std::string, std::string> targets;  // base name -> entry
    for (const std::string& entry : request.classPath) {
        const std::string base = baseName(entry);
        if (base.empty()) {
            err << "quv-cache: " << entry << " has no name to copy it under\n";
            return 1;
        }
        if (base == PREINSTRUMENTED_INDEX_NAME || !targets.emplace(base, entry).second) {
            err << "quv-cache: " << entry << " and " << targets[base] << " would both be "
                << (fs::path(request.output) / base).string() << "\n";
            return 1;
        }
    }
    std::error_code ec;
    fs::create_directories(request.output, ec);

    Exporter exporter(*config, err);
    Counts total;
    int status = 0;
    for (const std::string& entry : request.classPath) {
        const fs::path source(entry);
        const fs::path target = fs::path(request.output) / baseName(entry);
        Counts counts;
        bool ok = false;
        if (holds(target, source)) {
            error = "the copy would overwrite it";
        } else if (holds(source, request.output)) {
            error = "the output is inside it";  // its copy would take in the output
        } else if (fs::is_directory(source, ec)) {
            ok = exporter.exportDirectory(source, target, &counts, &error);
        } else if (fs::is_regular_file(source, ec)) {
            ok = exporter.exportJar(source, target, &counts, &error);
        } else {
            error = "no such jar or directory";
        }
        if (!ok) {
            err << "quv-cache: cannot export " << entry << ": " << error << "\n";
            status = 1;
            continue;
        }
        out << entry << " -> " << target.string() << ": " << counts.classes << " classes, "
            << counts.instrumented << " instrumented, " << counts.unchanged << " unchanged, "
            << counts.lacking << " not in the cache\n";
        total.add(counts);
    }
    const std::string text = formatPreinstrumentedIndex(exporter.index());
    const fs::path indexPath = fs::path(request.output) / PREINSTRUMENTED_INDEX_NAME;
    if (!writeFile(indexPath, Bytes(text.begin(), text.end()), &error)) {
        err << "quv-cache: " << error << "\n";
        return 1;
    }
    out << indexPath.string() << ": " << exporter.index().classes.size()
        << " classes of configuration " << config->prefix << "\n";
    if (total.lacking > 0) {
        out << total.lacking << " classes are not in the cache and stay as they are "
            << "(the agent sends them when they are loaded)\n";
    }
    return status;
}

int exportMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    ExportRequest request;
    std::string error;
    if (!parseExportArgs(args, &request, &error)) {
        err << "quv-cache: " << error << "\nTry 'quv-cache --help'.\n";
        return 2;
    }
    return runExport(request, out, err);
}

}  // namespace quvcache
