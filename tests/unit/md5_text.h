// The MD5 of some bytes as the cache names it: 32 lower-case hex digits.
#pragma once

#include <string>
#include <vector>

#include "cache/md5.h"

inline std::string md5Text(const std::vector<unsigned char>& bytes) {
    unsigned char digest[MD5_SIZE];
    char text[MD5_STRING_SIZE];
    md5_buffer(bytes.data(), static_cast<unsigned int>(bytes.size()), digest);
    md5_sig_to_string(digest, text, MD5_STRING_SIZE);
    return text;
}
