#include "kelvora/support/media_tags.h"

#include "kelvora/support/shared_library.h"
#include "kelvora/support/text.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include <chrono>

namespace kelvora::media_tags {

namespace {

#define KELVORA_STR2(x) #x
#define KELVORA_STR(x) KELVORA_STR2(x)

// The library of the major version whose structure layout we were built against.
constexpr const char* kLibrary = "libavformat.so." KELVORA_STR(LIBAVFORMAT_VERSION_MAJOR);

struct Api {
    decltype(&avformat_alloc_context) alloc_context = nullptr;
    decltype(&avformat_open_input) open_input = nullptr;
    decltype(&avformat_close_input) close_input = nullptr;
    decltype(&av_dict_get) dict_get = nullptr;
    decltype(&av_dict_set) dict_set = nullptr;
    decltype(&av_dict_free) dict_free = nullptr;
    decltype(&av_log_set_level) log_set_level = nullptr;
};

// Loaded once, on first use; null when the library or one of its functions is missing.
const Api* api() {
    // libavutil comes in with libavformat; the handle's look-up covers its dependencies.
    static const LoadedApi<Api>& library = load_api<Api>(kLibrary, {
                                                                       {&Api::alloc_context, "avformat_alloc_context"},
                                                                       {&Api::open_input, "avformat_open_input"},
                                                                       {&Api::close_input, "avformat_close_input"},
                                                                       {&Api::dict_get, "av_dict_get"},
                                                                       {&Api::dict_set, "av_dict_set"},
                                                                       {&Api::dict_free, "av_dict_free"},
                                                                       {&Api::log_set_level, "av_log_set_level"},
                                                                   });
    static const Api* const loaded = [] {
        // The library's own messages would land on standard error.
        if (const Api* a = library.api()) a->log_set_level(AV_LOG_QUIET);
        return library.api();
    }();
    return loaded;
}

struct Deadline {
    std::chrono::steady_clock::time_point at;
};

int past_deadline(void* opaque) {
    return std::chrono::steady_clock::now() >= static_cast<const Deadline*>(opaque)->at ? 1 : 0;
}

}  // namespace

bool available() { return api() != nullptr; }

std::optional<std::optional<std::string>> read_title(const std::filesystem::path& file, double timeout_seconds) {
    const Api* av = api();
    if (!av) return std::nullopt;

    Deadline deadline{std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(timeout_seconds))};
    AVFormatContext* context = av->alloc_context();
    if (!context) return std::optional<std::string>{};
    context->interrupt_callback.callback = past_deadline;
    context->interrupt_callback.opaque = &deadline;

    // The name is always a local file ("file:" keeps a name with a colon from being read as a
    // protocol), and a container that refers to other resources (a playlist) may open only files.
    AVDictionary* options = nullptr;
    av->dict_set(&options, "protocol_whitelist", "file", 0);
    const std::string url = "file:" + file.native();
    const int opened = av->open_input(&context, url.c_str(), nullptr, &options);  // frees context on failure
    av->dict_free(&options);
    if (opened < 0) return std::optional<std::string>{};

    std::optional<std::string> title;
    if (const AVDictionaryEntry* entry = av->dict_get(context->metadata, "title", nullptr, 0); entry && entry->value)
        title = text::from_bytes_lossy(entry->value);
    av->close_input(&context);
    return title;
}

}  // namespace kelvora::media_tags
