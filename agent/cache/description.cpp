/*
 * Converts a cache description between its struct, its key=value text and a file on disk. Writing
 * starts from the run's settings, fills the struct, formats it and puts the text in place through
 * a temporary file. Reading checks the file's size, loads it whole and hands it to the parser,
 * which undoes the escapes and the time format. One key table drives both directions, so the
 * formatter and the parser agree on names. The public write functions turn exceptions into a
 * failed status, since they are noexcept.
 */
#include "cache/description.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "base/settings.h"
#include "base/text.h"
#include "platform/files.h"

namespace {

constexpr size_t MAX_DESCRIPTION_SIZE = 64 * 1024;  // a longer one is not ours

const char* const HEADER = "# quv-agent cache configuration\n";

// Pairs a key's name in the file with the struct member that holds its value. An entry added to
// the table below is written by the formatter and also becomes required by the parser, so
// descriptions written before it would then fail to parse.
struct Key {
    const char* name;
    std::string CacheDescription::*field;
};

const Key TEXT_KEYS[] = {
    {"working-set", &CacheDescription::workingSet},
    {"database-id", &CacheDescription::databaseId},
    {"client-name", &CacheDescription::clientName},
    {"agent-version", &CacheDescription::agentVersion},
};
constexpr size_t TEXT_KEY_COUNT = sizeof TEXT_KEYS / sizeof TEXT_KEYS[0];
const char* const CREATED_KEY = "created";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes the escapes of one value. On false, *value holds whatever was decoded before the bad
// escape, so callers must not use it.
bool unescape(const std::string& text, std::string* value) {
    value->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            *value += text[i];
            continue;
        }
        // Steps from the backslash to the character after it; a backslash that ends the text
        // escapes nothing and is refused.
        if (++i == text.size()) return false;
        switch (text[i]) {
            case '\\':
                *value += '\\';
                break;
            case 'n':
                *value += '\n';
                break;
            case 'r':
                *value += '\r';
                break;
            case 't':
                *value += '\t';
                break;
            case 'x': {
                // Here i is at the 'x', so both digits must lie at i + 1 and i + 2. For the three
                // characters \x4, i is 1 and i + 2 equals the size, which is refused before any
                // digit is read.
                if (i + 2 >= text.size()) return false;
                const int high = hexValue(text[i + 1]);
                const int low = hexValue(text[i + 2]);
                if (high < 0 || low < 0) return false;
                *value += static_cast<char>(high * 16 + low);
                // Skips the two digits; the loop's own ++i then leaves the escape. \x41 gives 4 *
                // 16 + 1 = 65, the letter A.
                i += 2;
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and
// back (H. Hinnant's algorithms).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, so a leap day is the last day of
    // its year and shifts no later month.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are moved down first: year -1 gives era
    // -1, and yoe stays within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years or 146097 days, and 719468 is the day number of 1970-01-01 counted from
    // 0000-03-01. For that date y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388
    // + 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. Day 0 has doe 135080: (135080 - 92 + 3 - 0)
    // / 365 = 369, which leads back to 1970-01-01.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Reads n decimal digits starting at the given position. The caller must have checked that the
// text is long enough, as no bound is tested here.
bool digits(const std::string& text, size_t at, size_t n, unsigned* value) {
    *value = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        *value = *value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

}  // namespace

CacheDescription currentCacheDescription(const RunSettings& settings) {
    CacheDescription d;
    d.workingSet = settings.cfgWorkingSet != nullptr ? settings.cfgWorkingSet : "";
    d.databaseId = settings.cfgStructDbId != nullptr ? settings.cfgStructDbId : "";
    d.clientName = settings.propClientName != nullptr ? settings.propClientName : "no-name";
    d.agentVersion = agentVersion();
    d.createdAt = static_cast<int64_t>(std::time(nullptr));
    return d;
}

std::string formatUtcTime(int64_t seconds) {
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // The remainder of a negative time is negative, so a day is borrowed. For -1, days goes from 0
    // to -1 and rest becomes 86399, giving 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int64_t y;
    unsigned m, d;
    civilFromDays(days, &y, &m, &d);
    char text[64];
    snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(y), m, d,
             static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60),
             static_cast<unsigned>(rest % 60));
    return text;
}

bool parseUtcTime(const std::string& text, int64_t* seconds) {
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
        return false;
    }
    unsigned y, mo, d, h, mi, s;
    if (!digits(text, 0, 4, &y) || !digits(text, 5, 2, &mo) || !digits(text, 8, 2, &d) ||
        !digits(text, 11, 2, &h) || !digits(text, 14, 2, &mi) || !digits(text, 17, 2, &s)) {
        return false;
    }
    // The month must be checked before it indexes MONTH_DAYS. A leap second, written as :60, is
    // refused.
    if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return false;
    static const unsigned MONTH_DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The table gives February 29 days, so the 29th needs the leap test as well: 2000-02-29
    // passes, 1900-02-29 does not.
    if (d > MONTH_DAYS[mo - 1] || (mo == 2 && d == 29 && !leap)) return false;
    *seconds = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
    return true;
}

std::string formatCacheDescription(const CacheDescription& description) {
    std::string text = HEADER;
    for (const Key& key : TEXT_KEYS) {
        text += key.name;
        text += '=';
        // Escaping keeps a line break inside a value from ending its line and being read back as
        // another key.
        text += escapeBytes(description.*key.field, EscapeStyle());
        text += '\n';
    }
    text += CREATED_KEY;
    text += '=';
    text += formatUtcTime(description.createdAt);
    text += '\n';
    return text;
}

bool parseCacheDescription(const std::string& text, CacheDescription* description,
                           std::string* error) {
    // Filled aside and copied out only at the end, so a failed parse leaves *description
    // untouched.
    CacheDescription parsed;
    bool seen[TEXT_KEY_COUNT + 1] = {};  // the text keys, then created
    size_t lineNumber = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        // The last line may lack its newline; at then passes the end of the text and the loop
        // stops.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++lineNumber;
        // Accepts files saved with CRLF line ends. A carriage return belonging to a value is
        // written as an escape, so it is not lost here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // Splits at the first '=', so a value may itself contain more of them.
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            *error = "line " + std::to_string(lineNumber) + " has no '='";
            return false;
        }
        const std::string name = line.substr(0, equals);
        std::string value;
        // Runs before the name is looked up, so a bad escape fails the parse even under an unknown
        // key.
        if (!unescape(line.substr(equals + 1), &value)) {
            *error = "line " + std::to_string(lineNumber) + ": bad escape in " + name;
            return false;
        }
        for (size_t k = 0; k < TEXT_KEY_COUNT; ++k) {
            if (name == TEXT_KEYS[k].name) {
                // When a key is repeated, its last line wins.
                parsed.*TEXT_KEYS[k].field = value;
                seen[k] = true;
            }
        }
        if (name == CREATED_KEY) {
            if (!parseUtcTime(value, &parsed.createdAt)) {
                *error = "line " + std::to_string(lineNumber) + ": bad time \"" + value + "\"";
                return false;
            }
            seen[TEXT_KEY_COUNT] = true;
        }
    }
    // Presence is what counts: a key with nothing after its '=' passes. The first key missing in
    // table order is reported, so an empty text fails with "no working-set".
    for (size_t k = 0; k <= TEXT_KEY_COUNT; ++k) {
        if (!seen[k]) {
            *error = std::string("no ") + (k < TEXT_KEY_COUNT ? TEXT_KEYS[k].name : CREATED_KEY);
            return false;
        }
    }
    *description = parsed;
    return true;
}

namespace {

DescriptionWrite writeDescription(const char* configDir, const CacheDescription& description,
                                  int* error) {
    const std::string path = std::string(configDir) + "/" + CACHE_DESCRIPTION_NAME;
    // Spares the temporary file in the usual case. It does not settle a race: another writer may
    // still take the name before the link below.
    if (files::nameExists(path.c_str())) return DescriptionWrite::AlreadyThere;

    files::File file;
    std::string temp;
    files::CreateStatus created = files::createTemporaryBeside(path.c_str(), &file, &temp, error);
    // The directory is made only after a create has failed for want of it, and the create is then
    // tried once more.
    if (created == files::CreateStatus::Missing) {
        if (!files::createParentDirectories(path.c_str(), error)) return DescriptionWrite::Failed;
        created = files::createTemporaryBeside(path.c_str(), &file, &temp, error);
        if (created == files::CreateStatus::Missing) *error = ENOENT;
    }
    if (created != files::CreateStatus::Created) return DescriptionWrite::Failed;

    const std::string text = formatCacheDescription(description);
    bool written = files::writeAll(file, text.data(), text.size(), error);
    // The file is closed even after a failed write, but errno is taken only when the write
    // succeeded, so the earlier error is kept.
    if (!file.close() && written) {
        *error = errno;
        written = false;
    }
    if (!written) {
        files::removeFile(temp);
        return DescriptionWrite::Failed;
    }

    switch (files::linkWhereFree(temp, path.c_str(), error)) {
        case files::LinkStatus::Linked:
            // The link gave the file a second name, so dropping the temporary one leaves the
            // description in place.
            files::removeFile(temp);
            return DescriptionWrite::Written;
        case files::LinkStatus::Exists:
            files::removeFile(temp);
            return DescriptionWrite::AlreadyThere;
        case files::LinkStatus::Failed:
            // Whatever made the link fail, a file now holding the name means there is nothing left
            // to write.
            if (files::nameExists(path.c_str())) {
                files::removeFile(temp);
                return DescriptionWrite::AlreadyThere;
            }
            break;
        case files::LinkStatus::Unsupported:
            break;
    }
    // No hard links here (FAT, some network shares): a rename where the
    // name is still free. Two writers at this very moment leave one whole file.
    if (files::renameIntoPlace(temp, path.c_str(), error) != files::RenameStatus::Replaced) {
        return DescriptionWrite::Failed;
    }
    return DescriptionWrite::Written;
}

}  // namespace

DescriptionWrite writeCacheDescription(const char* configDir, const CacheDescription& description,
                                       int* error) noexcept {
    try {
        return writeDescription(configDir, description, error);
    } catch (...) {  // no memory for the text: the cache works without it
        *error = ENOMEM;
        return DescriptionWrite::Failed;
    }
}

DescriptionWrite writeCurrentCacheDescription(const RunSettings& settings, int* error) noexcept {
    if (settings.propCachePath == nullptr || settings.classCachePrefix == nullptr) {
        *error = EINVAL;
        return DescriptionWrite::Failed;
    }
    // Building the path and the description can throw before writeCacheDescription is entered, so
    // its own handler would not catch that.
    try {
        const std::string dir =
            std::string(settings.propCachePath) + "/" + settings.classCachePrefix;
        return writeCacheDescription(dir.c_str(), currentCacheDescription(settings), error);
    } catch (...) {
        *error = ENOMEM;
        return DescriptionWrite::Failed;
    }
}

bool readCacheDescription(const char* configDir, CacheDescription* description,
                          std::string* error) {
    const std::string path = std::string(configDir) + "/" + CACHE_DESCRIPTION_NAME;
    files::File file;
    uint64_t size = 0;
    int err = 0;
    switch (files::openForReading(path.c_str(), &file, &size, &err)) {
        case files::OpenStatus::Opened:
            break;
        case files::OpenStatus::Missing:
            *error = "no description";
            return false;
        case files::OpenStatus::NotRegular:
        case files::OpenStatus::Directory:
            *error = "description is not a regular file";
            return false;
        case files::OpenStatus::Busy:
        case files::OpenStatus::Failed:
            *error = std::string("description cannot be read: ") + std::strerror(err);
            return false;
    }
    // Checked before the buffer is allocated, so a huge file cannot claim memory; exactly 65536
    // bytes is still accepted.
    if (size > MAX_DESCRIPTION_SIZE) {
        *error = "description is too long";
        return false;
    }
    std::string text(static_cast<size_t>(size), '\0');
    if (!files::readExactly(file, &text[0], text.size(), &err)) {
        *error = "description cannot be read";
        return false;
    }
    std::string why;
    if (!parseCacheDescription(text, description, &why)) {
        *error = "bad description: " + why;
        return false;
    }
    return true;
}
