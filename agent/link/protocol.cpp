#include "link/protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <istream>
#include <string>
#include <vector>

#include "core/fatal.h"
#include "core/settings.h"
#include "instr/md5.h"
#include "link/block_io.h"
#include "link/wire.h"

namespace {

// Ends the agent when the last read did not get its bytes: a value that was
// never received is never used.
void requireReceived(std::iostream* s, const char* what) {
    if (!*s) {
        fatal_error(
            std::string("Lost the connection to the instrumentation server while reading ") + what +
            ".");
    }
}

int checkedReadByte(std::iostream* s, const char* what) {
    int v = readByte(s);  // at end of stream the stream is failed too
    requireReceived(s, what);
    return v;
}

int32_t checkedReadInt(std::iostream* s, const char* what) {
    int32_t v = readInt(s);
    requireReceived(s, what);
    return v;
}

char* checkedReadUTF(std::iostream* s, const char* what) {
    char* v = readUTF(s);
    requireReceived(s, what);
    return v;
}

const char* yesNo(int value) { return value != 0 ? "Yes" : "No"; }

}  // namespace

void performHandshake(std::iostream* s, const char* clientName) {
    writeInt(s, BCI_PROTOCOL_MAGIC);
    if (propVerbose > 0) printf("Sending client name: %s\n", clientName);
    if (!writeUTF(s, clientName)) {
        fatal_error("The client name is too long: it must be shorter than 65536 bytes.");
    }
    flush(s);
    cfgHostId = checkedReadInt(s, "the host id");
    if (propVerbose > 1) printf("Assigned host id: %ld\n", static_cast<long>(cfgHostId));
    fflush(stdout);
}

bool hostIdFits(int32_t hostId, int32_t hostBits) {
    if (hostBits >= 32) return hostId >= 0;
    int64_t mask = (int64_t{1} << hostBits) - 1;
    return (static_cast<int64_t>(hostId) & mask) == hostId;
}

void readConfiguration(std::iostream* s) {
    for (;;) {
        int code = checkedReadByte(s, "the configuration block");
        switch (code) {
            case CFG_SKIP_CORE_CLASSES:
                cfgSkipCoreClasses = checkedReadByte(s, "the configuration block");
                if (propVerbose > 0)
                    printf("Skipping core classes: %s\n", yesNo(cfgSkipCoreClasses));
                break;
            case CFG_CAPTURE_EXCEPTIONS:
                cfgCaptureExceptions = checkedReadByte(s, "the configuration block");
                if (propVerbose > 0)
                    printf("Capture exceptions: %s\n", yesNo(cfgCaptureExceptions));
                break;
            case CFG_HOST_BITS:
                cfgHostBits = checkedReadByte(s, "the configuration block");
                if (propVerbose > 0) printf("Host bits: %d\n", cfgHostBits);
                break;
            case CFG_WORKING_SET:
                cfgWorkingSet = checkedReadUTF(s, "the configuration block");
                if (propVerbose > 0) printf("Working set: %s\n", cfgWorkingSet);
                break;
            case CFG_STRUCT_DB_ID:
                cfgStructDbId = checkedReadUTF(s, "the configuration block");
                if (propVerbose > 0) printf("Structure database id.: %s\n", cfgStructDbId);
                break;
            case CFG_END: {
                if (!hostIdFits(cfgHostId, cfgHostBits)) fatal_error("Host id overflow.\n");
                size_t len = strlen(cfgWorkingSet) + strlen(cfgStructDbId) + 2;
                char* text = new char[len];
                snprintf(text, len, "%s/%s", cfgWorkingSet, cfgStructDbId);
                if (propVerbose > 0) printf("Computing class cache prefix from: %s\n", text);
                char* prefix = new char[MD5_STRING_SIZE];
                unsigned char digest[MD5_SIZE];
                md5_buffer(text, static_cast<unsigned int>(strlen(text)), digest);
                md5_sig_to_string(digest, prefix, MD5_STRING_SIZE);
                classCachePrefix = prefix;
                delete[] text;
                if (propVerbose > 0)
                    printf("Class cache prefix: %s\nConfig done.\n", classCachePrefix);
                return;
            }
            default:
                break;  // unknown code: no value follows
        }
    }
}

bool sendClassRequest(std::iostream* s, const char* name, const unsigned char* data,
                      int32_t length) {
    size_t nameLen = strlen(name);
    if (nameLen > MAX_UTF_LENGTH) return false;
    // Header: code, UTF name, length; the class bytes follow in the same write.
    std::string head(1 + 2 + nameLen + 4, '\0');
    head[0] = static_cast<char>(MSG_INSTRUMENT_CLASS);
    encodeShort(&head[1], static_cast<int>(nameLen));
    memcpy(&head[3], name, nameLen);
    encodeInt(&head[3 + nameLen], length);
    writeBlocks(s, head.data(), head.size(), reinterpret_cast<const char*>(data),
                length > 0 ? static_cast<size_t>(length) : 0);
    return true;
}

ClassReply readClassReply(std::iostream* s, ClassBufferAllocator allocate, void* context) {
    ClassReply reply;
    reply.length = checkedReadInt(s, "the length of a class reply");
    if (reply.length == -1) {
        char* text = checkedReadUTF(s, "the error text of a class reply");
        fatal_error(text);
    }
    if (reply.length <= 0) return reply;

    size_t length = static_cast<size_t>(reply.length);
    reply.classData = allocate(context, reply.length);
    bool received = reply.classData != nullptr
                        ? readBlock(s, reinterpret_cast<char*>(reply.classData), length)
                        : skipBlock(s, length);
    if (!received) fatal_ioerror("fread");

    int32_t count = checkedReadInt(s, "the method count of a class reply");
    if (count < 0) {
        fatal_error("The instrumentation server sent a negative method count (" +
                    std::to_string(count) + ").");
    }
    // Grow with what arrives: a huge count cannot claim memory before its
    // identifiers are really there.
    std::vector<int32_t> ids;
    ids.reserve(std::min<int32_t>(count, 4096));
    for (int32_t i = 0; i < count; ++i)
        ids.push_back(checkedReadInt(s, "the method identifiers of a class reply"));
    if (reply.classData == nullptr) return reply;  // dropped: class stays unchanged
    reply.count = count;
    reply.ids = new int32_t[ids.size() > 0 ? ids.size() : 1];
    std::copy(ids.begin(), ids.end(), reply.ids);
    return reply;
}

void sendFlush(std::iostream* s) {
    writeByte(s, MSG_FLUSH);
    flush(s);
}
