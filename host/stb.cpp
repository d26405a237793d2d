// The one translation unit that compiles stb_image and stb_image_write.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO  // files are read and written by image.cpp, which reports their errors
#define STBI_NO_PIC    // Softimage PIC: not a format the host offers, and a decoder it need not expose
#include "stb_image.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include "stb_image_write.h"
