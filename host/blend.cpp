// veltrane blend: two images composited in one mode.
#include "Session.h"
#include "commands.h"
#include "errors.h"

namespace veltrane {

void check_same_size(const BlendRequest& request, const Image& first, const Image& second) {
    if (first.width != second.width || first.height != second.height) {
        throw RunError(request.first + " is " + std::to_string(first.width) + " x " +
                       std::to_string(first.height) + " pixels but " + request.second + " is " +
                       std::to_string(second.width) + " x " + std::to_string(second.height) +
                       "; the images must have the same size");
    }
}


Image composite(const Session& session, const Image& first, const Image& second, double mode,
                double opacity) {
    Image out = first;
    const ParameterBlock block = session.block(mode, opacity);
    session->Process(out.pixels.data(), first.pixels.data(), second.pixels.data(), first.width,
                     first.height, &block);
    return out;
}

int run_blend(const BlendRequest& request) {
    const double opacity = parse_number(request.opacity, "the opacity");
    Session session(request.plugin);
    const int mode = session.resolve_mode(request.mode);
    const Image first = read_image(request.first);
    const Image second = read_image(request.second);
    check_same_size(request, first, second);
    write_image(request.out, composite(session, first, second, mode, opacity));
    return 0;
}
}  // namespace veltrane
