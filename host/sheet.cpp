// veltrane sheet: every mode on one labelled contact sheet.
#include <algorithm>
#include <cstring>

#include "hostkit/Canvas.h"
#include "Session.h"
#include "commands.h"

namespace veltrane {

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

namespace {

constexpr int kSheetColumns = 7;
constexpr int kSheetRows = 4;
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
        const double f = std::min(double(kTileLimit) / tile_w, double(kTileLimit) / tile_h);
        tile_w = std::clamp(static_cast<int32_t>(tile_w * f + 0.5), 1, kTileLimit);
        tile_h = std::clamp(static_cast<int32_t>(tile_h * f + 0.5), 1, kTileLimit);
        first = shrink(first, tile_w, tile_h);
        second = shrink(second, tile_w, tile_h);
    }

    const int modes =
        std::min<int>(static_cast<int>(session.mode_names().size()), kSheetColumns * kSheetRows);
    Image sheet = make_image(kGap + kSheetColumns * (tile_w + kGap),
                             kGap + kSheetRows * (tile_h + kGap), kSheetBackground);
    for (size_t i = 3; i < sheet.pixels.size(); i += 4) sheet.pixels[i] = 255;

    // The label is drawn at the tile's top left corner with the plug-in's own offsets, 25 units
    // down; small tiles draw it nearer the corner so that it stays inside.
    const float scale = std::min(1.0f, static_cast<float>(std::min(tile_w, tile_h)) / 64.0f);
    Canvas canvas(tile_w, tile_h);
    const size_t row_bytes = static_cast<size_t>(tile_w) * 4;
    for (int mode = 0; mode < modes; ++mode) {
        const Image tile = composite(session, first, second, mode, opacity);
        std::memcpy(canvas.bits(), tile.pixels.data(), tile.pixels.size());
        canvas.finish();
        const ParameterBlock block = session.block(mode, opacity);
        session->DrawLabel(canvas.dc(), 0, 0, 0, 0, scale, 0, &block);
        canvas.finish();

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

}  // namespace veltrane
