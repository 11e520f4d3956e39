// quv-cache DIR export CONFIG --output OUT CLASSPATH: copies of a class
// path's jars and directories in which every class that the configuration
// holds an instrumented answer for is replaced by that answer, and the
// preinstrumented index of them for agent-preinstrumented=OUT/quv-preinstrumented.idx.
// The cache is keyed by the MD5 of the original bytes: CLASSPATH must hold
// the classes as the warm-up run loaded them.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace quvcache {

struct ExportRequest {
    std::string cacheDir;
    std::string config;  // a configuration's prefix, or a start of it
    std::string output;
    std::vector<std::string> classPath;  // in order
};

// Whether the arguments after the program name ask for export.
bool isExportCommand(const std::vector<std::string>& args);

// False, with *error set, for a command line export does not take.
bool parseExportArgs(const std::vector<std::string>& args, ExportRequest* request,
                     std::string* error);

// The class path as -cp takes it on this platform (':' or ';' between entries).
std::vector<std::string> splitClassPath(const std::string& text);

// Writes the copies and the index; the report goes to out, problems to err.
// 0 when every entry was exported; 1 otherwise (no cache or configuration,
// an entry that is missing or cannot be read or written).
int runExport(const ExportRequest& request, std::ostream& out, std::ostream& err);

// The whole command: parse (status 2 for a bad command line), then run.
int exportMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quvcache
