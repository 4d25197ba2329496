// libavcodec, loaded when the first compressed file is opened: a station that only plays and
// records PCM never maps it, nor the dozens of libraries it brings with it.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace platform::codec_detail {

struct AvcodecApi {
    decltype(&avcodec_find_decoder) find_decoder;
    decltype(&avcodec_alloc_context3) alloc_context3;
    decltype(&avcodec_free_context) free_context;
    decltype(&avcodec_open2) open2;
    decltype(&avcodec_send_packet) send_packet;
    decltype(&avcodec_receive_frame) receive_frame;
    decltype(&av_parser_init) parser_init;
    decltype(&av_parser_parse2) parser_parse2;
    decltype(&av_parser_close) parser_close;
    decltype(&av_packet_alloc) packet_alloc;
    decltype(&av_packet_free) packet_free;
    decltype(&av_get_bits_per_sample) get_bits_per_sample;
};

// The library's calls; null when it cannot be loaded (no compressed file then opens). Loads
// once; any thread.
const AvcodecApi* Avcodec();

} // namespace platform::codec_detail
