// veltrane blend: two images composited in one mode, SECOND's alpha masking the effect.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "Session.h"
#include "commands.h"
#include "errors.h"
#include "hostkit/utf8.h"
#include "options.h"
#include "process_guard.h"
#ifdef _WIN32
#include "wic_metadata.h"
#endif

namespace veltrane {

// Both sides must match exactly, so 640 x 480 against 641 x 480 fails. The message gives each
// image's size and the options that lift the need.
void check_same_dimensions(const BlendRequest& request, int64_t first_width, int64_t first_height,
                           int64_t second_width, int64_t second_height) {
    if (first_width != second_width || first_height != second_height) {
        throw RunError(request.first + " is " + std::to_string(first_width) + " x " +
                       std::to_string(first_height) + " pixels but " + request.second + " is " +
                       std::to_string(second_width) + " x " + std::to_string(second_height) +
                       "; to composite images of different sizes, place SECOND with --offset X,Y "
                       "or --gravity, or scale it with --fit fill, contain or cover");
    }
}

void check_same_size(const BlendRequest& request, const Image& first, const Image& second) {
    check_same_dimensions(request, first.width, first.height, second.width, second.height);
}

namespace {

// The extension of `path`'s file name, without the dot; empty for none.
std::string extension(const std::string& path) {
    // A dot before the last separator belongs to a folder, so "out.d/image" has no extension.
    // "image." yields an empty one as well.
    const size_t name = path.find_last_of(kPathSeparators);
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (name != std::string::npos && dot < name)) return {};
    return path.substr(dot + 1);
}

}  // namespace

void check_request(const BlendRequest& request) {
    const std::string format = output_format(request.out, request.save.format);
    // The two must agree only when --format is given and the file name has an extension of its
    // own. Standard output has no name to disagree with.
    if (!request.save.format.empty() && request.out != "-" && !extension(request.out).empty()) {
        std::string named;
        try {
            named = output_format(request.out, "");
        } catch (const UsageError&) {
            // An extension that names no format: --format decides.
        }
        if (!named.empty() && named != format) {
            throw UsageError(request.out + ": the name says " + named + " but --format says " +
                             format + "; rename the output or drop --format");
        }
    }
    if (request.save.quality < 1 || request.save.quality > 100) {
        throw UsageError("the quality must be between 1 and 100");
    }
    if (request.save.compression < 0 || request.save.compression > 9) {
        throw UsageError("the PNG compression level must be between 0 and 9");
    }
    // Zero is allowed and, as the message says, means one thread per core.
    if (request.threads < 0 || request.threads > 1024) {
        throw UsageError("the thread count must be between 1 and 1024 (0: one per core)");
    }
    if (request.first == "-" && request.second == "-") {
        throw UsageError("standard input (-) can be only one of the two images");
    }
}

std::unique_ptr<Session> open_request(BlendRequest& request, const std::string& mode_text,
                                      const std::string& opacity_text) {
    request.opacity = opacity_percent(opacity_text);
    // Keeps the number as typed, up to the first space or percent sign: "75%" and "75 %" both give
    // "75".
    request.opacity_text = opacity_text.substr(0, opacity_text.find_first_of(" %"));
    // Checked before any path is changed or the library loaded, so a usage error is reported
    // before any of that work.
    check_request(request);
    for (std::string* path : {&request.first, &request.second, &request.out, &request.plugin}) {
        // An empty plug-in path stays empty, so Session still picks the default plug-in, and "-"
        // keeps meaning a standard stream.
        if (!path->empty() && *path != "-") *path = absolute_path(*path);
    }
    auto session = std::make_unique<Session>(request.plugin);
    request.mode = session->resolve_mode(mode_text);
    // resolve_mode returns only an index inside the list, so this lookup stays in range.
    request.mode_name = session->mode_names()[request.mode];
    return session;
}

namespace {
// The longest side a fitted SECOND may take (cover of a long thin image grows without bound).
constexpr int64_t kMaxFittedSide = int64_t{1} << 20;
}  // namespace

Placement place(const Layout& layout, int64_t first_width, int64_t first_height,
                int64_t second_width, int64_t second_height) {
    Placement p{0, 0, second_width, second_height};
    // Scaled sizes rounded to the nearest pixel, the side that decides taking FIRST's exactly.
    const bool wider = first_width * second_height <= first_height * second_width;
    auto scaled = [](int64_t side, int64_t to, int64_t from) {
        // Rounds side*to/from to the nearest pixel, halves upward, never below 1. For example, 200
        // scaled by 100/300 is (40000+300)/600 = 67.
        return std::max<int64_t>(1, (side * to * 2 + from) / (from * 2));
    };
    // For FIRST 100 x 100 and a wider SECOND of 300 x 200, contain gives 100 x 67 here. Cover
    // falls to the branch below and gives 150 x 100.
    if (layout.fit == Fit::kFill ||
        (layout.fit != Fit::kNone && (layout.fit == Fit::kContain) == wider)) {
        // fill; contain of a SECOND wider than FIRST; cover of a taller one
        p.width = first_width;
        p.height = layout.fit == Fit::kFill
                       ? first_height
                       : scaled(second_height, first_width, second_width);
    } else if (layout.fit != Fit::kNone) {
        p.height = first_height;
        p.width = scaled(second_width, first_height, second_height);
    }
    // Checked after fitting; 1 << 20 is 1048576 pixels a side.
    if (p.width > kMaxFittedSide || p.height > kMaxFittedSide) {
        throw RunError("SECOND fitted to FIRST would be " + std::to_string(p.width) + " x " +
                       std::to_string(p.height) + " pixels, too large to hold");
    }
    // As ImageMagick's -gravity and -geometry: the anchor's corner, centre or edge, and the
    // offset counted from it inward (to the left from an east anchor, upward from a south one).
    auto along = [](int anchor, int64_t offset, int64_t outer, int64_t inner) {
        // Anchor 0 counts from the near edge, 1 from the centre, and any other value from the far
        // edge. With outer 100, inner 67 and offset 5, these give 5, 22 and 28.
        if (anchor == 0) return offset;
        if (anchor == 1) return outer / 2 - inner / 2 + offset;
        return outer - inner - offset;
    };
    p.left = along(layout.anchor_x, layout.x, first_width, p.width);
    p.top = along(layout.anchor_y, layout.y, first_height, p.height);
    return p;
}

void composite_pixels(const Session& session, const ParameterBlock& block, double opacity,
                      bool mask, uint8_t* dst, const uint8_t* first, const uint8_t* second,
                      int32_t count, CompositeScratch& scratch) {
    if (count <= 0) return;
    uint32_t levels[256] = {};
    // A histogram of SECOND's alpha bytes. When there is no mask, or every alpha is 255, a single
    // Process call covers the whole run.
    if (mask) {
        for (int32_t i = 0; i < count; ++i) ++levels[second[size_t(i) * 4 + 3]];
    }
    if (!mask || levels[255] == uint32_t(count)) {
        session->Process(dst, first, second, count, 1, &block);
        return;
    }
    // Pixel indices grouped by level, by counting; level 0 keeps FIRST.
    uint32_t start[257] = {};
    // Prefix sums: start[level] is where that level's pixels begin in scratch.order, and
    // start[256] equals count.
    for (int level = 0; level < 256; ++level) start[level + 1] = start[level] + levels[level];
    scratch.order.resize(size_t(count));
    {
        uint32_t next[256];
        std::copy(start, start + 256, next);
        // A counting sort that places indices in ascending order within each level, so each level
        // is gathered in image order.
        for (int32_t i = 0; i < count; ++i) scratch.order[next[second[size_t(i) * 4 + 3]]++] = i;
    }
    // Here and below, only the three colour bytes are copied. The masked path never writes dst's
    // fourth byte, which keeps what dst held. When dst is first, level-0 pixels already hold
    // FIRST.
    if (dst != first) {
        for (uint32_t k = 0; k < levels[0]; ++k) {
            std::memcpy(dst + size_t(scratch.order[k]) * 4, first + size_t(scratch.order[k]) * 4, 3);
        }
    }
    // Sized for the largest level from 1 to 255, so every level fits. When all pixels are level 0
    // this is zero and the loop does nothing.
    const size_t most = *std::max_element(levels + 1, levels + 256);
    scratch.first.resize(most * 4);
    scratch.second.resize(most * 4);
    scratch.out.resize(most * 4);
    for (int level = 1; level < 256; ++level) {
        const uint32_t n = levels[level];
        if (n == 0) continue;
        const uint32_t* index = scratch.order.data() + start[level];
        for (uint32_t k = 0; k < n; ++k) {
            std::memcpy(&scratch.first[size_t(k) * 4], first + size_t(index[k]) * 4, 4);
            std::memcpy(&scratch.second[size_t(k) * 4], second + size_t(index[k]) * 4, 4);
        }
        ParameterBlock at = block;
        // The opacity is scaled by the mask level: opacity 80 at level 128 becomes about 40.16.
        // Level 255 keeps the opacity exactly.
        at.record[1].value = level == 255 ? opacity : opacity * level / 255;
        session->Process(scratch.out.data(), scratch.first.data(), scratch.second.data(),
                         int32_t(n), 1, &at);
        for (uint32_t k = 0; k < n; ++k) {
            std::memcpy(dst + size_t(index[k]) * 4, &scratch.out[size_t(k) * 4], 3);
        }
    }
}

bool keeps_grey(const Session& session, const ParameterBlock& block, double opacity) {
    // Pixel i pairs grey level i >> 8 in FIRST with grey level i & 255 in SECOND, all opaque. The
    // 65536 pixels cover every pair of grey levels.
    std::vector<uint8_t> first(256 * 256 * 4, 255), second(first.size(), 255), out(first.size());
    for (size_t i = 0; i < 256 * 256; ++i) {
        std::memset(&first[i * 4], int(i >> 8), 3);
        std::memset(&second[i * 4], int(i & 255), 3);
    }
    // Every pair must stay grey at both the requested opacity and 100. The first pixel whose three
    // channels differ ends the probe with false.
    for (const double at : {opacity, 100.0}) {
        ParameterBlock probe = block;
        probe.record[1].value = at;
        session->Process(out.data(), first.data(), second.data(), 256 * 256, 1, &probe);
        for (size_t i = 0; i < out.size(); i += 4) {
            if (out[i] != out[i + 1] || out[i] != out[i + 2]) return false;
        }
    }
    return true;
}

void note_frames(const std::string& path, int frames) {
    if (frames > 1) {
        warn(path + " has " + std::to_string(frames) + " frames or pages; the first is used");
    }
}

Image composite(const Session& session, const Image& first, const Image& second, double mode,
                double opacity, bool mask) {
    Image out = first;
    out.grey = false;  // the caller decides (see blend_files)
    out.frames = 1;
    const ParameterBlock block = session.block(mode, opacity);
    CompositeScratch scratch;
    // One PluginCall spans every Process call that composite_pixels makes.
    PluginCall call("Process");
    composite_pixels(session, block, opacity, mask, out.pixels.data(), first.pixels.data(),
                     second.pixels.data(), first.width * first.height, scratch);
    return out;
}

Image layer(const Image& second, int32_t width, int32_t height, const Layout& layout) {
    const Placement p = place(layout, width, height, second.width, second.height);
    const Image scaled = p.width == second.width && p.height == second.height
                             ? second
                             : resize(second, int32_t(p.width), int32_t(p.height));
    Image out = make_image(width, height, 0);
    for (int32_t y = 0; y < height; ++y) {
        const int64_t sy = y - p.top;
        if (sy < 0 || sy >= p.height) continue;
        const int64_t x0 = std::max<int64_t>(0, p.left);
        // The span is clipped to the canvas. With left -10, placed width 50 and canvas width 100,
        // x0 is 0 and x1 is 40, and copying starts at source column 10.
        const int64_t x1 = std::min<int64_t>(width, p.left + p.width);
        if (x0 >= x1) continue;
        uint8_t* to = out.pixel(int32_t(x0), y);
        std::memcpy(to, scaled.pixel(int32_t(x0 - p.left), int32_t(sy)), size_t(x1 - x0) * 4);
        // Only copied pixels are made opaque; the rest of the row keeps what make_image gave it.
        if (layout.ignore_alpha) {
            for (int64_t x = x0; x < x1; ++x, to += 4) to[3] = 255;
        }
    }
    return out;
}

bool prepare_second(const BlendRequest& request, const Image& first, Image& second) {
    const Layout& layout = request.layout;
    // Unplaced and unfitted, SECOND must match FIRST's size, and the mask applies only while
    // SECOND's alpha is not ignored.
    if (!layout.placed && layout.fit == Fit::kNone) {
        check_same_size(request, first, second);
        return !layout.ignore_alpha;
    }
    // No overlap only warns; the layer is still built and composited.
    if (!overlaps(place(layout, first.width, first.height, second.width, second.height),
                  first.width, first.height)) {
        warn(request.second + " lies wholly outside " + request.first + "; the output is FIRST");
    }
    second = layer(second, first.width, first.height, layout);
    return true;  // outside SECOND, FIRST is kept
}

void make_output_folder(const std::string& path) {
    if (path == "-") return;
    const std::filesystem::path folder = utf8_path(path).parent_path();
    std::error_code error;
    // A bare file name has an empty parent and needs no folder. Failures are reported through the
    // error_code, not thrown by the library.
    if (folder.empty() || std::filesystem::is_directory(folder, error)) return;
    std::filesystem::create_directories(folder, error);
    // The folder is named as written in the path: the text before its last separator.
    const std::string name = path.substr(0, path.find_last_of(kPathSeparators));
    if (error) throw RunError(name + ": cannot make the output's folder: " + error.message());
    tell(name + ": folder made");
}

int run_blend(const BlendRequest& request, const Session& session) {
    // blend_files reports failure by throwing, so reaching this return means success.
    blend_files(request, session);
    return 0;
}

#ifdef _WIN32
// The win32 command holds its images whole: the two inputs and the composite.
// The output keeps FIRST's ICC profile and EXIF data.
void blend_files(const BlendRequest& request, const Session& session) {
    ImageMetadata metadata;
    const Image first = read_image(request.first, request.load, metadata);
    Image second = read_image(request.second, request.load);
    note_frames(request.first, first.frames);
    note_frames(request.second, second.frames);
    // Grey output is considered only when both inputs are grey.
    const bool grey = first.grey && second.grey;
    const bool mask = prepare_second(request, first, second);
    Image out = composite(session, first, second, request.mode, request.opacity, mask);
    // Grey as the native command decides it: the plug-in keeps every grey pair grey; and, the
    // whole image being at hand, every pixel is checked too.
    out.grey = grey && keeps_grey(session, session.block(request.mode, request.opacity),
                                  request.opacity);
    for (size_t i = 0; out.grey && i < out.pixels.size(); i += 4) {
        out.grey = out.pixels[i] == out.pixels[i + 1] && out.pixels[i] == out.pixels[i + 2];
    }
    // The folder is made only after compositing succeeds, just before the write.
    make_output_folder(request.out);
    write_image(request.out, out, request.save, metadata);
}
#endif
}  // namespace veltrane
