// The description file of a configuration directory: which server setup a
// <root>/<md5> directory belongs to, which client made it, with which agent
// version and when. It is written once, when the directory is made, and is
// never read by the agent: it is for people and for quv-cache.
//
//   # quv-agent cache configuration
//   working-set=ws-a
//   database-id=db-1
//   client-name=my-service
//   agent-version=2.3.0
//   created=2026-12-25T18:11:02Z
//
// Values are escaped: \\ \n \r \t and \xHH for every other control byte; all
// other bytes (UTF-8 included) stay as they are.
#pragma once

#include <cstdint>
#include <string>

#include "base/settings.h"
#include "base/version.h"

// The file's name in each configuration directory. No path the agent writes
// below it holds a '$' (class names have theirs turned into '_'), so no entry,
// package directory or temporary file can ever take this name.
constexpr const char* CACHE_DESCRIPTION_NAME = "quv$config.txt";

struct CacheDescription {
    std::string workingSet;
    std::string databaseId;
    std::string clientName;
    std::string agentVersion;
    int64_t createdAt = 0;  // seconds since 1970-01-01 00:00:00 UTC
};

// The description of the settings' configuration: cfgWorkingSet,
// cfgStructDbId, propClientName (a null one as "no-name"), this agent's
// version and the current time.
CacheDescription currentCacheDescription(const RunSettings& settings);

// The file's text, and back. Parsing fails (false, *error says why) on a line
// without '=', a bad escape, a bad time or a missing key; unknown keys and
// '#' comment lines are skipped, so later versions can add keys.
std::string formatCacheDescription(const CacheDescription& description);
bool parseCacheDescription(const std::string& text, CacheDescription* description,
                           std::string* error);

// "2026-12-25T18:11:02Z" for a time in seconds since the epoch, and back
// (false for anything else, e.g. a missing 'Z' or a 31st of April).
std::string formatUtcTime(int64_t seconds);
bool parseUtcTime(const std::string& text, int64_t* seconds);

enum class DescriptionWrite {
    Written,       // the file is in place, written by this call
    AlreadyThere,  // a description (or anything of that name) was there already
    Failed,        // *error holds the system's error number
};

// Writes the description into configDir (a path in the cache's form, with
// '/'), creating the directory when it is missing. The text goes to a
// temporary file beside it (".tmp." and 128 random bits, as the entries'
// stores use) that is then linked to the final name only where that name is
// free, so a reader sees a whole file or none and the first writer's file
// stays; on a file system without hard links it is renamed into place when
// the name is free just before. The temporary file never stays behind.
// Nothing here throws: a description that cannot be written is only Failed.
DescriptionWrite writeCacheDescription(const char* configDir, const CacheDescription& description,
                                       int* error) noexcept;

// What the agent calls where it makes (or first stores into) its
// configuration directory, propCachePath/classCachePrefix of settings: writes
// currentCacheDescription(settings) there unless a description is there
// already (then it costs one lstat). Failures are the caller's to report or
// ignore.
DescriptionWrite writeCurrentCacheDescription(const RunSettings& settings, int* error) noexcept;

// Reads and parses configDir's description: false when it is absent,
// unreadable or does not parse, with *error saying which.
bool readCacheDescription(const char* configDir, CacheDescription* description, std::string* error);
