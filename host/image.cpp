#include "image.h"

#include "errors.h"

namespace veltrane {

bool fits_plugin(int64_t width, int64_t height) {
    return width > 0 && height > 0 && width <= INT32_MAX && height <= INT32_MAX &&
           width * height < (int64_t{1} << 29);  // x 4 bytes < 2^31
}

Image make_image(int32_t width, int32_t height, uint8_t fill) {
    if (!fits_plugin(width, height)) {
        throw RunError("an image of " + std::to_string(width) + " x " + std::to_string(height) +
                       " pixels is too large to hold (4 bytes a pixel must stay below 2 GiB)");
    }
    Image image;
    image.width = width;
    image.height = height;
    image.pixels.assign(static_cast<size_t>(width) * height * 4, fill);
    return image;
}

}  // namespace veltrane
