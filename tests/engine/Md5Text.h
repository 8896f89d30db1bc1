// The MD5 of bytes as lowercase hex, as ffmpeg's md5 and framemd5 outputs print it.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace enginetest {

inline std::string Md5Text(const unsigned char* data, size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr);
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        text += hex;
    }
    return text;
}

}  // namespace enginetest
