// The agent's side of the instrumentation server protocol, on any iostream:
// handshake, configuration block, class exchange and flush message.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "platform/system_macros.h"

constexpr int32_t BCI_PROTOCOL_MAGIC = 0x03A71BE0;
constexpr int MSG_INSTRUMENT_CLASS = 50;
constexpr int MSG_FLUSH = 99;
constexpr int CFG_SKIP_CORE_CLASSES = 81;
constexpr int CFG_CAPTURE_EXCEPTIONS = 83;
constexpr int CFG_HOST_BITS = 84;
constexpr int CFG_WORKING_SET = 85;
constexpr int CFG_STRUCT_DB_ID = 86;
constexpr int CFG_END = 90;

// Sends the magic number and the client name in one flush and returns the
// host id. Ends the agent when the name cannot be framed, the connection is
// lost, or the answer is plainly not this protocol: then the line names peer
// ("host:port") and quotes what it sent.
int32_t performHandshake(std::iostream* s, const char* clientName, const char* peer = nullptr);

// What the configuration block sets. Settings whose codes do not come keep
// the values they had.
struct Configuration {
    int32_t skipCoreClasses = 0;
    int32_t captureExceptions = 0;
    int32_t hostBits = 0;
    std::string workingSet;
    std::string structDbId;

    // The cfg* settings as they are now (before the block: their defaults).
    static Configuration fromSettings();
};

// Reads configuration entries up to CFG_END, echoing each, and checks hostId
// against the final host bits. Ends the agent on a host id overflow or a lost
// connection. Changes no setting.
Configuration readConfiguration(std::iostream* s, int32_t hostId);

// True when hostId fits in hostBits bits (any non-negative id from 32 bits on).
bool hostIdFits(int32_t hostId, int32_t hostBits);

// Sends one class request and flushes. False (nothing sent) when the name is
// too long to be framed.
bool sendClassRequest(std::iostream* s, const char* name, const unsigned char* data,
                      int32_t length);

// Gives a buffer of size bytes for the new class file, or null when none can
// be had (the reply is then read and dropped).
using ClassBufferAllocator = unsigned char* (*)(void* context, int32_t size);

struct ClassReply {
    int32_t length = 0;                  // the server's L
    unsigned char* classData = nullptr;  // L bytes from the allocator, when L > 0
    int32_t count = 0;                   // traced-method identifiers
    int32_t* ids = nullptr;              // new[]-allocated, count elements, when L > 0

    bool replaced() const { return length > 0 && classData != nullptr; }
};

// Reads the reply to a class request. L = -1 ends the agent with the
// server's text; a lost connection or a negative count ends it with a clear
// line (the class bytes with "fread").
ClassReply readClassReply(std::iostream* s, ClassBufferAllocator allocate, void* context);

// Writes MSG_FLUSH and flushes.
void sendFlush(std::iostream* s);
