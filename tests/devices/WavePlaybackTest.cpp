// Wave files of every sample width, plain and WAVE_FORMAT_EXTENSIBLE, played through the
// player to a device: what reaches the device is what the file says, full scale included.
#include "devices/SoundPlayer.h"
#include "platform/audio/VirtualDevices.h"
#include "platform/dispatch/Dispatch.h"
#include "sound/WaveFile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace audio = platform::audio;

namespace {

std::string U16(uint32_t v) {
    return {char(v), char(v >> 8)};
}
std::string U32(uint32_t v) {
    return U16(v) + U16(v >> 16);
}

// A mono 8 kHz file of `bits` per sample holding `codes` (each the low bytes of the code).
std::string WaveOf(int bits, const std::vector<int64_t>& codes, bool extensible) {
    const uint32_t bytes = uint32_t(bits) / 8, rate = 8000;
    std::string fmt = U16(extensible ? 0xFFFE : 1) + U16(1) + U32(rate) + U32(rate * bytes) +
                      U16(bytes) + U16(uint32_t(bits));
    if (extensible) {
        fmt += U16(22) + U16(uint32_t(bits)) + U32(4) + U16(1) +
               std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    std::string data;
    for (int64_t c : codes)
        for (uint32_t i = 0; i < bytes; ++i)
            data += char(uint64_t(c) >> (8 * i));
    std::string body =
        "WAVEfmt " + U32(uint32_t(fmt.size())) + fmt + "data" + U32(uint32_t(data.size())) + data;
    return "RIFF" + U32(uint32_t(body.size())) + body;
}

struct WidthCase {
    const char* name;
    int bits;
    std::vector<int64_t> codes;  // file sample codes
    std::vector<int16_t> device; // what the device must be given for them
};

// The extremes of each width and the codes next to them. 8-bit samples sit at half the
// 16-bit scale; wider samples round to 16 bits and saturate at full scale.
const WidthCase kWidths[] = {
    {"u8", 8, {0xFF, 0x00, 0xFE, 0x01, 0x80, 0x81}, {16256, -16384, 16128, -16256, 0, 128}},
    {"s16", 16, {0x7FFF, 0x8000, 0x7FFE, 0x8001, 0, 1}, {32767, -32768, 32766, -32767, 0, 1}},
    {"s24",
     24,
     {0x7FFFFF, 0x800000, 0x7FFF80, 0x7FFF7F, 0x800001, 0x80, 0x70},
     {32767, -32768, 32767, 32767, -32768, 1, 0}},
    {"s32",
     32,
     {0x7FFFFFFF, 0x80000000, 0x7FFF8000, 0x7FFF7FFF, 0x80000001, 0x8000, 0x7000},
     {32767, -32768, 32767, 32767, -32768, 1, 0}},
};

struct PlaybackCase {
    const WidthCase* width;
    bool extensible;
};

void PrintTo(const PlaybackCase& c, std::ostream* os) {
    *os << c.width->name << (c.extensible ? " extensible" : " plain");
}

std::string CaseName(const ::testing::TestParamInfo<PlaybackCase>& info) {
    return std::string(info.param.width->name) + (info.param.extensible ? "Extensible" : "Plain");
}

std::vector<PlaybackCase> AllCases() {
    std::vector<PlaybackCase> v;
    for (const WidthCase& w : kWidths)
        for (bool ext : {false, true})
            v.push_back({&w, ext});
    return v;
}

class WavePlayback : public ::testing::TestWithParam<PlaybackCase> {
protected:
    void SetUp() override {
        platform::EnsureCoreApplication();
        devices = &audio::VirtualDevices::Install();
        out = devices->AddOutput("out", audio::Pace::Fast);
        LSoundPlayer::SetFeederTimingForTest(1, 1 << 30);
        dir = (std::filesystem::temp_directory_path() /
               ("kelvora-playback-" + std::to_string(getpid())))
                  .string();
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        LSoundPlayer::SetFeederTimingForTest(0, 0);
        audio::VirtualDevices::Uninstall();
        std::filesystem::remove_all(dir);
    }

    audio::VirtualDevices* devices = nullptr;
    int out = 0;
    std::string dir;
};

TEST_P(WavePlayback, ExtremeCodesReachTheDeviceAsTheFileSays) {
    const WidthCase& w = *GetParam().width;
    // Each code held for a while, so that a click or a wrap cannot hide between blocks.
    const int hold = 50;
    std::vector<int64_t> codes;
    std::vector<int16_t> want;
    for (size_t i = 0; i < w.codes.size(); ++i)
        for (int k = 0; k < hold; ++k) {
            codes.push_back(w.codes[i]);
            want.push_back(w.device[i]);
        }
    const std::string path = dir + "/w.wav";
    std::ofstream(path, std::ios::binary) << WaveOf(w.bits, codes, GetParam().extensible);

    LSoundPlayer player;
    player.device = int8_t(out);
    LSoundSource src = LSRCOpenWaveFile(path);
    ASSERT_TRUE(src);
    ASSERT_FALSE(src->failed());
    EXPECT_LE(src->peak, 0x7FFF0);
    ASSERT_TRUE(player.Play(src));
    src.reset();
    ASSERT_TRUE(platform::PumpUntil([&] { return player.StateFlags() == 0; }));

    std::vector<int16_t> played = devices->Played(out);
    ASSERT_GE(played.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(played[i], want[i]) << "code " << std::hex << codes[i] << std::dec << " at " << i;
}

INSTANTIATE_TEST_SUITE_P(Widths, WavePlayback, ::testing::ValuesIn(AllCases()), CaseName);

} // namespace
