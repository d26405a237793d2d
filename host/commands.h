// The subcommands of the veltrane program, one file each. Each returns the exit status; failures are
// thrown as RunError (status 1) or UsageError (status 2) and reported by main.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image.h"
#include "plugin/ParameterBlock.h"

namespace veltrane {

class Session;

// How SECOND is scaled to FIRST's size before it is placed: not at all, both sides to FIRST's
// (its shape changes), the whole of it inside FIRST (letterboxed), or all of FIRST covered
// (cropped).
enum class Fit { kNone, kFill, kContain, kCover };

// Where SECOND lies on FIRST and which of its pixels count. Outside SECOND, FIRST is kept.
struct Layout {
    bool ignore_alpha = false;  // SECOND's alpha does not mask the effect
    bool placed = false;        // --offset or --gravity given
    int64_t x = 0, y = 0;       // --offset, counted from the anchor, inward
    int anchor_x = 0;           // 0 left, 1 centre, 2 right
    int anchor_y = 0;           // 0 top, 1 centre, 2 bottom
    Fit fit = Fit::kNone;
};

// SECOND's rectangle on FIRST: its size once fitted and its top-left corner, which may lie
// outside FIRST (what falls outside is clipped).
struct Placement {
    int64_t left = 0, top = 0;
    int64_t width = 0, height = 0;
};

// True when any of SECOND's rectangle lies on FIRST of `width` x `height`.
inline bool overlaps(const Placement& p, int64_t width, int64_t height) {
    return p.left < width && p.top < height && p.left + p.width > 0 && p.top + p.height > 0;
}

// Where SECOND of `second_width` x `second_height` goes on FIRST under `layout`.
Placement place(const Layout& layout, int64_t first_width, int64_t first_height,
                int64_t second_width, int64_t second_height);

// A request checked and complete: the mode an index of the plug-in's list, the opacity a number,
// the files absolute paths (a plug-in that changes the current folder moves none of them).
struct BlendRequest {
    std::string first;
    std::string second;
    std::string out;
    int mode = 0;                    // index in the plug-in's mode list
    std::string mode_name = "Dark";  // its item, for messages
    double opacity = 100;            // percent, as the plug-in takes it
    std::string opacity_text = "100";  // as given, without a '%', for messages
    std::string plugin;  // empty: the plug-in beside this program
    Layout layout;       // alpha, placement and fit of SECOND
    SaveOptions save;    // output format, quality, compression
    LoadOptions load;    // EXIF orientation
    int threads = 0;     // 0: one per core
    std::optional<std::string> shard;  // "K/N": of a sequence, the frames at K, K + N, ...
    bool progress = true;  // a progress bar on standard error when it is a terminal
};

// Prints everything the plug-in answers.
int run_info(const std::string& plugin);

// Checks `request` once, before any file is read or plug-in loaded: the opacity from
// `opacity_text` (usage errors for what is no decimal number, warnings for values that are
// probably a mistake), the output format, quality, compression and thread count; makes its
// paths absolute; then loads the plug-in, once for the whole run, and resolves `mode_text`.
std::unique_ptr<Session> open_request(BlendRequest& request, const std::string& mode_text,
                                      const std::string& opacity_text);

// Composites FIRST and SECOND in one mode into OUT.
int run_blend(const BlendRequest& request, const Session& session);

// Refuses two images of different sizes, naming both files.
void check_same_size(const BlendRequest& request, const Image& first, const Image& second);
void check_same_dimensions(const BlendRequest& request, int64_t first_width, int64_t first_height,
                           int64_t second_width, int64_t second_height);

// Checks what a request asks before any file is touched: the output format (and that --format
// agrees with OUT's extension), the quality, the compression level, the thread count, and
// standard input named twice. Throws UsageError.
void check_request(const BlendRequest& request);

// Makes the folder that the output file `path` goes into, with its parents, when missing (a
// single output and a sequence's frames alike). Throws RunError when it cannot.
void make_output_folder(const std::string& path);

// Composites the files of `request` (native: libvips, strip by strip on every core).
void blend_files(const BlendRequest& request, const Session& session);

// One composite of `count` gap-free pixels as `blend` makes it: bytes 0 to 2 of `dst` (which may
// be `first`) get what Process stores for each pixel at the opacity its SECOND pixel's alpha
// leaves: `opacity` * alpha / 255 (the opacity itself at 255; FIRST's bytes at 0). Pixels are
// grouped by alpha and Process called once for each level present, so every byte is the
// plug-in's own at that opacity. Without `mask` every pixel takes `opacity`. Byte 3 of `dst` is
// left as it is. `block` is the plug-in's block with the mode set; `scratch` is reused.
struct CompositeScratch {
    std::vector<uint32_t> order;           // pixel indices grouped by alpha level
    std::vector<uint8_t> first, second, out;  // one level's pixels, gathered
};
void composite_pixels(const Session& session, const ParameterBlock& block, double opacity,
                      bool mask, uint8_t* dst, const uint8_t* first, const uint8_t* second,
                      int32_t count, CompositeScratch& scratch);

// The layout of a contact sheet; zero and empty mean the defaults.
struct SheetOptions {
    int columns = 0;    // tiles per row; default 7, or fewer when fewer modes are shown
    int tile = 0;       // tile width in pixels; default the input's width, at most 512
    std::string modes;  // names or indices separated by commas; default every mode in order
};

// Composites FIRST and SECOND in every mode (or those asked for) into one contact sheet OUT: a
// title line, and under each tile, which carries the plug-in's label, a caption with the mode's
// index and name.
int run_sheet(const BlendRequest& request, const Session& session, const SheetOptions& options);

// Writes the two sample images into `folder`, made if missing, and prints their paths.
int run_samples(const std::string& folder);

// The composite as `blend` makes it: the destination starts as a copy of `first` (so byte 3, which
// Process leaves alone, is the first image's alpha), then Process stores bytes 0 to 2, each pixel
// at the opacity SECOND's alpha leaves it unless `mask` is false (see composite_pixels).
Image composite(const Session& session, const Image& first, const Image& second, double mode,
                double opacity, bool mask = true);

// True when the plug-in keeps grey grey in the mode of `block`: for every pair of grey pixels it
// stores three equal bytes, at `opacity` and at 100. A grey FIRST and SECOND then give a grey
// output; Overlay and HardLight, which treat red apart, do not.
bool keeps_grey(const Session& session, const ParameterBlock& block, double opacity);

// A warning that the file `path` holds `frames` frames or pages, of which the first is used.
void note_frames(const std::string& path, int frames);

// SECOND as FIRST's layer: fitted and placed by `layout` on a transparent image of FIRST's size
// (alpha 0 where SECOND does not reach; with ignore_alpha, 255 wherever it does). The win32
// command scales with `resize` below.
Image layer(const Image& second, int32_t width, int32_t height, const Layout& layout);

// SECOND made ready for `composite` over the whole of `first`: fitted and placed when the request
// asks for it, otherwise checked to be FIRST's size. Returns whether its alpha masks the effect.
bool prepare_second(const BlendRequest& request, const Image& first, Image& second);

// `image` shrunk by averaging boxes of pixels to `width` x `height` (each at most the original).
Image shrink(const Image& image, int32_t width, int32_t height);

// `image` at `width` x `height`: shrunk as above when neither side grows, otherwise enlarged by
// repeating pixels (each output pixel is the input pixel it falls on).
Image resize(const Image& image, int32_t width, int32_t height);

// The two sample images: smooth colour gradients that show the modes well.
Image sample_first();
Image sample_second();

}  // namespace veltrane
