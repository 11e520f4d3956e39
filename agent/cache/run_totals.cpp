#include "cache/run_totals.h"

#include <cerrno>
#include <ctime>

#include "base/settings.h"
#include "base/text.h"
#include "cache/description.h"
#include "platform/files.h"

namespace {

constexpr size_t MAX_TOTALS_SIZE = 4096;  // a longer file is not ours
// Many JVMs ending at once each hold the lock for a few microseconds.
constexpr int LOCK_WAIT_MILLIS = 500;

const char* const HEADER = "# quv-agent run totals\n";
const char* const SINCE_KEY = "since";

struct Key {
    const char* name;
    uint64_t RunTotals::*field;
};

const Key COUNT_KEYS[] = {
    {"runs", &RunTotals::runs},
    {"hits", &RunTotals::hits},
    {"misses", &RunTotals::misses},
    {"stores", &RunTotals::stores},
    {"store-failures", &RunTotals::storeFailures},
};

bool parseCount(const std::string& text, uint64_t* value) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

// Sums that cannot wrap: a count stops at its largest value.
uint64_t plus(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::string pathAt(const char* root) { return std::string(root) + "/" + RUN_TOTALS_NAME; }

// Opens the root's totals file locked; false (status set) when it cannot.
bool openTotals(const char* root, bool exclusive, files::File* file, TotalsStatus* status,
                int* error) {
    switch (files::openLocked(pathAt(root).c_str(), exclusive, LOCK_WAIT_MILLIS, file, error)) {
        case files::OpenStatus::Opened:
            return true;
        case files::OpenStatus::Busy:
            *status = TotalsStatus::Busy;
            return false;
        case files::OpenStatus::Missing:
            *error = ENOENT;
            break;
        case files::OpenStatus::NotRegular:
        case files::OpenStatus::Directory:
            *error = EISDIR;
            break;
        case files::OpenStatus::Failed:
            break;
    }
    *status = TotalsStatus::Failed;
    return false;
}

TotalsStatus write(files::File& file, const RunTotals& totals, int* error) {
    return files::rewriteFile(file, formatRunTotals(totals), error) ? TotalsStatus::Done
                                                                    : TotalsStatus::Failed;
}

}  // namespace

std::string formatRunTotals(const RunTotals& totals) {
    std::string text = HEADER;
    text += std::string(SINCE_KEY) + "=" + formatUtcTime(totals.since) + "\n";
    for (const Key& key : COUNT_KEYS) {
        text += std::string(key.name) + "=" + std::to_string(totals.*key.field) + "\n";
    }
    return text;
}

bool parseRunTotals(const std::string& text, RunTotals* totals) {
    RunTotals parsed;
    bool since = false;
    const bool read = forEachLine(text, [&](int, const std::string& line) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos) return false;
        const std::string name = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (name == SINCE_KEY) {
            if (!parseUtcTime(value, &parsed.since)) return false;
            since = true;
        }
        for (const Key& key : COUNT_KEYS) {
            if (name == key.name && !parseCount(value, &(parsed.*key.field))) return false;
        }
        return true;
    });
    if (!read || !since) return false;
    *totals = parsed;
    return true;
}

RunTotals runTotalsOf(const HookCounts& counts) {
    RunTotals run;
    run.runs = 1;
    run.hits = counts.fromCache;
    // After a lost server a miss is not sent, but it is still a miss.
    run.misses = counts.sent + counts.afterLoss;
    run.stores = counts.stored;
    run.storeFailures = counts.storeFailures;
    return run;
}

TotalsStatus addRunTotals(const char* root, const RunTotals& counts, int64_t now, int* error) {
    files::File file;
    TotalsStatus status = TotalsStatus::Done;
    if (!openTotals(root, true, &file, &status, error)) return status;
    std::string text;
    if (!files::readWholeFile(file, MAX_TOTALS_SIZE, &text, error) && *error != EFBIG) {
        return TotalsStatus::Failed;
    }
    RunTotals totals;
    totals.since = now;
    // Empty: made just now. Damaged: counted afresh from now, and said.
    const bool damaged = !text.empty() && !parseRunTotals(text, &totals);
    if (damaged) totals = RunTotals{now};
    for (const Key& key : COUNT_KEYS) {
        totals.*key.field = plus(totals.*key.field, counts.*key.field);
    }
    status = write(file, totals, error);
    return status == TotalsStatus::Done && damaged ? TotalsStatus::Damaged : status;
}

TotalsStatus readRunTotals(const char* root, RunTotals* totals, int* error) {
    if (!files::nameExists(pathAt(root).c_str())) {
        *error = ENOENT;
        return TotalsStatus::Failed;
    }
    files::File file;
    TotalsStatus status = TotalsStatus::Done;
    if (!openTotals(root, false, &file, &status, error)) {
        // A cache this user may only read: read without the lock (a store
        // of another user at this moment can show as damaged).
        uint64_t size = 0;
        if (status != TotalsStatus::Failed || (*error != EACCES && *error != EROFS) ||
            files::openForReading(pathAt(root).c_str(), &file, &size, error) !=
                files::OpenStatus::Opened) {
            return status;
        }
    }
    std::string text;
    if (!files::readWholeFile(file, MAX_TOTALS_SIZE, &text, error)) {
        return *error == EFBIG ? TotalsStatus::Damaged : TotalsStatus::Failed;
    }
    if (text.empty()) {  // being made by a first run just now
        *error = ENOENT;
        return TotalsStatus::Failed;
    }
    return parseRunTotals(text, totals) ? TotalsStatus::Done : TotalsStatus::Damaged;
}

TotalsStatus zeroRunTotals(const char* root, int64_t now, int* error) {
    files::File file;
    TotalsStatus status = TotalsStatus::Done;
    if (!openTotals(root, true, &file, &status, error)) return status;
    return write(file, RunTotals{now}, error);
}

void recordRunTotals(const char* root) noexcept {
    if (root == nullptr) return;
    try {
        const RunTotals run = runTotalsOf(hookCounts());
        if (run.hits == 0 && run.misses == 0) return;  // nothing was looked up
        int error = 0;
        if (addRunTotals(root, run, static_cast<int64_t>(std::time(nullptr)), &error) ==
                TotalsStatus::Failed &&
            error == ENOENT) {
            // No root yet (every store failed, or none was made): its counts
            // still belong to it.
            const std::string path = pathAt(root);
            if (files::createParentDirectories(path.c_str(), &error)) {
                addRunTotals(root, run, static_cast<int64_t>(std::time(nullptr)), &error);
            }
        }
    } catch (...) {  // no memory at exit: this run's counts are lost, nothing else
    }
}
