// Builds wave files byte by byte for the tests, and a temporary folder to put them in.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>

namespace wavebytes {

inline std::string U16(uint32_t v) {
    return {char(v), char(v >> 8)};
}
inline std::string U32(uint32_t v) {
    return U16(v) + U16(v >> 16);
}

// A chunk with its size field; an odd body gets its pad byte unless told otherwise.
inline std::string Chunk(const std::string& id, const std::string& body, bool pad = true) {
    std::string c = id + U32(uint32_t(body.size())) + body;
    if (pad && body.size() % 2) c += '\0';
    return c;
}

// A chunk header claiming any size, with whatever body follows.
inline std::string ChunkClaiming(const std::string& id, uint32_t size, const std::string& body) {
    return id + U32(size) + body;
}

// A format chunk body of `size` bytes (cut short or padded with zeros).
inline std::string FormatBody(uint16_t tag, uint32_t channels, uint32_t rate, uint16_t bits,
                              size_t size = 16) {
    uint32_t align = channels * ((bits + 7) / 8);
    std::string b =
        U16(tag) + U16(channels) + U32(rate) + U32(rate * align) + U16(align) + U16(bits) + U16(0);
    b.resize(size, '\0');
    return b;
}

inline std::string Riff(const std::string& inner, const std::string& form = "WAVE") {
    return Chunk("RIFF", form + inner);
}

// Little-endian 16-bit sample bytes.
inline std::string Samples16(std::initializer_list<int> values) {
    std::string s;
    for (int v : values)
        s += U16(uint32_t(v));
    return s;
}

inline std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class TempDir {
public:
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "kelvora-sound-XXXXXX").string();
        if (mkdtemp(t.data())) dir = t;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string Path(const std::string& name) const { return dir + "/" + name; }
    std::string Write(const std::string& name, const std::string& bytes) const {
        std::string p = Path(name);
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::string dir;
};

} // namespace wavebytes
