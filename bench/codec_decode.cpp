// Compressed wave files read through the station's source in 4410-frame blocks, against a
// plain libavcodec loop over the same packets held in memory. Frames per second of each. IMA
// ADPCM and GSM go through the station's own decoders, MP3 through libavcodec.
#include "sound/WaveFile.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

namespace {

const std::string kDir = std::string(KELVORA_FIXTURES) + "/compressed/";

// The long files go into a folder of this run's own under the temporary one, removed at the end.
const std::filesystem::path& WorkDir() {
    static const std::filesystem::path dir = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kelvora-bench-codec-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        return std::filesystem::path(pattern);
    }();
    return dir;
}
constexpr int kRepeats = 60; // the fixture's data this many times over: about a minute

struct LongFile {
    std::string path;
    size_t dataOffset = 0;
    std::string format; // format chunk body
    std::string data;   // data chunk body
};

uint32_t Rd32(const std::string& s, size_t at) {
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

std::string Le32(uint32_t v) {
    return std::string(reinterpret_cast<const char*>(&v), 4);
}

// The fixture with its data repeated; MPEG frames and ADPCM blocks simply follow on.
LongFile MakeLongFile(const std::string& name) {
    std::ifstream in(kDir + name + ".wav", std::ios::binary);
    std::string b{std::istreambuf_iterator<char>(in), {}};
    LongFile f;
    std::string data;
    for (size_t i = 12; i + 8 <= b.size();) {
        uint32_t size = Rd32(b, i + 4);
        if (!b.compare(i, 4, "fmt ")) f.format = b.substr(i + 8, size);
        if (!b.compare(i, 4, "data")) {
            data = b.substr(i + 8, size);
            break;
        }
        i += 8 + size + (size & 1);
    }
    for (int r = 0; r < kRepeats; ++r)
        f.data += data;
    std::string body = "WAVEfmt " + Le32(uint32_t(f.format.size())) + f.format + "data" +
                       Le32(uint32_t(f.data.size())) + f.data;
    f.dataOffset = 12 + 8 + f.format.size() + 8;
    f.path = (WorkDir() / (name + ".wav")).string();
    std::ofstream(f.path, std::ios::binary) << "RIFF" << Le32(uint32_t(body.size())) << body;
    return f;
}

const LongFile& File(const std::string& name) {
    static LongFile ima = MakeLongFile("ima_22k_stereo");
    static LongFile mp3 = MakeLongFile("mp3_44k_stereo");
    static LongFile gsm = MakeLongFile("gsm_voice_8k_mono");
    return name == "ima" ? ima : name == "gsm" ? gsm : mp3;
}

double ThreadSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Frames delivered by the station's source over the whole file.
int64_t ThroughSource(const LongFile& f) {
    static std::vector<int32_t> buffer(4410 * 2);
    int64_t frames = 0;
    LSoundSource s = LSRCOpenWaveFile(f.path);
    if (!s || s->failed()) return 0;
    while (s->GetPosition() < s->GetLength()) {
        s->Read(buffer.data(), 4410);
        frames += 4410;
    }
    benchmark::DoNotOptimize(buffer.data());
    return std::min(frames, s->GetLength());
}

// What a caller of libavcodec alone would write: packets in, frames out.
// fromFile: the packets come from the file in 64 KiB reads, as any reader of it must get
// them; otherwise from memory.
int64_t PlainLoop(const LongFile& f, AVCodecID id, bool fromFile) {
    const bool mpeg = id == AV_CODEC_ID_MP3;
    av_log_set_level(AV_LOG_QUIET);
    const uint8_t* fmt = reinterpret_cast<const uint8_t*>(f.format.data());
    int channels = fmt[2] | fmt[3] << 8;
    int rate = int(Rd32(f.format, 4));
    int align = fmt[12] | fmt[13] << 8;
    const AVCodec* codec = avcodec_find_decoder(id);
    std::vector<uint8_t> padded(f.data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::memcpy(padded.data(), f.data.data(), f.data.size());
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int64_t frames = 0;
    {
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        ctx->sample_rate = rate;
        av_channel_layout_default(&ctx->ch_layout, channels);
        ctx->block_align = align;
        ctx->bits_per_coded_sample = 4;
        avcodec_open2(ctx, codec, nullptr);
        AVCodecParserContext* parser = mpeg ? av_parser_init(AV_CODEC_ID_MP3) : nullptr;
        auto decode = [&](uint8_t* data, int size) {
            pkt->data = data;
            pkt->size = size;
            if (avcodec_send_packet(ctx, pkt) < 0) return;
            while (avcodec_receive_frame(ctx, frame) >= 0) {
                frames += frame->nb_samples;
                benchmark::DoNotOptimize(frame->extended_data[0][0]);
            }
        };
        // A window of data: all of it in memory, or what the last read brought in.
        const uint8_t* window = padded.data();
        size_t windowSize = f.data.size();
        int fd = -1;
        std::vector<uint8_t> chunk;
        size_t fileLeft = 0;
        if (fromFile) {
            fd = open(f.path.c_str(), O_RDONLY);
            lseek(fd, off_t(f.dataOffset), SEEK_SET);
            chunk.resize((1 << 16) + size_t(align) + AV_INPUT_BUFFER_PADDING_SIZE);
            window = chunk.data();
            windowSize = 0;
            fileLeft = f.data.size();
        }
        size_t pos = 0;
        for (;;) {
            if (fromFile && (mpeg ? pos >= windowSize : windowSize - pos < size_t(align))) {
                // Keep the cut-off block, top up from the file.
                size_t keep = windowSize - pos;
                std::memmove(chunk.data(), chunk.data() + pos, keep);
                ssize_t n = fileLeft
                                ? read(fd, chunk.data() + keep, std::min<size_t>(1 << 16, fileLeft))
                                : 0;
                if (n < 0) n = 0;
                fileLeft -= size_t(n);
                windowSize = keep + size_t(n);
                pos = 0;
                std::memset(chunk.data() + windowSize, 0, AV_INPUT_BUFFER_PADDING_SIZE);
                if (windowSize == 0) break;
            }
            if (pos >= windowSize) break;
            if (parser) {
                uint8_t* out = nullptr;
                int outSize = 0;
                int used =
                    av_parser_parse2(parser, ctx, &out, &outSize, window + pos,
                                     int(windowSize - pos), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
                pos += size_t(used);
                if (outSize > 0) decode(out, outSize);
                if (used <= 0 && outSize <= 0) break;
            } else {
                int n = int(std::min<size_t>(size_t(align), windowSize - pos));
                decode(const_cast<uint8_t*>(window) + pos, n);
                pos += size_t(n);
            }
        }
        if (fd >= 0) close(fd);
        if (parser) av_parser_close(parser);
        avcodec_free_context(&ctx);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    return frames;
}

// Both ways in turn within each iteration, timed by this thread's CPU clock, so that the
// load of the machine falls on both alike.
void Paired(benchmark::State& state, const std::string& name) {
    const LongFile& f = File(name);
    const AVCodecID id = name == "mp3"   ? AV_CODEC_ID_MP3
                         : name == "gsm" ? AV_CODEC_ID_GSM_MS
                                         : AV_CODEC_ID_ADPCM_IMA_WAV;
    double source = 0, plain = 0, plainFile = 0;
    int64_t sourceFrames = 0, plainFrames = 0, plainFileFrames = 0;
    for (auto _ : state) {
        double t0 = ThreadSeconds();
        sourceFrames += ThroughSource(f);
        double t1 = ThreadSeconds();
        plainFrames += PlainLoop(f, id, false);
        double t2 = ThreadSeconds();
        plainFileFrames += PlainLoop(f, id, true);
        double t3 = ThreadSeconds();
        source += t1 - t0;
        plain += t2 - t1;
        plainFile += t3 - t2;
    }
    if (sourceFrames == 0) state.SkipWithError("cannot open");
    double sourceRate = double(sourceFrames) / source, plainRate = double(plainFrames) / plain,
           plainFileRate = double(plainFileFrames) / plainFile;
    state.counters["source_fps"] = sourceRate;
    state.counters["plain_fps"] = plainRate;
    state.counters["plain_file_fps"] = plainFileRate;
    state.counters["ratio"] = sourceRate / plainRate;
    state.counters["ratio_file"] = sourceRate / plainFileRate;
}

// The cost of exact GSM seeks in an hour-long file: the first seek to its end decodes it all
// (keeping the decoder's state on the way), every later one at most 5 s of it.
void GsmSeek(benchmark::State& state) {
    static LongFile hour = [] {
        LongFile f = MakeLongFile("gsm_voice_8k_mono");
        std::string once = f.data.substr(0, f.data.size() / kRepeats);
        f.data.clear();
        for (int r = 0; r < 300; ++r) // 12 s each
            f.data += once;
        std::string body = "WAVEfmt " + Le32(uint32_t(f.format.size())) + f.format + "data" +
                           Le32(uint32_t(f.data.size())) + f.data;
        f.path = (WorkDir() / "gsm-hour.wav").string();
        std::ofstream(f.path, std::ios::binary) << "RIFF" << Le32(uint32_t(body.size())) << body;
        return f;
    }();
    std::vector<int32_t> buffer(4410);
    double first = 0, later = 0;
    int64_t laterCount = 0;
    for (auto _ : state) {
        LSoundSource s = LSRCOpenWaveFile(hour.path);
        const int64_t frames = s->GetLength();
        double t0 = ThreadSeconds();
        s->Seek(frames - 8000);
        s->Read(buffer.data(), 4410);
        double t1 = ThreadSeconds();
        first += t1 - t0;
        uint32_t x = 1;
        for (int i = 0; i < 50; ++i) {
            x = x * 1103515245u + 12345u;
            s->Seek(int64_t(x >> 4) % (frames - 4410));
            s->Read(buffer.data(), 4410);
        }
        later += ThreadSeconds() - t1;
        laterCount += 50;
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["first_seek_ms"] = first * 1000 / double(state.iterations());
    state.counters["later_seek_ms"] = later * 1000 / double(laterCount);
}

BENCHMARK_CAPTURE(Paired, ima, std::string("ima"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Paired, mp3, std::string("mp3"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Paired, gsm, std::string("gsm"))->Unit(benchmark::kMillisecond);
BENCHMARK(GsmSeek)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(WorkDir(), ignored);
    return 0;
}
