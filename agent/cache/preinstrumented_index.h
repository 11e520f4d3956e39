// The preinstrumented index: which classes of an exported class path hold
// the server's instrumented bytes already (quv-cache export writes it, the
// agent reads it with agent-preinstrumented=FILE). A text file:
//
//   # quv-agent preinstrumented classes
//   prefix=<the configuration directory's 32 hex digits>
//   <md5> ids=<id>,<id>,... <class name>     instrumented (ids= may be empty)
//   <md5> unchanged <class name>             the server keeps it as it is
//
// The MD5 is that of the class bytes as exported (the instrumented ones for
// an instrumented class); the name is the internal one (a/b/C$D) and runs
// to the end of the line, so it may hold blanks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr const char* PREINSTRUMENTED_INDEX_NAME = "quv-preinstrumented.idx";

struct PreinstrumentedClass {
    std::string name;
    std::string md5;  // 32 lower-case hex digits
    bool instrumented = false;
    std::vector<int32_t> ids;  // only when instrumented
};

struct PreinstrumentedIndex {
    std::string prefix;
    std::vector<PreinstrumentedClass> classes;  // in class path order
};

std::string formatPreinstrumentedIndex(const PreinstrumentedIndex& index);

// False, with *error naming the line, for anything but the layout above
// (comment lines starting with '#' and empty lines are skipped).
bool parsePreinstrumentedIndex(const std::string& text, PreinstrumentedIndex* index,
                               std::string* error);
