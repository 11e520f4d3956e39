// The agent's side of the instrumentation server protocol, on the server channel:
// handshake, configuration block, class exchange and flush message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/class_answer.h"
#include "base/settings.h"
#include "link/channel.h"
#include "link/link_failure.h"
#include "protocol/messages.h"

// Sends the magic number and the client name in one flush and returns the
// host id. Fails when the name cannot be framed, the connection is lost (a
// server that closes it before sending a byte of the host id is told as one
// that may be full or refuse the client), or the answer is plainly not this
// protocol: then the line names peer ("host:port") and quotes what it sent.
LinkResult<int32_t> performHandshake(ServerChannel* s, const char* clientName,
                                     const char* peer = nullptr);

// "The instrumentation server at <peer> closed the connection before the
// handshake completed: it may be full, or may refuse this client."
std::string closedBeforeHandshakeText(const char* peer);

// What the configuration block sets. Settings whose codes do not come keep
// the values they had.
struct Configuration : ServerSwitches {
    std::string workingSet = "undefined";
    std::string structDbId = "undefined";

    // The configuration the cfg* fields of settings hold.
    static Configuration of(const RunSettings& settings);
};

// More entries than any server sends: a block this long is not this protocol.
constexpr int MAX_CONFIG_ENTRIES = 4096;

// Reads configuration entries up to CFG_END, echoing each, and checks hostId
// against the final host bits. Fails on a host id overflow, a lost
// connection, MAX_CONFIG_ENTRIES entries without the end, or a block that
// takes longer than the stream's time-out as a whole (checked between
// entries). Codes that do not come keep their values of before (by default
// the settings' initial values). Changes no setting.
LinkResult<Configuration> readConfiguration(ServerChannel* s, int32_t hostId,
                                            const Configuration& before = Configuration());

// True when hostId fits in hostBits bits (any non-negative id from 32 bits on).
bool hostIdFits(int32_t hostId, int32_t hostBits);

// Sends one class request (quvproto::kMsgInstrumentClass, the name, the
// length, the bytes) and flushes. False (nothing sent) when the name is
// too long to be framed. Fails when the server stops taking bytes; a
// connection lost while sending shows at the read of the reply.
LinkResult<bool> sendClassRequest(ServerChannel* s, const char* name, const unsigned char* data,
                                  int32_t length);

// Reads the reply to a class request, the new class bytes into memory.
// Nullopt when memory had none for them: the class is defined as it is, and
// nothing is stored. A length below -1 is an unchanged answer not to be
// cached. L = -1 fails with the server's text (ServerError, the stream in
// step); a negative count or a lost connection fails with a clear line (the
// class bytes with "fread").
LinkResult<std::optional<ClassAnswer>> readClassReply(ServerChannel* s, ClassMemory& memory);

// Writes the flush message (the one byte quvproto::kMsgFlush) and flushes.
void sendFlush(ServerChannel* s);
