// veltrane blend: two images composited in one mode.
#include "Session.h"
#include "commands.h"
#include "errors.h"
#include "process_guard.h"
#ifdef _WIN32
#include "wic_metadata.h"
#endif

namespace veltrane {

void check_same_dimensions(const BlendRequest& request, int64_t first_width, int64_t first_height,
                           int64_t second_width, int64_t second_height) {
    if (first_width != second_width || first_height != second_height) {
        throw RunError(request.first + " is " + std::to_string(first_width) + " x " +
                       std::to_string(first_height) + " pixels but " + request.second + " is " +
                       std::to_string(second_width) + " x " + std::to_string(second_height) +
                       "; the images must have the same size");
    }
}

void check_same_size(const BlendRequest& request, const Image& first, const Image& second) {
    check_same_dimensions(request, first.width, first.height, second.width, second.height);
}

void check_request(const BlendRequest& request) {
    output_format(request.out, request.save.format);
    if (request.save.quality < 1 || request.save.quality > 100) {
        throw UsageError("the quality must be between 1 and 100");
    }
    if (request.save.compression < 0 || request.save.compression > 9) {
        throw UsageError("the PNG compression level must be between 0 and 9");
    }
    if (request.threads < 0 || request.threads > 1024) {
        throw UsageError("the thread count must be between 1 and 1024 (0: one per core)");
    }
    if (request.first == "-" && request.second == "-") {
        throw UsageError("standard input (-) can be only one of the two images");
    }
}


Image composite(const Session& session, const Image& first, const Image& second, double mode,
                double opacity) {
    Image out = first;
    const ParameterBlock block = session.block(mode, opacity);
    PluginCall call("Process");
    session->Process(out.pixels.data(), first.pixels.data(), second.pixels.data(), first.width,
                     first.height, &block);
    return out;
}

int run_blend(const BlendRequest& request) {
    const double opacity = parse_number(request.opacity, "the opacity");
    check_request(request);
    Session session(request.plugin);
    const int mode = session.resolve_mode(request.mode);
    blend_files(request, session, mode, opacity);
    return 0;
}

#ifdef _WIN32
// The win32 command holds its images whole: the two inputs and the composite.
// The output keeps FIRST's ICC profile and EXIF data.
void blend_files(const BlendRequest& request, const Session& session, int mode, double opacity) {
    ImageMetadata metadata;
    const Image first = read_image(request.first, request.load, metadata);
    const Image second = read_image(request.second, request.load);
    check_same_size(request, first, second);
    write_image(request.out, composite(session, first, second, mode, opacity), request.save,
                metadata);
}
#endif
}  // namespace veltrane
