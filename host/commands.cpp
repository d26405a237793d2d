/*
 * Runs the info, blend, sheet and samples subcommands. A Session loads the plug-in and hands out
 * parameter blocks for a mode and opacity; composite() copies FIRST and lets the plug-in's Process
 * write over it, and blend and sheet both go through it after reading the two images and checking
 * that their sizes agree. The sheet also shrinks large inputs by box averaging, draws each mode's
 * label through a Canvas and tiles the results; samples builds two gradient images in integer
 * arithmetic only.
 */
#include "commands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Canvas.h"
#include "Session.h"
#include "errors.h"

namespace veltrane {

namespace {

std::string hex_color(uint32_t color) {
    char text[80];
    // Plug-in colours are read with red in the low byte: 0x000080FF prints red 255, green 128,
    // blue 0.
    std::snprintf(text, sizeof text, "0x%08X (red %u, green %u, blue %u)", color, color & 0xFF,
                  (color >> 8) & 0xFF, (color >> 16) & 0xFF);
    return text;
}

std::string number(double value) {
    char text[64];
    // 17 significant digits are enough to print any double so that it reads back to the same
    // value.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string kind_name(int32_t kind) {
    if (kind == kNumeric) return "0 (number)";
    if (kind == kItemList) return "3 (item list)";
    return std::to_string(kind);
}

// A NUL-terminated text of at most `size` bytes.
std::string field_text(const char* bytes, size_t size) {
    // strnlen stops at `size`, so a field that fills its array without a NUL is cut there rather
    // than read past.
    return std::string(bytes, strnlen(bytes, size));
}

void check_same_size(const BlendRequest& request, const Image& first, const Image& second) {
    if (first.width != second.width || first.height != second.height) {
        throw RunError(request.first + " is " + std::to_string(first.width) + " x " +
                       std::to_string(first.height) + " pixels but " + request.second + " is " +
                       std::to_string(second.width) + " x " + std::to_string(second.height) +
                       "; the images must have the same size");
    }
}

}  // namespace

int run_info(const std::string& plugin) {
    Session session(plugin);
    PluginLibrary& lib = session.library();
    IPlugin* p = session.plugin();
    const char* name = lib.get_plugin_name();
    std::printf("Library          %s\n", lib.path().c_str());
    std::printf("Name             %s\n", name);
    std::printf("GetName          %s%s\n", p->GetName(),
                p->GetName() == name ? " (the same text as GetPluginName)" : "");
    std::printf("Identifier       %s\n", lib.get_plugin_id());
    std::printf("Description      %s\n", p->GetDescription());
    std::printf("Category         %d\n", lib.get_category());
    std::printf("Kind code        %d\n", p->GetKindCode());
    std::printf("Input count      %d\n", p->GetInputCount());
    std::printf("Colour A         %s\n", hex_color(p->GetColorA()).c_str());
    std::printf("Colour B         %s\n", hex_color(p->GetColorB()).c_str());
    std::printf("Integer A        %d\n", p->GetIntegerA());
    std::printf("Integer B        %d\n", p->GetIntegerB());
    std::printf("Integer C        %d\n", p->GetIntegerC());
    // Each hook is called with all arguments zero and only its return value is shown.
    std::printf("Hooks A D E F G  %d %d %d %d %d\n", p->HookA(0, 0), p->HookD(0, 0, 0, 0, 0),
                p->HookE(0, 0, 0, 0, 0), p->HookF(0, 0, 0, 0, 0), p->HookG(0, 0, 0));

    // Zeroed before the call, so fields the plug-in leaves alone print as 0.
    ParameterBlock block{};
    const int32_t count = p->GetParameters(&block);
    std::printf("Parameters       %d (GetParameters' result)\n", count);
    // At most the first two records are printed, whatever the count; a count of zero or less
    // prints none.
    for (int i = 0; i < std::min<int32_t>(count, 2); ++i) {
        const PluginParameter& record = block.record[i];
        const std::string text = field_text(record.name, sizeof record.name);
        std::printf("Parameter %d\n", i);
        if (record.kind == kItemList) {
            // For an item list the name field carries the items themselves, split here into one
            // line each.
            const auto items = split_items(text);
            std::printf("  items          %zu\n", items.size());
            for (size_t k = 0; k < items.size(); ++k) {
                std::printf("  item %-9zu %s\n", k, items[k].c_str());
            }
        } else {
            std::printf("  title          %s\n", text.c_str());
        }
        std::printf("  value          %s\n", number(record.value).c_str());
        std::printf("  range          %s to %s\n", number(record.minimum).c_str(),
                    number(record.maximum).c_str());
        std::printf("  aux            %s\n", number(record.aux).c_str());
        std::printf("  kind           %s\n", kind_name(record.kind).c_str());
    }
    return 0;
}

Image composite(const Session& session, const Image& first, const Image& second, double mode,
                double opacity) {
    // The copy keeps FIRST's byte 3 in the result, since only bytes 0 to 2 are written by Process.
    Image out = first;
    const ParameterBlock block = session.block(mode, opacity);
    session->Process(out.pixels.data(), first.pixels.data(), second.pixels.data(), first.width,
                     first.height, &block);
    return out;
}

int run_blend(const BlendRequest& request) {
    // The opacity is parsed, and the mode resolved, before any image is read, so a bad argument
    // fails without touching the files.
    const double opacity = parse_number(request.opacity, "the opacity");
    Session session(request.plugin);
    const int mode = session.resolve_mode(request.mode);
    const Image first = read_image(request.first);
    const Image second = read_image(request.second);
    check_same_size(request, first, second);
    write_image(request.out, composite(session, first, second, mode, opacity));
    return 0;
}

// Each output pixel is the rounded mean of a box of source pixels: for a width of 10 shrunk to 4
// the columns are 0-1, 2-4, 5-6 and 7-9.
Image shrink(const Image& image, int32_t width, int32_t height) {
    if (width == image.width && height == image.height) return image;
    Image out = make_image(width, height);
    for (int32_t y = 0; y < height; ++y) {
        const int64_t y0 = int64_t{y} * image.height / height;
        // The max keeps every box at least one row tall, even when the target is larger than the
        // source.
        const int64_t y1 = std::max(y0 + 1, int64_t{y + 1} * image.height / height);
        for (int32_t x = 0; x < width; ++x) {
            const int64_t x0 = int64_t{x} * image.width / width;
            const int64_t x1 = std::max(x0 + 1, int64_t{x + 1} * image.width / width);
            uint64_t sum[4] = {};
            for (int64_t sy = y0; sy < y1; ++sy) {
                for (int64_t sx = x0; sx < x1; ++sx) {
                    const uint8_t* p =
                        image.pixel(static_cast<int32_t>(sx), static_cast<int32_t>(sy));
                    for (int k = 0; k < 4; ++k) sum[k] += p[k];
                }
            }
            const uint64_t n = static_cast<uint64_t>((y1 - y0) * (x1 - x0));
            uint8_t* q = out.pixel(x, y);
            // Adding n / 2 rounds to nearest: a sum of 5 over 2 pixels gives 3.
            for (int k = 0; k < 4; ++k) q[k] = static_cast<uint8_t>((sum[k] + n / 2) / n);
        }
    }
    return out;
}

namespace {

constexpr int kSheetColumns = 7;
constexpr int kSheetRows = 4;
// Larger inputs are shrunk to fit a tile of this many pixels.
constexpr int kTileLimit = 512;  // larger inputs are shrunk to fit a tile of this many pixels
constexpr int kGap = 6;          // between tiles and around the sheet
constexpr uint8_t kSheetBackground = 0x2A;

}  // namespace

int run_sheet(const BlendRequest& request) {
    const double opacity = parse_number(request.opacity, "the opacity");
    Session session(request.plugin);
    Image first = read_image(request.first);
    Image second = read_image(request.second);
    check_same_size(request, first, second);

    // Tiles keep the input's size unless it exceeds the limit; then both sides shrink alike.
    int32_t tile_w = first.width, tile_h = first.height;
    if (tile_w > kTileLimit || tile_h > kTileLimit) {
        // Both sides take the same factor: 1024 x 768 gives 0.5 and tiles of 512 x 384. A 4000 x 2
        // input rounds its height to 0, which the clamp raises to 1.
        const double f = std::min(double(kTileLimit) / tile_w, double(kTileLimit) / tile_h);
        tile_w = std::clamp(static_cast<int32_t>(tile_w * f + 0.5), 1, kTileLimit);
        tile_h = std::clamp(static_cast<int32_t>(tile_h * f + 0.5), 1, kTileLimit);
        first = shrink(first, tile_w, tile_h);
        second = shrink(second, tile_w, tile_h);
    }

    // At most 28 modes appear; a plug-in with more shows only the first 28.
    const int modes =
        std::min<int>(static_cast<int>(session.mode_names().size()), kSheetColumns * kSheetRows);
    // For 512 x 384 tiles the sheet is 6 + 7 x 518 = 3632 by 6 + 4 x 390 = 1566 pixels.
    Image sheet = make_image(kGap + kSheetColumns * (tile_w + kGap),
                             kGap + kSheetRows * (tile_h + kGap), kSheetBackground);
    // Only the first three bytes get the background; alpha is set here so the gaps are opaque.
    for (size_t i = 3; i < sheet.pixels.size(); i += 4) sheet.pixels[i] = 255;

    // The label is drawn at the tile's top left corner with the plug-in's own offsets, 25 units
    // down; small tiles draw it nearer the corner so that it stays inside.
    const float scale = std::min(1.0f, static_cast<float>(std::min(tile_w, tile_h)) / 64.0f);
    Canvas canvas(tile_w, tile_h);
    const size_t row_bytes = static_cast<size_t>(tile_w) * 4;
    for (int mode = 0; mode < modes; ++mode) {
        const Image tile = composite(session, first, second, mode, opacity);
        // finish is called after the pixels are copied in and again after DrawLabel, before the
        // canvas bits are read back into the sheet.
        std::memcpy(canvas.bits(), tile.pixels.data(), tile.pixels.size());
        canvas.finish();
        const ParameterBlock block = session.block(mode, opacity);
        session->DrawLabel(canvas.dc(), 0, 0, 0, 0, scale, 0, &block);
        canvas.finish();

        // Tiles fill rows left to right: mode 9 sits in column 2 of row 1.
        const int32_t left = kGap + (mode % kSheetColumns) * (tile_w + kGap);
        const int32_t top = kGap + (mode / kSheetColumns) * (tile_h + kGap);
        for (int32_t y = 0; y < tile_h; ++y) {
            uint8_t* to = sheet.pixel(left, top + y);
            std::memcpy(to, canvas.bits() + y * row_bytes, row_bytes);
            for (int32_t x = 0; x < tile_w; ++x) to[x * 4 + 3] = 255;  // the sheet is opaque
        }
    }
    write_image(request.out, sheet);
    return 0;
}

// The samples are computed in integers only, so every build writes the same bytes.
namespace {

constexpr int32_t kSampleWidth = 320;
constexpr int32_t kSampleHeight = 224;

// Pixels are stored blue, green, red, alpha, and these samples are always opaque.
void put(Image& image, int32_t x, int32_t y, int r, int g, int b) {
    uint8_t* p = image.pixel(x, y);
    p[0] = static_cast<uint8_t>(b);
    p[1] = static_cast<uint8_t>(g);
    p[2] = static_cast<uint8_t>(r);
    p[3] = 255;
}

}  // namespace

// Red, green and blue at the six corners of the hue circle, the first again at the end.
constexpr int kHueCorners[7][3] = {{255, 0, 0}, {255, 255, 0}, {0, 255, 0},  {0, 255, 255},
                                   {0, 0, 255}, {255, 0, 255}, {255, 0, 0}};

// A hue sweep from left to right, fading from pastel at the top to full colour at the bottom.
Image sample_first() {
    Image image = make_image(kSampleWidth, kSampleHeight);
    for (int32_t y = 0; y < kSampleHeight; ++y) {
        for (int32_t x = 0; x < kSampleWidth; ++x) {
            // 1536 hue steps across 320 columns: x = 160 gives h = 768, sector 3 with f = 0, the
            // cyan corner. The last column gives sector 5, whose end is the repeated red, so
            // sector + 1 stays in the table.
            const int h = x * 1536 / kSampleWidth;  // 6 sectors of 256
            const int f = h % 256, sector = h / 256;
            int rgb[3];
            for (int k = 0; k < 3; ++k) {
                const int from = kHueCorners[sector][k], to = kHueCorners[sector + 1][k];
                rgb[k] = from + (to - from) * f / 255;
            }
            // Top row t = 0, bottom row t = 255.
            const int t = y * 255 / (kSampleHeight - 1);  // 0 at the top: pale; 255: saturated
            // At t = 255 the weight is 64 + 191 = 255 and the second term is 0, so the bottom row
            // is exactly the hue; at t = 0 every channel lands between 176 and 240.
            for (int& c : rgb) c = (c * (64 + t * 3 / 4) + 235 * (255 - t) * 3 / 4) / 255;
            put(image, x, y, std::min(rgb[0], 255), std::min(rgb[1], 255), std::min(rgb[2], 255));
        }
    }
    return image;
}

// A diagonal grey ramp, dark at the bottom left, under three soft discs of cyan, magenta and
// yellow.
Image sample_second() {
    struct Disc {
        int cx, cy, r, red, green, blue;
    };
    const Disc discs[] = {
        {kSampleWidth * 3 / 10, kSampleHeight * 2 / 5, 95, 0, 200, 230},
        {kSampleWidth * 6 / 10, kSampleHeight * 3 / 10, 95, 230, 40, 170},
        {kSampleWidth * 1 / 2, kSampleHeight * 7 / 10, 95, 250, 220, 30},
    };
    Image image = make_image(kSampleWidth, kSampleHeight);
    for (int32_t y = 0; y < kSampleHeight; ++y) {
        for (int32_t x = 0; x < kSampleWidth; ++x) {
            // The mean of a left-to-right ramp and a bottom-to-top ramp: 0 at the bottom left, 255
            // at the top right.
            const int grey = (x * 255 / (kSampleWidth - 1) +
                              (kSampleHeight - 1 - y) * 255 / (kSampleHeight - 1)) /
                             2;
            int rgb[3] = {grey, grey, grey};
            for (const Disc& d : discs) {
                // With r = 95, r2 is 9025, so squared distances stay well inside int.
                const int dx = x - d.cx, dy = y - d.cy, r2 = d.r * d.r;
                const int dist2 = dx * dx + dy * dy;
                if (dist2 >= r2) continue;
                // At dist2 = r2 / 4 (half the radius) w is 192; discs later in the list are mixed
                // over earlier ones.
                const int w = (r2 - dist2) * 256 / r2;  // 256 at the centre, 0 at the rim
                const int colour[3] = {d.red, d.green, d.blue};
                for (int k = 0; k < 3; ++k) rgb[k] = (rgb[k] * (256 - w) + colour[k] * w) / 256;
            }
            put(image, x, y, rgb[0], rgb[1], rgb[2]);
        }
    }
    return image;
}

int run_samples(const std::string& folder) {
    // An empty folder gives bare file names, written relative to the current folder.
    const std::string base = folder.empty() ? std::string() : folder + "/";
    write_image(base + "first.png", sample_first());
    write_image(base + "second.png", sample_second());
    std::printf("%sfirst.png\n%ssecond.png\n", base.c_str(), base.c_str());
    return 0;
}

}  // namespace veltrane
