// The instrumentation server protocol's numbers, shared by the agent, the
// server engine and every tool that speaks the protocol.
#pragma once

#include <cstdint>

namespace quvproto {

constexpr int32_t kMagic = 0x03A71BE0;  // first four bytes of a connection

// Agent to server.
constexpr uint8_t kMsgInstrumentClass = 50;
constexpr uint8_t kMsgFlush = 99;

// Server to agent: configuration entries and the end of the block.
constexpr uint8_t kCfgSkipCoreClasses = 81;
constexpr uint8_t kCfgCaptureExceptions = 83;
constexpr uint8_t kCfgHostBits = 84;
constexpr uint8_t kCfgWorkingSet = 85;
constexpr uint8_t kCfgStructDbId = 86;
constexpr uint8_t kCfgEnd = 90;

constexpr size_t kMaxUtfLength = 0xFFFF;  // a UTF string's 16-bit byte count
constexpr int32_t kReplyError = -1;       // a class reply's length before the error text

}  // namespace quvproto
