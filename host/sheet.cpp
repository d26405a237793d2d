// veltrane sheet: every mode on one contact sheet, each tile labelled by the plug-in and captioned.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "hostkit/Canvas.h"
#include "Session.h"
#include "caption.h"
#include "commands.h"
#include "errors.h"
#include "options.h"
#include "process_guard.h"

namespace veltrane {

// Averages every source pixel that falls in each output pixel's box, per channel, rounding to
// nearest with the n / 2 term. For example, width 10 to 4 gives boxes x0..x1 of 0–2, 2–5, 5–7 and
// 7–10, so boxes of 2, 3, 2 and 3 pixels. The max with y0 + 1 and x0 + 1 keeps every box at least
// one pixel, so n is never zero.
Image shrink(const Image& image, int32_t width, int32_t height) {
    if (width == image.width && height == image.height) return image;
    Image out = make_image(width, height);
    for (int32_t y = 0; y < height; ++y) {
        const int64_t y0 = int64_t{y} * image.height / height;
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
            for (int k = 0; k < 4; ++k) q[k] = static_cast<uint8_t>((sum[k] + n / 2) / n);
        }
    }
    return out;
}

// Averaging is used only when neither side grows; if either grows, both axes are sampled
// nearest-neighbour. For example, 100 x 50 to 200 x 25 takes source row 2y for row y and skips the
// others.
Image resize(const Image& image, int32_t width, int32_t height) {
    if (width <= image.width && height <= image.height) return shrink(image, width, height);
    Image out = make_image(width, height);
    for (int32_t y = 0; y < height; ++y) {
        const auto sy = static_cast<int32_t>(int64_t{y} * image.height / height);
        for (int32_t x = 0; x < width; ++x) {
            const auto sx = static_cast<int32_t>(int64_t{x} * image.width / width);
            std::memcpy(out.pixel(x, y), image.pixel(sx, sy), 4);
        }
    }
    return out;
}

namespace {

constexpr int kDefaultColumns = 7;
constexpr int kTileLimit = 512;     // default tiles are at most this wide
constexpr int kMinTileWidth = 128;  // the plug-in's label is about 100 pixels wide at scale 1,
constexpr int kMinTileHeight = 64;  // 16 high and 25 down: smaller tiles are enlarged
constexpr int kGap = 6;             // between tiles and around the sheet
constexpr uint8_t kSheetBackground = 0x2A;
constexpr uint32_t kCaptionColour = 0xE6E6E6;
constexpr uint32_t kIndexColour = 0x9A9A9A;

// The modes of --modes, or all of them.
std::vector<int> chosen_modes(const Session& session, const std::string& list) {
    std::vector<int> modes;
    if (list.empty()) {
        for (size_t i = 0; i < session.mode_names().size(); ++i) modes.push_back(int(i));
        return modes;
    }
    // Commas become '|' before split_items sees the list, so "3,7" is split like "3|7"; each item
    // is resolved on its own and kept in the order given, so a repeated mode gives a repeated
    // tile.
    for (const std::string& item : split_items([&] {
             std::string bars = list;
             std::replace(bars.begin(), bars.end(), ',', '|');
             return bars;
         }())) {
        modes.push_back(session.resolve_mode(item));
    }
    return modes;
}

// "a/b.png" gives "b.png"; a path with no separator is returned whole.
std::string file_name(const std::string& path) {
    const size_t slash = path.find_last_of(kPathSeparators);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The largest scale, at most `most`, at which every text fits `width`; at least 1.
int fitting_scale(const std::vector<std::string>& texts, int width, int most) {
    // Tries scales from `most` downwards and stops at the first where every text fits; scale 1 is
    // returned even when something is still too wide, and an empty list returns max(1, most) at
    // once.
    int scale = std::max(1, most);
    for (; scale > 1; --scale) {
        bool fits = true;
        for (const std::string& text : texts) fits = fits && caption_width(text, scale) <= width;
        if (fits) break;
    }
    return scale;
}

}  // namespace

int run_sheet(const BlendRequest& request, const Session& session, const SheetOptions& options) {
    const double opacity = request.opacity;
    const std::vector<int> modes = chosen_modes(session, options.modes);
    Image first = read_image(request.first, request.load);
    Image second = read_image(request.second, request.load);
    note_frames(request.first, first.frames);
    note_frames(request.second, second.frames);
    const bool mask = prepare_second(request, first, second);

    // Tiles keep the input's shape: as wide as asked (default the input, at most kTileLimit), and
    // enlarged where the label would cover them.
    const double wanted = options.tile > 0 ? options.tile : std::min(first.width, kTileLimit);
    // The largest of three factors wins, so both minimums hold while the aspect is kept. For
    // example, 1000 x 200 with no --tile gives max(0.512, 0.128, 0.32) = 0.512, a 512 x 102 tile;
    // 100 x 20 gives max(1, 1.28, 3.2) = 3.2, a 320 x 64 tile.
    const double f = std::max({wanted / first.width, double(kMinTileWidth) / first.width,
                               double(kMinTileHeight) / first.height});
    const int32_t tile_w = std::max<int32_t>(1, static_cast<int32_t>(std::lround(first.width * f)));
    const int32_t tile_h =
        std::max<int32_t>(1, static_cast<int32_t>(std::lround(first.height * f)));
    // The size is checked before either input is resized, so no oversized tile is built.
    if (!fits_plugin(tile_w, tile_h)) throw RunError("tiles of that size would be too large");
    first = resize(first, tile_w, tile_h);
    second = resize(second, tile_w, tile_h);

    std::vector<std::string> captions;
    for (int mode : modes) {
        captions.push_back(std::to_string(mode) + " " + session.mode_names()[mode]);
    }
    const int count = static_cast<int>(modes.size());
    // There are never more columns than tiles, so a short mode list gives a sheet only as wide as
    // its tiles.
    const int columns = std::min(options.columns > 0 ? options.columns : kDefaultColumns, count);
    const int rows = (count + columns - 1) / columns;
    const int64_t sheet_w = kGap + int64_t{columns} * (tile_w + kGap);

    // Captions grow with the tile, as far as the longest fits its width; the title a size larger.
    const int line = caption_line_height();
    // Starting scale: one step per 100 pixels of width and per 40 of height, whichever is smaller.
    // A 512 x 102 tile gives min(5, 2) = 2, then lowered until the longest caption fits the tile
    // width.
    const int scale = fitting_scale(captions, tile_w, std::min(tile_w / 100, tile_h / 40));
    const std::string title = file_name(request.first) + " + " + file_name(request.second) +
                              ", opacity " + request.opacity_text + " %";
    const int title_scale = fitting_scale(
        {title}, static_cast<int>(std::min<int64_t>(sheet_w, 1 << 20)) - 2 * kGap, scale + 1);
    const int title_h = line * title_scale + kGap;
    // The caption band is scale taller than the text so there is room above it: each caption
    // starts scale pixels below its tile.
    const int caption_h = (line + 2) * scale;
    const int64_t sheet_h = kGap + title_h + int64_t{rows} * (tile_h + caption_h + kGap);
    if (!fits_plugin(sheet_w, sheet_h)) throw RunError("a sheet of that size would be too large");

    Image sheet =
        make_image(static_cast<int32_t>(sheet_w), static_cast<int32_t>(sheet_h), kSheetBackground);
    // Only every fourth byte, the alpha of each pixel, is set, making the whole sheet opaque
    // whatever the background fill.
    for (size_t i = 3; i < sheet.pixels.size(); i += 4) sheet.pixels[i] = 255;
    draw_caption(sheet, kGap, kGap, title, title_scale, kCaptionColour);

    // The plug-in's label is drawn as a host draws it: at the tile's top left, scale 1.
    Canvas canvas(tile_w, tile_h);
    const size_t row_bytes = static_cast<size_t>(tile_w) * 4;
    for (int i = 0; i < count; ++i) {
        const int mode = modes[i];
        const Image tile = composite(session, first, second, mode, opacity, mask);
        // The composite is copied whole into the canvas, and rows are read back later at row_bytes
        // apart, so both layouts must be tile_w * 4 bytes per row with no padding.
        std::memcpy(canvas.bits(), tile.pixels.data(), tile.pixels.size());
        canvas.finish();
        const ParameterBlock block = session.block(mode, opacity);
        {
            PluginCall call("DrawLabel");
            session->DrawLabel(canvas.dc(), 0, 0, 0, 0, 1.0f, 0, &block);
        }
        canvas.finish();

        // Tiles fill the sheet row by row. With 7 columns, tile 9 goes to column 9 % 7 = 2 of row
        // 9 / 7 = 1.
        const auto left = static_cast<int32_t>(kGap + (i % columns) * (tile_w + kGap));
        const auto top =
            static_cast<int32_t>(kGap + title_h + (i / columns) * (tile_h + caption_h + kGap));
        for (int32_t y = 0; y < tile_h; ++y) {
            uint8_t* to = sheet.pixel(left, top + y);
            std::memcpy(to, canvas.bits() + y * row_bytes, row_bytes);
            for (int32_t x = 0; x < tile_w; ++x) to[x * 4 + 3] = 255;  // the sheet is opaque
        }
        // "13 PS Softlight": the index dimmer than the name that --mode takes.
        const std::string index = std::to_string(mode) + " ";
        const int caption_top = top + tile_h + scale;
        draw_caption(sheet, left, caption_top, index, scale, kIndexColour);
        // The name starts exactly where the dimmer index text ends, so the two read as one
        // caption.
        draw_caption(sheet, left + caption_width(index, scale), caption_top,
                     session.mode_names()[mode], scale, kCaptionColour);
    }
    write_image(request.out, sheet, request.save);
    tell(request.out + ": " + std::to_string(count) + " modes, " + std::to_string(columns) +
         " columns, tiles of " + std::to_string(tile_w) + " x " + std::to_string(tile_h) + ", " +
         std::to_string(sheet.width) + " x " + std::to_string(sheet.height) + " pixels");
    return 0;
}

}  // namespace veltrane
