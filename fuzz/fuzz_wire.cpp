// Fuzzes the wire primitives: the input's first byte picks reads one after
// another from the rest, on a string stream, until the stream ends.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "link/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t program = data[0];
    std::stringstream s(std::string(reinterpret_cast<const char*>(data) + 1, size - 1),
                        std::ios::in | std::ios::out | std::ios::binary);
    for (int step = 0; step < 4096 && s; ++step) {
        switch ((program >> ((step % 4) * 2)) & 3) {
            case 0: {
                int v = readByte(&s);
                if (v < -1 || v > 255) __builtin_trap();
                break;
            }
            case 1: {
                int v = readShort(&s);
                if (v < 0 || v > 65535) __builtin_trap();
                break;
            }
            case 2:
                readInt(&s);
                break;
            case 3: {
                std::unique_ptr<char[]> text(readUTF(&s));
                if (text == nullptr) __builtin_trap();
                // Round trip: what was read is written back framed the same way.
                std::stringstream out(std::ios::in | std::ios::out | std::ios::binary);
                if (!writeUTF(&out, text.get())) __builtin_trap();
                std::unique_ptr<char[]> again(readUTF(&out));
                if (std::string(again.get()) != text.get()) __builtin_trap();
                break;
            }
        }
    }
    return 0;
}
