// MD5 digest (RFC 1321) and its text form of 32 lowercase hex digits.
#pragma once

#include <cstdint>

constexpr int MD5_SIZE = 16;         // bytes of a digest
constexpr int MD5_STRING_SIZE = 33;  // 32 hex digits and a NUL

struct md5_t {
    uint32_t md5_A;
    uint32_t md5_B;
    uint32_t md5_C;
    uint32_t md5_D;
    uint32_t md5_total[2];  // bytes taken in so far: low word, high word
    uint32_t md5_buf_len;   // bytes waiting in md5_buffer
    unsigned char md5_buffer[128];
};

void md5_init(md5_t* ctx);
void md5_process(md5_t* ctx, const void* buffer, unsigned int buf_len);
void md5_finish(md5_t* ctx, void* signature);
void md5_buffer(const void* buffer, unsigned int buf_len, void* signature);
void md5_sig_to_string(const void* signature, char* str, int str_len);
