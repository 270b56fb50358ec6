// Byte strings for the tests that build ID3 tags and stream starts by hand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace id3_bytes {

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
// Seven bits a byte, as ID3 writes the tag size and version-4 frame sizes.
inline Bytes synchsafe(uint32_t v) {
    return {uint8_t((v >> 21) & 0x7F), uint8_t((v >> 14) & 0x7F), uint8_t((v >> 7) & 0x7F),
            uint8_t(v & 0x7F)};
}
inline Bytes be32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
// A version-3 frame: plain size, no flags.
inline Bytes frame3(const std::string& id, const Bytes& body) {
    return text(id) + be32(uint32_t(body.size())) + Bytes(2, 0) + body;
}

}  // namespace id3_bytes
