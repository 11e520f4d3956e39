/*
 * Lists, measures, checks, prunes and clears a class cache from a scan of its directories taken
 * beforehand. The commands choose configurations or entries from that scan and print what they
 * find; those that delete go through Remover, which looks at a file again and leaves it when it no
 * longer matches the scan. Agents may be storing while a command runs, so recently written files
 * get a grace period of GRACE_NANOS. The chosen configurations and entries are pointers into the
 * scan, which must stay unchanged until the command returns.
 */
#include "cache_commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "args.h"
#include "base/text.h"
#include "cache/cache_rules.h"
#include "cache/run_totals.h"
#include "class_check.h"

namespace quvcache {

namespace {

constexpr int64_t NANOS_PER_DAY = 86400 * NANOS_PER_SECOND;
constexpr uint64_t MAX_TM_SIZE = uint64_t(64) << 20;  // no class has that many methods

// An empty dir gives the bare name, without a leading slash that would make it absolute.
std::string join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
}

// A value as the description holds it, in quotes, control bytes escaped.
std::string quoted(const std::string& value) {
    EscapeStyle style;
    style.quote = true;
    style.namedControls = false;
    return "\"" + escapeBytes(value, style) + "\"";
}

// Cuts the date and the time out by position: characters 0 to 9 and 11 to 18 of the sample below
// give "2026-12-25 18:11:02 UTC". A change in formatUtcTime's layout would break this.
std::string formatTime(int64_t nanos) {
    std::string t = formatUtcTime(nanos / NANOS_PER_SECOND);  // 2026-12-25T18:11:02Z
    return t.substr(0, 10) + " " + t.substr(11, 8) + " UTC";
}

// Units round down: 119 s is "1 min ago" and 7199 s is "1 h ago". The division truncates toward
// zero, so a time less than a second ahead still reads "0 s ago".
std::string formatAgo(int64_t nanos, int64_t now) {
    const int64_t s = (now - nanos) / NANOS_PER_SECOND;
    if (s < 0) return "in the future";
    if (s < 60) return std::to_string(s) + " s ago";
    if (s < 3600) return std::to_string(s / 60) + " min ago";
    if (s < 86400) return std::to_string(s / 3600) + " h ago";
    const int64_t days = s / 86400;
    return std::to_string(days) + (days == 1 ? " day ago" : " days ago");
}

std::string when(int64_t nanos, int64_t now) {
    return formatTime(nanos) + " (" + formatAgo(nanos, now) + ")";
}

std::string countOf(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The configurations a command works on: all, or the one named.
bool selectConfigurations(const CacheScan& scan, const std::string& config,
                          std::vector<const Configuration*>* selected, const RunOptions& run,
                          std::ostream& out) {
    // An empty name succeeds even when the scan has no configurations, so callers must cope with
    // an empty selection.
    if (config.empty()) {
        for (const Configuration& c : scan.configurations) selected->push_back(&c);
        return true;
    }
    std::string error;
    const Configuration* c = findConfiguration(scan, config, &error);
    // The name may be a unique beginning of the prefix. On failure the message is already printed
    // here, and the caller just returns its error status.
    if (c == nullptr) {
        (run.err != nullptr ? *run.err : out) << "quv-cache: " << error << "\n";
        return false;
    }
    selected->push_back(c);
    return true;
}

// Removes path and, for a directory (not a link to one), all it holds.
bool removeAll(const std::string& path, std::string* error) {
    FileStat st;
    // A name that is not found counts as removed, so a file that vanishes between the listing and
    // this call does not stop the removal.
    if (!statFile(path, &st)) return true;
    // A link to a directory is removed as a name and not entered; following it would delete files
    // that lie outside the cache.
    if (st.type == FileType::Directory && !st.link) {
        std::vector<std::string> names;
        if (!listNames(path, &names)) {
            *error = "cannot read it";
            return false;
        }
        // The contents go before the directory itself. The first failure ends the walk, and what
        // was removed by then stays removed.
        for (const std::string& name : names) {
            if (!removeAll(join(path, name), error)) return false;
        }
    }
    return removeName(path, error);
}

// The access time is left out on purpose: a JVM or a check that merely reads the file moves it,
// and that does not make it another file.
bool sameFile(const FileStat& scanned, const FileStat& now) {
    return scanned.type == now.type && scanned.size == now.size && scanned.modified == now.modified;
}

// Removes files as the header describes, or with dryRun only says so.
class Remover {
  public:
    // Keeps references to run and out, so both must outlive the Remover. Without a separate error
    // stream, the messages go to out.
    Remover(const RunOptions& run, std::ostream& out)
        : run_(run), out_(out), err_(run.err != nullptr ? *run.err : out) {}

    // The .class first, then the .tm. False when the entry was left: its
    // .class changed since the scan (a store replaced it) or cannot be
    // removed. A .tm that changed since is left (its .class is coming).
    bool removeEntry(const Configuration& config, const Entry& e) {
        // A store writes the .tm before the .class, so a lone .tm may be half of a new entry and
        // is taken only once it is older than the grace period.
        if (e.classFile.present) {
            if (!removeFile(join(config.dir, e.stem + ".class"), e.classFile.stat)) return false;
        } else if (e.tmFile.present && !isLeftBehind(e.tmFile.stat)) {
            return false;  // the first half of a store in progress
        }
        // The result is ignored: with the .class gone the entry counts as removed, even if its .tm
        // stays because it changed or could not be deleted.
        if (e.tmFile.present) removeFile(join(config.dir, e.stem + ".tm"), e.tmFile.stat);
        ++entries;
        return true;
    }

    // Removes a file if it is still the one scanned; true when it is gone.
    bool removeFile(const std::string& path, const FileStat& scanned) {
        FileStat now;
        if (!statFile(path, &now)) return true;  // gone already
        // Looks at the file just before removing it. A different type, size or modification time
        // means that something replaced it since the scan, and the new file stays.
        if (!sameFile(scanned, now)) return false;
        std::string error;
        // A dry run skips the removal but goes on to the note and returns true, so the callers'
        // counts come out as they would if the removals succeeded.
        if (!run_.dryRun && !removeName(path, &error)) {
            err_ << "quv-cache: cannot remove " << path << ": " << error << "\n";
            return false;
        }
        note(path);
        return true;
    }

    // A directory in an entry's place goes with what it holds.
    bool removeTree(const std::string& path) {
        // Takes no scanned state to compare with, since a directory has no place among the cache's
        // files whatever it holds now.
        std::string error;
        if (!run_.dryRun && !removeAll(path, &error)) {
            err_ << "quv-cache: cannot remove " << path << ": " << error << "\n";
            return false;
        }
        note(path);
        return true;
    }

    // Temporary files left by a process that ended.
    void removeLeftovers(const Configuration& config) {
        for (const OtherFile& o : config.others) {
            if (o.kind == OtherKind::Temporary && isLeftBehind(o.stat) &&
                removeFile(join(config.dir, o.path), o.stat)) {
                ++leftovers;
            }
        }
    }

    // Package directories that are empty now, deepest first, each tried
    // once. A store that finds its directory missing makes it and creates
    // its file in it at once, so only a second removal in between fails it:
    // unless evenFresh (clear, a one-off), directories changed in the last
    // GRACE_NANOS before the scan are left, so that repeated prunes never
    // take a directory a store has just made.
    void removeEmptyDirectories(const Configuration& config, bool evenFresh = false) {
        // In a dry run the files are still in place, so directories that a real run would empty
        // could not be recognised here.
        if (run_.dryRun) return;
        for (auto it = config.directories.rbegin(); it != config.directories.rend(); ++it) {
            // Uses the time from the scan, not the present one: removing entries has just changed
            // the directory's own modification time, which would make it look fresh.
            if (!evenFresh && !isLeftBehind(it->stat)) continue;
            const std::string dir = join(config.dir, it->path);
            std::vector<std::string> names;
            std::string error;
            // Lists the directory anew, after its files and subdirectories were dealt with. A
            // failed removal is not reported; the directory merely stays.
            if (listNames(dir, &names) && names.empty()) removeName(dir, &error);
        }
    }

    // The age must exceed the grace period, not just reach it. A modification time in the future
    // gives a negative age and so counts as fresh.
    bool isLeftBehind(const FileStat& st) const { return run_.now - st.modified > GRACE_NANOS; }

    size_t entries = 0;    // whole entries removed
    size_t leftovers = 0;  // temporary files removed

  private:
    void note(const std::string& path) {
        if (run_.verbose) out_ << (run_.dryRun ? "would remove " : "removed ") << path << "\n";
    }

    const RunOptions& run_;
    std::ostream& out_;
    std::ostream& err_;
};

// Succeeds when the file holds exactly size bytes. A short read fails on the count, and a file
// that has grown fails on the peek, so a file changed since the scan is not judged by a part of
// it.
bool readWhole(const std::string& path, uint64_t size, std::vector<unsigned char>* bytes) {
    std::ifstream in(nativePath(path), std::ios::binary);
    if (!in) return false;
    bytes->resize(static_cast<size_t>(size));
    in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(size));
    return static_cast<uint64_t>(in.gcount()) == size && in.peek() == EOF;
}

// Filled by position in readEntry's returns; an empty pair of braces means that the entry is
// sound.
struct Problem {
    std::string text;      // empty: none
    bool onTm = false;     // about the .tm file (else the .class)
    bool waiting = false;  // the first half of a store that may still be in progress
};

// Does the checking for entryProblem, which is the one to call because it also puts the access
// times back.
Problem readEntry(const Configuration& config, const Entry& e, int64_t now);

// Checks the entry; the reads leave the files' access times as they were,
// so that a check does not count as a use for prune.
Problem entryProblem(const Configuration& config, const Entry& e, int64_t now) {
    const Problem p = readEntry(config, e, now);
    // Covers the case in which readEntry may open the files: both present and the .class not
    // empty. Otherwise it returns before reading, and there is nothing to restore.
    if (e.classFile.present && e.classFile.stat.size > 0 && e.tmFile.present) {
        setAccessTime(join(config.dir, e.stem + ".class"), e.classFile.stat.accessed);
        setAccessTime(join(config.dir, e.stem + ".tm"), e.tmFile.stat.accessed);
    }
    return p;
}

// The checks run from cheap to costly: first presence and size from the scan, then the bytes of
// the .class, then those of the .tm. The first problem found is the one returned.
Problem readEntry(const Configuration& config, const Entry& e, int64_t now) {
    const bool fresh = e.tmFile.present && now - e.tmFile.stat.modified <= GRACE_NANOS;
    if (!e.classFile.present) return {"a .tm file without its .class", true, fresh};
    // An empty .class marks a class the server left unchanged, which needs no .tm. A fresh .tm
    // beside it may be the start of a store that will replace it with an instrumented class.
    if (e.classFile.stat.size == 0) {
        if (!e.tmFile.present) return {};
        return {"an unused .tm file beside an unchanged class", true, fresh};
    }
    if (!e.tmFile.present) return {"an instrumented class without its .tm file"};
    // The size is tested before readWhole allocates a buffer of that size, so a huge file costs no
    // memory.
    if (!isClassFileSize(e.classFile.stat.size)) {
        return {"a .class file larger than any class a server sends (" +
                formatSize(MAX_CACHED_CLASS_SIZE) + ")"};
    }
    std::vector<unsigned char> bytes;
    if (!readWhole(join(config.dir, e.stem + ".class"), e.classFile.stat.size, &bytes)) {
        return {"an unreadable .class file"};
    }
    const std::string classProblem = classFileProblem(bytes.data(), bytes.size());
    if (classProblem == "not a class file") return {"a .class file that is not a class file"};
    if (!classProblem.empty()) return {"a .class file that does not parse (" + classProblem + ")"};
    const uint64_t tmSize = e.tmFile.stat.size;
    std::vector<unsigned char> tm;
    // Both limits come before the allocation below, which keeps the buffer at 64 MiB or less.
    if (!isTracedMethodsFileSize(tmSize) || tmSize > MAX_TM_SIZE) {
        return {"a damaged .tm file", true};
    }
    if (!readWhole(join(config.dir, e.stem + ".tm"), tmSize, &tm)) {
        return {"an unreadable .tm file", true};
    }
    int32_t count = 0;
    // A 20-byte file gives (20 - 4) / 4 + 1 = 5 slots and a 4-byte one gives 1, so the array is
    // not empty even when there are no ids to hold.
    std::vector<int32_t> ids((tmSize - 4) / 4 + 1);
    if (!decodeTracedMethods(tm.data(), tm.size(), &count, ids.data())) {
        return {"a damaged .tm file", true};
    }
    return {};
}

// The entry as it is now, both files looked up again by name: a directory
// listing taken while stores rename files into place can miss a name.
Entry lookAgain(const Configuration& config, const Entry& e) {
    Entry now;
    now.stem = e.stem;
    // Both files get the same treatment. A name that now belongs to something other than a regular
    // file counts as missing.
    for (auto [file, suffix] : {std::pair<EntryFile*, const char*>{&now.classFile, ".class"},
                                std::pair<EntryFile*, const char*>{&now.tmFile, ".tm"}}) {
        FileStat st;
        if (statFile(join(config.dir, e.stem + suffix), &st) && st.type == FileType::Regular) {
            file->present = true;
            file->stat = st;
        }
    }
    return now;
}

// The latest modification of the entry's files.
int64_t lastWritten(const Entry& e) {
    // Stays 0 when neither file is present, which the caller's age test takes as long ago.
    int64_t last = 0;
    for (const EntryFile* f : {&e.classFile, &e.tmFile}) {
        if (f->present) last = std::max(last, f->stat.modified);
    }
    return last;
}

// A whole of 0 gives "0.0 %" instead of a division by zero, as for totals without a lookup. 1 of 3
// gives "33.3 %".
std::string percentOf(uint64_t part, uint64_t whole) {
    char text[32];
    snprintf(text, sizeof text, "%.1f %%",
             whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

// A value as a person reads it: as it is when it is plain text, else quoted.
std::string shown(const std::string& value) {
    // An empty value, or one with a space at either end, is quoted because its extent could not be
    // seen otherwise. Bytes of 0x80 and above pass as plain, so UTF-8 names are shown unquoted.
    const bool plain = !value.empty() && value.front() != ' ' && value.back() != ' ' &&
                       std::none_of(value.begin(), value.end(), [](char ch) {
                           const auto c = static_cast<unsigned char>(ch);
                           return c < 0x20 || c == 0x7F || c == '"';
                       });
    return plain ? value : quoted(value);
}

// The totals belong to the cache root, so they are the same whichever configuration was named.
// When they cannot be read, a line says why and the rest of the command carries on.
void showRunTotals(const std::string& root, const RunOptions& run, std::ostream& out) {
    RunTotals t;
    int error = 0;
    switch (readRunTotals(root.c_str(), &t, &error)) {
        case TotalsStatus::Done:
            break;
        case TotalsStatus::Busy:
            out << "run totals       not readable just now (being updated)\n";
            return;
        case TotalsStatus::Damaged:
            out << "run totals       damaged (stats --zero starts them afresh)\n";
            return;
        case TotalsStatus::Failed:
            // A missing file is the normal state before a JVM has added its counts, so it is not
            // shown as an error.
            if (error == ENOENT) {
                out << "run totals       none yet (each JVM adds its counts at exit)\n";
            } else {
                out << "run totals       cannot be read: " << std::strerror(error) << "\n";
            }
            return;
    }
    // Stores are not lookups and stay out of the base: 3 hits and 1 miss give 75.0 % and 25.0 %.
    const uint64_t lookups = t.hits + t.misses;
    // since is in seconds, while when() takes nanoseconds.
    out << "run totals       " << countOf(t.runs, "run", "runs") << " since "
        << when(t.since * NANOS_PER_SECOND, run.now) << "\n";
    out << "  hits           " << t.hits << " (" << percentOf(t.hits, lookups) << ")\n";
    out << "  misses         " << t.misses << " (" << percentOf(t.misses, lookups) << ")\n";
    out << "  stores         " << t.stores << "\n";
    out << "  store failures " << t.storeFailures << "\n";
}

// "a/b/C" gives "a/b", and "C" gives the empty string, which stands for the configuration's own
// directory.
std::string parentOf(const std::string& rel) {
    const size_t slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// What the cache takes on disk as prune takes entries away: an entry's
// files, and each package directory once it holds nothing more.
class DiskUse {
  public:
    // Counts for each directory what lies directly in it. The key pairs the configuration's
    // address with the path, so the same package in two configurations stays apart, and remove()
    // must be given configurations from this same scan.
    explicit DiskUse(const CacheScan& scan) {
        for (const Configuration& c : scan.configurations) {
            total_ += c.onDisk();
            for (const OtherFile& d : c.directories) {
                // The reference stays valid when the next line inserts the parent, because
                // std::map does not move its elements. Creating on first use also makes the order
                // of the directories irrelevant.
                Directory& dir = dirs_[{&c, d.path}];
                dir.allocated = d.stat.allocated;
                ++dirs_[{&c, parentOf(d.path)}].children;
            }
            // An entry is one child, whether it has one file or two, and so it is taken off once
            // in remove().
            for (const auto& [stem, e] : c.entries) ++dirs_[{&c, parentOf(stem)}].children;
            // Temporary and foreign files count as well: prune's estimate must not drop a
            // directory that such a file keeps in place.
            for (const OtherFile& o : c.others) ++dirs_[{&c, parentOf(o.path)}].children;
        }
    }

    void remove(const Configuration& config, const Entry& e) {
        // Capped at the total, since an unsigned subtraction below 0 would wrap to a huge size.
        total_ -= std::min(total_, e.allocated());
        // Up to the configuration's own directory (""), which stays with its
        // description.
        for (std::string dir = parentOf(e.stem); !dir.empty(); dir = parentOf(dir)) {
            Directory& d = dirs_[{&config, dir}];
            // Stops at the first directory that still holds something. With entries a/b/C and a/D,
            // removing a/b/C empties a/b, whose size goes too, and then lowers a from 2 children
            // to 1 and ends. The test for 0 keeps the count from wrapping.
            if (d.children == 0 || --d.children > 0) return;
            total_ -= std::min(total_, d.allocated);  // empty now: it goes too
        }
    }

    uint64_t total() const { return total_; }

  private:
    struct Directory {
        size_t children = 0;  // entries, files and directories in it
        uint64_t allocated = 0;
    };
    std::map<std::pair<const Configuration*, std::string>, Directory> dirs_;
    uint64_t total_ = 0;
};

// The buckets stand in rising order of upTo, and an entry goes into the first one that fits.
struct AgeBucket {
    const char* label;
    int64_t upTo;  // last use at most this old; the last bucket takes the rest
    size_t entries = 0;
    uint64_t bytes = 0;
};

}  // namespace

const Configuration* findConfiguration(const CacheScan& scan, const std::string& prefix,
                                       std::string* error) {
    const Configuration* found = nullptr;
    for (const Configuration& c : scan.configurations) {
        // An exact match returns at once and needs no uniqueness, so a full prefix found here is
        // not held up by a later, longer one.
        if (c.prefix == prefix) return &c;
        if (c.prefix.compare(0, prefix.size(), prefix) == 0) {
            // A second match is refused rather than guessed at, since the caller may be about to
            // clear the configuration.
            if (found != nullptr) {
                *error = "more than one configuration starts with " + prefix;
                return nullptr;
            }
            found = &c;
        }
    }
    if (found == nullptr) *error = "no configuration " + prefix + " in " + scan.root;
    return found;
}

// A configuration without a usable description is still listed, with the reason in place of the
// details, and does not change the exit status. That is 1 just when the named configuration cannot
// be selected.
int listCommand(const CacheScan& scan, const std::string& config, const RunOptions& run,
                std::ostream& out) {
    std::vector<const Configuration*> selected;
    if (!selectConfigurations(scan, config, &selected, run, out)) return 1;
    if (selected.empty()) out << "no configurations in " << scan.root << "\n";
    for (const Configuration* c : selected) {
        out << c->prefix << "  " << countOf(c->entries.size(), "entry", "entries") << " ("
            << c->instrumentedCount() << " instrumented), " << formatSize(c->size()) << " ("
            << formatSize(c->onDisk()) << " on disk)";
        // A last use of 0 means there is none to show, and printing it would give a date in 1970.
        if (c->lastUse != 0) out << ", last use " << when(c->lastUse, run.now);
        out << "\n";
        if (c->hasDescription) {
            // The working set is the server's name for its setup (quv-server:
            // its mode and options).
            const CacheDescription& d = c->description;
            out << "    server setup " << shown(d.workingSet) << " (database id "
                << quoted(d.databaseId) << ")\n"
                << "    client " << quoted(d.clientName) << ", agent " << quoted(d.agentVersion)
                << ", created " << when(d.createdAt * NANOS_PER_SECOND, run.now) << "\n";
        } else {
            out << "    " << c->descriptionError << "\n";
        }
    }
    return 0;
}

int statsCommand(const CacheScan& scan, const std::string& config, const RunOptions& run,
                 std::ostream& out) {
    std::vector<const Configuration*> selected;
    if (!selectConfigurations(scan, config, &selected, run, out)) return 1;
    size_t entries = 0, instrumented = 0, classFiles = 0, tmFiles = 0;
    size_t temporaries = 0, leftBehind = 0, foreign = 0, notRegular = 0;
    uint64_t classBytes = 0, tmBytes = 0, temporaryBytes = 0, onDisk = 0;
    size_t directories = 0;
    int64_t oldest = 0, newest = 0;
    AgeBucket buckets[] = {{"under 1 day", NANOS_PER_DAY},
                           {"1 to 7 days", 7 * NANOS_PER_DAY},
                           {"7 to 30 days", 30 * NANOS_PER_DAY},
                           {"30 to 90 days", 90 * NANOS_PER_DAY},
                           {"over 90 days", INT64_MAX}};
    for (const Configuration* c : selected) {
        onDisk += c->onDisk();
        // The 1 is the configuration's own directory, which its list of directories leaves out.
        directories += 1 + c->directories.size();
        for (const auto& [stem, e] : c->entries) {
            if (e.classFile.present) {
                ++classFiles;
                classBytes += e.classFile.stat.size;
            }
            if (e.tmFile.present) {
                ++tmFiles;
                tmBytes += e.tmFile.stat.size;
            }
            if (!e.classFile.present) continue;
            ++entries;
            if (e.instrumented()) ++instrumented;
            const int64_t last = e.lastUse();
            // 0 means that no entry has been seen yet; without this case the minimum would stay at
            // 0.
            oldest = oldest == 0 ? last : std::min(oldest, last);
            newest = std::max(newest, last);
            // An age of 10 days fails the limits of 1 and 7 days and lands in "7 to 30 days". A
            // last use in the future has a negative age and lands in the first bucket.
            for (AgeBucket& b : buckets) {
                if (run.now - last <= b.upTo) {
                    ++b.entries;
                    b.bytes += e.size();
                    break;
                }
            }
        }
        for (const OtherFile& o : c->others) {
            if (o.kind == OtherKind::Temporary) {
                ++temporaries;
                temporaryBytes += o.stat.size;
                // The same test as Remover::isLeftBehind, so this count matches what prune would
                // regard as left behind.
                if (run.now - o.stat.modified > GRACE_NANOS) ++leftBehind;
            } else if (o.kind == OtherKind::NotRegular) {
                ++notRegular;
            } else {
                ++foreign;
            }
        }
    }
    out << "cache            " << scan.root << "\n";
    out << "configurations   " << selected.size() << "\n";
    out << "entries          " << entries << " (" << instrumented << " instrumented, "
        << entries - instrumented << " unchanged)\n";
    out << "size             " << formatSize(classBytes + tmBytes) << " (" << classBytes + tmBytes
        << " bytes): " << countOf(classFiles, ".class file", ".class files") << " "
        << formatSize(classBytes) << ", " << countOf(tmFiles, ".tm file", ".tm files") << " "
        << formatSize(tmBytes) << "\n";
    out << "on disk          " << formatSize(onDisk) << " (" << onDisk << " bytes), with "
        << countOf(directories, "directory", "directories") << "\n";
    if (entries > 0) {
        out << "last use         " << when(oldest, run.now) << " to " << when(newest, run.now)
            << "\n";
        out << "age of last use\n";
        for (const AgeBucket& b : buckets) {
            char line[128];
            snprintf(line, sizeof line, "  %-14s %8zu entries %12s\n", b.label, b.entries,
                     formatSize(b.bytes).c_str());
            out << line;
        }
    }
    out << "temporary files  " << temporaries << " (" << formatSize(temporaryBytes) << "), "
        << leftBehind << " older than " << GRACE_NANOS / NANOS_PER_SECOND / 60 << " minutes\n";
    if (notRegular > 0) out << "not regular      " << notRegular << " (see verify)\n";
    if (foreign > 0) out << "other files      " << foreign << " (not the agent's)\n";
    // Shown before the reset below, so that stats --zero prints the old counts one last time.
    showRunTotals(scan.root, run, out);
    if (run.zeroTotals) {
        int error = 0;
        const TotalsStatus zeroed =
            zeroRunTotals(scan.root.c_str(), run.now / NANOS_PER_SECOND, &error);
        if (zeroed != TotalsStatus::Done) {
            (run.err != nullptr ? *run.err : out)
                << "quv-cache: cannot reset the run totals: "
                << (zeroed == TotalsStatus::Busy ? "being updated just now" : std::strerror(error))
                << "\n";
            return 1;
        }
        out << "run totals reset to 0\n";
    }
    return 0;
}

// Problems count toward the exit status, notes do not: the result is 0 when no problem was found
// or when each one was fixed.
int verifyCommand(const CacheScan& scan, const std::string& config, bool fix, const RunOptions& run,
                  std::ostream& out) {
    std::vector<const Configuration*> selected;
    if (!selectConfigurations(scan, config, &selected, run, out)) return 1;
    // The report lines already say "(removed)", so the Remover's own verbose lines would repeat
    // them. The copy is a named variable because the Remover keeps a reference to it.
    RunOptions quiet = run;
    quiet.verbose = false;
    Remover remover(quiet, out);
    size_t checked = 0, problems = 0, fixed = 0;
    auto report = [&](const std::string& path, const std::string& problem, bool removed) {
        ++problems;
        if (removed) ++fixed;
        out << path << ": " << problem << (removed ? " (removed)" : "") << "\n";
    };
    // Strangers in the cache root belong to no configuration. They are mentioned when the whole
    // cache is checked and left alone even with fix.
    for (const OtherFile& o : scan.others) {
        if (config.empty()) out << "note: " << join(scan.root, o.path) << ": not a configuration\n";
    }
    for (const Configuration* c : selected) {
        if (c->hasDescription) {
            // The directory's name is derived from the working set and the database id, so
            // deriving it again shows whether the description belongs here. With fix the
            // description alone goes; the entries are judged on their own below.
            const std::string expected =
                classCachePrefixOf(c->description.workingSet, c->description.databaseId);
            if (expected != c->prefix) {
                const std::string path = join(c->dir, CACHE_DESCRIPTION_NAME);
                FileStat st;
                bool removed = fix && statFile(path, &st) && remover.removeFile(path, st);
                report(path, "describes another configuration (" + expected + ")", removed);
            }
        } else if (c->descriptionError != "no description") {
            const std::string path = join(c->dir, CACHE_DESCRIPTION_NAME);
            FileStat st;
            bool removed = fix && statFile(path, &st) &&
                           (st.type == FileType::Directory ? remover.removeTree(path)
                                                           : remover.removeFile(path, st));
            report(path, c->descriptionError, removed);
        }
        for (const auto& [stem, scanned] : c->entries) {
            ++checked;
            if (entryProblem(*c, scanned, run.now).text.empty()) continue;
            // Looked at again before it is reported: a store may have been
            // under way.
            const Entry e = lookAgain(*c, scanned);
            const Problem problem = entryProblem(*c, e, run.now);
            if (problem.text.empty()) continue;
            const std::string path = join(c->dir, stem + (problem.onTm ? ".tm" : ".class"));
            // The first half of a store is expected to look incomplete, so it is a note and leaves
            // the exit status alone.
            if (problem.waiting) {
                out << "note: " << path << ": " << problem.text << ", written just now\n";
                continue;
            }
            // Here the problem counts, but the files are left even with fix, because a store may
            // still be replacing them. The message says 5 minutes in words while the test uses
            // GRACE_NANOS, so a change to one calls for a change to the other.
            if (run.now - lastWritten(e) <= GRACE_NANOS) {
                report(path, problem.text + " (written less than 5 minutes ago: left)", false);
                continue;
            }
            bool removed = false;
            if (fix) {
                // With an empty .class the one problem readEntry can return concerns the .tm, so
                // path names the .tm and its state is the one to compare.
                if (e.classFile.present && e.classFile.stat.size == 0) {
                    removed = remover.removeFile(path, e.tmFile.stat);  // the unchanged class stays
                } else {
                    removed = remover.removeEntry(*c, e);
                }
            }
            report(path, problem.text, removed);
        }
        for (const OtherFile& o : c->others) {
            const std::string path = join(c->dir, o.path);
            switch (o.kind) {
                case OtherKind::Temporary:
                    if (!remover.isLeftBehind(o.stat)) {
                        out << "note: " << path << ": a temporary file, being written\n";
                    } else {
                        report(path, "a temporary file left behind",
                               fix && remover.removeFile(path, o.stat));
                    }
                    break;
                case OtherKind::NotRegular:
                    // Without fix the && stops before either removal. A link to a directory goes
                    // through removeFile, so its target is not touched.
                    report(path, "not a regular file",
                           fix && (o.stat.type == FileType::Directory && !o.stat.link
                                       ? remover.removeTree(path)
                                       : remover.removeFile(path, o.stat)));
                    break;
                case OtherKind::Foreign:
                    out << "note: " << path << ": not a cache file, left alone\n";
                    break;
            }
        }
        // Comes after the entries and the other files, whose removal may have emptied package
        // directories.
        if (fix) remover.removeEmptyDirectories(*c);
    }
    out << countOf(checked, "entry", "entries") << " checked, "
        << countOf(problems, "problem", "problems");
    if (fix) out << ", " << fixed << " fixed";
    out << "\n";
    return problems == fixed ? 0 : 1;
}

// Chooses first and removes afterwards: by age, then by size from the least recently used on.
// Leftover temporary files and empty directories are cleaned up even when neither limit is set.
int pruneCommand(const CacheScan& scan, const PruneOptions& prune, const RunOptions& run,
                 std::ostream& out) {
    struct Candidate {
        const Configuration* config;
        const Entry* entry;
        int64_t lastUse;
    };
    std::vector<Candidate> all;
    for (const Configuration& c : scan.configurations) {
        for (const auto& [stem, e] : c.entries) all.push_back({&c, &e, e.lastUse()});
    }
    // Oldest first, which the size limit below relies on. Equal times are ordered by prefix and
    // stem, so that the same scan gives the same choice in a dry run and a real one.
    std::sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
        if (a.lastUse != b.lastUse) return a.lastUse < b.lastUse;
        return a.config->prefix + "/" + a.entry->stem < b.config->prefix + "/" + b.entry->stem;
    });

    // Runs parallel to all by index, so all must not be reordered from here on.
    std::vector<bool> chosen(all.size(), false);
    if (prune.olderThanDays) {
        const double span = *prune.olderThanDays * static_cast<double>(NANOS_PER_DAY);
        // A span reaching back to 1970 or beyond gives a cutoff that no time is below, so nothing
        // is chosen. It also keeps a huge number of days from overflowing the cast.
        const int64_t cutoff =
            span >= static_cast<double>(run.now) ? INT64_MIN : run.now - static_cast<int64_t>(span);
        for (size_t i = 0; i < all.size(); ++i) chosen[i] = all[i].lastUse < cutoff;
    }
    if (prune.maxSize) {
        // Starts from the whole cache and first takes off what the age limit chose, so the second
        // loop adds just as many entries as are still needed. Files that prune does not choose
        // remain in the total, which may therefore stay above the limit after the last entry.
        DiskUse use(scan);
        for (size_t i = 0; i < all.size(); ++i) {
            if (chosen[i]) use.remove(*all[i].config, *all[i].entry);
        }
        for (size_t i = 0; i < all.size() && use.total() > *prune.maxSize; ++i) {
            if (!chosen[i]) {
                chosen[i] = true;
                use.remove(*all[i].config, *all[i].entry);
            }
        }
    }

    if (!run.accessTimesKept) {
        out << "note: reading a file here leaves its access time as it was (a noatime mount, or "
               "Windows without last-access updates): an entry's last use is taken as the time "
               "it was written\n";
    }
    Remover remover(run, out);
    size_t left = 0;
    uint64_t removedBytes = 0, leftBytes = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        const Entry& e = *all[i].entry;
        // An entry that was not chosen and one that could not be removed both end up in the count
        // of what is left. A lone .tm that stays is not counted.
        if (chosen[i] && remover.removeEntry(*all[i].config, e)) {
            removedBytes += e.size();
        } else if (e.classFile.present) {
            ++left;
            leftBytes += e.size();
        }
    }
    for (const Configuration& c : scan.configurations) {
        // The temporary files go first, since one of them may be the last thing in a package
        // directory.
        remover.removeLeftovers(c);
        remover.removeEmptyDirectories(c);
    }
    // These are file sizes, while the size limit is measured in space allocated on disk, so the
    // two figures need not agree.
    out << (run.dryRun ? "would prune " : "pruned ") << countOf(remover.entries, "entry", "entries")
        << " (" << formatSize(removedBytes) << ")";
    if (remover.leftovers > 0) {
        out << " and " << countOf(remover.leftovers, "temporary file", "temporary files")
            << " left behind";
    }
    out << "; " << countOf(left, "entry", "entries") << " (" << formatSize(leftBytes) << ") left\n";
    // Failed removals were reported by the Remover and do not change the exit status.
    return 0;
}

int clearCommand(const CacheScan& scan, const std::string& config, const RunOptions& run,
                 std::ostream& out) {
    std::vector<const Configuration*> selected;
    if (!selectConfigurations(scan, config, &selected, run, out)) return 1;
    if (selected.empty()) out << "no configurations in " << scan.root << "\n";
    int status = 0;
    for (const Configuration* c : selected) {
        // A new Remover for each configuration starts its counts at 0 for the line printed below.
        Remover remover(run, out);
        size_t kept = 0;
        uint64_t removedBytes = 0;
        for (const auto& [stem, e] : c->entries) {
            if (remover.removeEntry(*c, e)) {
                removedBytes += e.size();
            } else {
                ++kept;
            }
        }
        for (const OtherFile& o : c->others) {
            const std::string path = join(c->dir, o.path);
            bool removed = false;
            // A foreign file matches neither branch, so it stays, counts as kept and makes the
            // exit status 1.
            if (o.kind == OtherKind::Temporary) {
                removed = remover.isLeftBehind(o.stat) && remover.removeFile(path, o.stat);
            } else if (o.kind == OtherKind::NotRegular) {
                removed = o.stat.type == FileType::Directory && !o.stat.link
                              ? remover.removeTree(path)
                              : remover.removeFile(path, o.stat);
            }
            if (!removed) ++kept;
        }
        remover.removeEmptyDirectories(*c, true);
        // The description goes last, with the directory, once nothing else is left.
        std::vector<std::string> names;
        // Looks at the directory again, so a file stored since the scan keeps the description in
        // place. An empty listing passes too, and the directory then goes although it had no
        // description.
        if (!run.dryRun && listNames(c->dir, &names) &&
            std::all_of(names.begin(), names.end(),
                        [](const std::string& n) { return n == CACHE_DESCRIPTION_NAME; })) {
            std::string error;
            removeName(join(c->dir, CACHE_DESCRIPTION_NAME), &error);
            removeName(c->dir, &error);
        }
        out << (run.dryRun ? "would clear " : "cleared ") << c->prefix << ": "
            << countOf(remover.entries, "entry", "entries") << " (" << formatSize(removedBytes)
            << ")";
        if (kept > 0) {
            out << "; " << kept << " left (being written, or not the agent's)";
            status = 1;
        }
        out << "\n";
    }
    return status;
}

// Keeps one decimal below 10 and none from there on: 1536 gives "1.5 KiB" and 10240 gives "10
// KiB". The unit is chosen before rounding, so 1048575 gives "1024 KiB".
std::string formatSize(uint64_t bytes) {
    static const char* const UNITS[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    // Stops at the last unit, so the largest 64-bit size reads "16384 PiB" instead of running past
    // the table.
    while (value >= 1024 && unit + 1 < sizeof UNITS / sizeof UNITS[0]) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, UNITS[unit]);
    return text;
}

// Allows fractions, a B or iB suffix and the units up to P: "1.5G" is 1610612736 and "10KiB" is
// 10240.
bool parseSize(const std::string& text, uint64_t* bytes) {
    return quvargs::parseSize(text, {true, true, "KMGTP"}, bytes);
}

bool parseDays(const std::string& text, double* days) {
    // Admitting just digits and one point keeps out signs, exponents and the "inf" and "nan" that
    // strtod would take. ".5" is half a day.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos ||
        std::count(text.begin(), text.end(), '.') > 1 || text == ".") {
        return false;
    }
    *days = std::strtod(text.c_str(), nullptr);
    // A very long row of digits overflows to infinity and is refused here, after *days has been
    // written, so the caller must go by the result.
    return std::isfinite(*days);
}

}  // namespace quvcache
