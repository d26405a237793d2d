// The subcommands of the veltrane program, one file each. Each returns the exit status; failures are
// thrown as RunError (status 1) or UsageError (status 2) and reported by main.
#pragma once

#include <optional>
#include <string>

#include "image.h"

namespace veltrane {

class Session;

struct BlendRequest {
    std::string first;
    std::string second;
    std::string out;
    std::string mode = "Dark";
    std::string opacity = "100";
    std::string plugin;  // empty: the plug-in beside this program
    SaveOptions save;    // output format, quality, compression
    LoadOptions load;    // EXIF orientation
    int threads = 0;     // 0: one per core
    std::optional<std::string> shard;  // "K/N": of a sequence, the frames at K, K + N, ...
    bool progress = true;  // a progress bar on standard error when it is a terminal
};

// Prints everything the plug-in answers.
int run_info(const std::string& plugin);

// Composites FIRST and SECOND in one mode into OUT.
int run_blend(const BlendRequest& request);

// Refuses two images of different sizes, naming both files.
void check_same_size(const BlendRequest& request, const Image& first, const Image& second);
void check_same_dimensions(const BlendRequest& request, int64_t first_width, int64_t first_height,
                           int64_t second_width, int64_t second_height);

// Checks what a request asks before any file is touched: the output format, the quality, the
// compression level, the thread count, and standard input named twice. Throws UsageError.
void check_request(const BlendRequest& request);

// Composites the files of `request` (native: libvips, strip by strip on every core).
void blend_files(const BlendRequest& request, const Session& session, int mode, double opacity);

// The layout of a contact sheet; zero and empty mean the defaults.
struct SheetOptions {
    int columns = 0;    // tiles per row; default 7, or fewer when fewer modes are shown
    int tile = 0;       // tile width in pixels; default the input's width, at most 512
    std::string modes;  // names or indices separated by commas; default every mode in order
};

// Composites FIRST and SECOND in every mode (or those asked for) into one contact sheet OUT: a
// title line, and under each tile, which carries the plug-in's label, a caption with the mode's
// index and name.
int run_sheet(const BlendRequest& request, const SheetOptions& options);

// Writes the two sample images into `folder`, made if missing, and prints their paths.
int run_samples(const std::string& folder);

// The composite as `blend` makes it: the destination starts as a copy of `first` (so byte 3, which
// Process leaves alone, is the first image's alpha), then Process stores bytes 0 to 2.
Image composite(const Session& session, const Image& first, const Image& second, double mode,
                double opacity);

// `image` shrunk by averaging boxes of pixels to `width` x `height` (each at most the original).
Image shrink(const Image& image, int32_t width, int32_t height);

// `image` at `width` x `height`: shrunk as above when neither side grows, otherwise enlarged by
// repeating pixels (each output pixel is the input pixel it falls on).
Image resize(const Image& image, int32_t width, int32_t height);

// The two sample images: smooth colour gradients that show the modes well.
Image sample_first();
Image sample_second();

}  // namespace veltrane
