// veltrane samples: the two demo images. They are computed in integers only, so every build writes
// the same bytes.
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "commands.h"
#include "errors.h"
#include "hostkit/utf8.h"

namespace veltrane {

namespace {

constexpr int32_t kSampleWidth = 320;
constexpr int32_t kSampleHeight = 224;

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
            const int h = x * 1536 / kSampleWidth;  // 6 sectors of 256
            const int f = h % 256, sector = h / 256;
            int rgb[3];
            for (int k = 0; k < 3; ++k) {
                const int from = kHueCorners[sector][k], to = kHueCorners[sector + 1][k];
                rgb[k] = from + (to - from) * f / 255;
            }
            const int t = y * 255 / (kSampleHeight - 1);  // 0 at the top: pale; 255: saturated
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
            const int grey = (x * 255 / (kSampleWidth - 1) +
                              (kSampleHeight - 1 - y) * 255 / (kSampleHeight - 1)) /
                             2;
            int rgb[3] = {grey, grey, grey};
            for (const Disc& d : discs) {
                const int dx = x - d.cx, dy = y - d.cy, r2 = d.r * d.r;
                const int dist2 = dx * dx + dy * dy;
                if (dist2 >= r2) continue;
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
    std::error_code error;
    if (!folder.empty()) std::filesystem::create_directories(utf8_path(folder), error);
    if (error) throw RunError(folder + ": cannot create the folder: " + error.message());
    const std::string base = folder.empty() ? std::string() : folder + "/";
    write_image(base + "first.png", sample_first());
    write_image(base + "second.png", sample_second());
    std::printf("%sfirst.png\n%ssecond.png\n", base.c_str(), base.c_str());
    return 0;
}

}  // namespace veltrane

