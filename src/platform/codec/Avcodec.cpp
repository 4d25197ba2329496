/*
 * Binds libavcodec at run time through dlopen, so that the program can start without it: the first
 * request fills a table of function pointers, and later ones get the same table, or null.
 */
#include "platform/codec/Avcodec.h"

#include <dlfcn.h>
#include <string>

namespace platform::codec_detail {
namespace {

// F is taken from the table's field, so the cast gives the symbol that field's signature; dlsym
// itself checks no types.
template <class F> bool Resolve(void* library, const char* name, F& to) {
    to = reinterpret_cast<F>(dlsym(library, name));
    return to != nullptr;
}

const AvcodecApi* Load() {
    // The library of the major version the station was built against, never another one.
    const std::string soname = "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR);
    // RTLD_NOW makes unresolved functions fail here, not at a later call.
    void* lib = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static AvcodecApi api;
    // The chain stops at the first missing symbol, leaving later fields null.
    const bool ok = Resolve(lib, "avcodec_find_decoder", api.find_decoder) &&
                    Resolve(lib, "avcodec_alloc_context3", api.alloc_context3) &&
                    Resolve(lib, "avcodec_free_context", api.free_context) &&
                    Resolve(lib, "avcodec_open2", api.open2) &&
                    Resolve(lib, "avcodec_send_packet", api.send_packet) &&
                    Resolve(lib, "avcodec_receive_frame", api.receive_frame) &&
                    Resolve(lib, "av_parser_init", api.parser_init) &&
                    Resolve(lib, "av_parser_parse2", api.parser_parse2) &&
                    Resolve(lib, "av_parser_close", api.parser_close) &&
                    Resolve(lib, "av_packet_alloc", api.packet_alloc) &&
                    Resolve(lib, "av_packet_free", api.packet_free) &&
                    Resolve(lib, "av_get_bits_per_sample", api.get_bits_per_sample);
    if (!ok) {
        // Pointers already stored in api die with this handle, so the table must not be handed
        // out.
        dlclose(lib);
        return nullptr;
    }
    return &api; // the library stays loaded for the life of the process
}

} // namespace

const AvcodecApi* Avcodec() {
    // Initialised once, even with threads racing; a failed load is kept too and not retried.
    static const AvcodecApi* api = Load();
    return api;
}

} // namespace platform::codec_detail
