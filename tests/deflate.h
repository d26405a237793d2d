// Deflate streams written bit by bit, for files no compressor would make.
#pragma once

#include <cstdint>
#include <string>

namespace veltrane::testing {

class Deflate {
public:
    // Bits of a header field or extra bits: least significant first.
    void bits(uint32_t value, int count) {
        for (int i = 0; i < count; ++i) put((value >> i) & 1);
    }
    // A Huffman code: most significant first.
    void code(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) put((value >> i) & 1);
    }
    // Fixed-code literal or length symbols 0-287.
    void symbol(int s) {
        if (s < 144) code(0x30 + s, 8);
        else if (s < 256) code(0x190 + s - 144, 9);
        else if (s < 280) code(s - 256, 7);
        else code(0xC0 + s - 280, 8);
    }
    // The zlib stream: header, the blocks, the checksum given.
    std::string zlib(uint32_t adler) {
        std::string out = "\x78\x01" + bytes_;
        if (count_ % 8) out += char(current_);
        return out + char(adler >> 24) + char(adler >> 16) + char(adler >> 8) + char(adler);
    }

private:
    void put(uint32_t bit) {
        current_ |= bit << (count_ % 8);
        if (++count_ % 8 == 0) {
            bytes_ += char(current_);
            current_ = 0;
        }
    }
    std::string bytes_;
    uint32_t current_ = 0;
    uint64_t count_ = 0;
};

// A zlib stream that inflates to `size` zero bytes (a zero, then copies of 258 bytes at distance
// 1), about 1/160 of that size.
inline std::string zeros_zlib(uint64_t size) {
    Deflate out;
    out.bits(1, 1), out.bits(1, 2);  // the last block, fixed codes
    out.symbol(0);
    const uint64_t copies = (size - 1) / 258;
    for (uint64_t i = 0; i < copies; ++i) out.symbol(285), out.code(0, 5);
    for (uint64_t i = 1 + copies * 258; i < size; ++i) out.symbol(0);
    out.symbol(256);
    return out.zlib(uint32_t((size % 65521) << 16 | 1));
}

}  // namespace veltrane::testing
