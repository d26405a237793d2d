/* A complete host of the Veltrane plug-in interface, in C: it loads the plug-in library, creates
 * an object, reads the parameters the plug-in describes, composites two small images with one
 * mode at an opacity, draws the mode's label on a device context, and releases everything.
 *
 *     host [LIBRARY [MODE [OPACITY]]]
 *
 * LIBRARY defaults to veltrane.dll (Windows: the host's own folder is searched first) or
 * libveltrane.so (Linux: give a path, or the loader searches LD_LIBRARY_PATH); MODE is an item
 * of the mode list, "Screen" by default; OPACITY is in percent, 60 by default. Exit status 0 when
 * everything worked, 1 otherwise.
 *
 * Build it against the headers of a release (include/veltrane/, or /usr/include/veltrane/):
 *     i686-w64-mingw32-gcc -O2 -I include host.c -o host.exe -lgdi32     (mingw-w64)
 *     cl /O2 /I include host.c gdi32.lib                                   (MSVC, x86)
 *     cc -O2 host.c -o host -ldl                                           (Linux)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <veltrane/plugin.h>

enum { kWidth = 4, kHeight = 2, kLabelWidth = 160, kLabelHeight = 48 };

/* The library, the five exports and one object. */
typedef struct Host {
    void* library;
    VeltraneCreatePlugin create_plugin;
    VeltraneGetCategory get_category;
    VeltraneGetText get_plugin_id;
    VeltraneGetText get_plugin_name;
    VeltraneReleasePlugin release_plugin;
    IPlugin* plugin;
} Host;

/* An export's address as a function pointer of no particular type; ISO C converts between
 * function pointer types, and from dlsym's data pointer through memcpy only. */
typedef void (*Export)(void);

#ifdef _WIN32
static void* open_library(const char* path) { return (void*)LoadLibraryA(path); }
static Export find_export(void* library, const char* name) {
    return (Export)GetProcAddress((HMODULE)library, name);
}
static void close_library(void* library) { FreeLibrary((HMODULE)library); }
#else
static void* open_library(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static Export find_export(void* library, const char* name) {
    void* address = dlsym(library, name);
    Export result;
    memcpy(&result, &address, sizeof result);
    return result;
}
static void close_library(void* library) { dlclose(library); }
#endif

/* Loads the library and resolves its exports; 0 on failure, with the reason printed. */
static int load_plugin(Host* host, const char* path) {
    memset(host, 0, sizeof *host);
    host->library = open_library(path);
    if (host->library == NULL) {
#ifdef _WIN32
        fprintf(stderr, "host: cannot load %s (error %lu)\n", path, (unsigned long)GetLastError());
#else
        fprintf(stderr, "host: cannot load %s: %s\n", path, dlerror());
#endif
        return 0;
    }
    /* Each address stored as the export's own function pointer type. */
#define RESOLVE(field, name)                                                  \
    do {                                                                      \
        Export address = find_export(host->library, name);                    \
        if (address == NULL) {                                                \
            fprintf(stderr, "host: %s has no export %s\n", path, name);       \
            return 0;                                                         \
        }                                                                     \
        memcpy(&host->field, &address, sizeof address);                       \
    } while (0)
    RESOLVE(create_plugin, VELTRANE_EXPORT_CREATE_PLUGIN);
    RESOLVE(get_category, VELTRANE_EXPORT_GET_CATEGORY);
    RESOLVE(get_plugin_id, VELTRANE_EXPORT_GET_PLUGIN_ID);
    RESOLVE(get_plugin_name, VELTRANE_EXPORT_GET_PLUGIN_NAME);
    RESOLVE(release_plugin, VELTRANE_EXPORT_RELEASE_PLUGIN);
#undef RESOLVE
    host->plugin = host->create_plugin();
    if (host->plugin == NULL) {
        fprintf(stderr, "host: Create_Plugin made no object (memory exhausted)\n");
        return 0;
    }
    return 1;
}

static void unload_plugin(Host* host) {
    if (host->plugin != NULL) host->release_plugin(host->plugin);
    if (host->library != NULL) close_library(host->library);
}

/* The index of `item` in the '|'-separated list, or -1. */
static int find_item(const char* list, const char* item) {
    const size_t length = strlen(item);
    int index = 0;
    const char* start = list;
    for (;;) {
        const char* bar = strchr(start, '|');
        const size_t size = bar != NULL ? (size_t)(bar - start) : strlen(start);
        if (size == length && memcmp(start, item, length) == 0) return index;
        if (bar == NULL) return -1;
        start = bar + 1;
        ++index;
    }
}

/* Draws the current mode's label on a 32-bit top-down image of kLabelWidth x kLabelHeight pixels
 * cleared to zero, and returns how many pixels it painted, or -1 when there is no device context
 * to draw on. On Windows a DIB section selected into a memory device context; on Linux a device
 * context of the GDI layer the plug-in itself draws through (libveltrane_gdi.so, loaded with the
 * plug-in). */
static long draw_label(IPlugin* plugin, const ParameterBlock* block) {
    long painted = 0;
    int i;
    const uint8_t* pixels;
    VeltraneDC dc;
#ifdef _WIN32
    BITMAPINFO info;
    void* bits = NULL;
    HBITMAP bitmap;
    HGDIOBJ previous;
    memset(&info, 0, sizeof info);
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = kLabelWidth;
    info.bmiHeader.biHeight = -kLabelHeight; /* top-down */
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    dc = CreateCompatibleDC(NULL);
    bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, NULL, 0);
    if (dc == NULL || bitmap == NULL) return -1;
    previous = SelectObject(dc, bitmap);
    memset(bits, 0, (size_t)kLabelWidth * kLabelHeight * 4);
#else
    typedef VeltraneDC (*CreateCanvas)(uint8_t*, int, int);
    typedef void (*DeleteCanvas)(VeltraneDC);
    static uint8_t bits[kLabelWidth * kLabelHeight * 4];
    CreateCanvas create_canvas;
    DeleteCanvas delete_canvas;
    Export address;
    void* gdi = dlopen("libveltrane_gdi.so", RTLD_NOW | RTLD_NOLOAD);
    if (gdi == NULL) return -1;
    address = find_export(gdi, "CreateCanvasDC");
    create_canvas = (CreateCanvas)address;
    address = find_export(gdi, "DeleteCanvasDC");
    delete_canvas = (DeleteCanvas)address;
    if (create_canvas == NULL || delete_canvas == NULL) {
        dlclose(gdi);
        return -1;
    }
    memset(bits, 0, sizeof bits);
    dc = create_canvas(bits, kLabelWidth, kLabelHeight);
#endif

    /* At (0, 0) and scale 1 the plug-in draws its text 25 units lower and a few to the right. Words
     * 4, 5 and 7 are never read: pass 0. The scale is a float, one stack word. */
    plugin->vtbl->DrawLabel(VELTRANE_THIS(plugin), dc, 0, 0, 0, 0, 1.0f, 0, block);
#ifdef _WIN32
    GdiFlush();
#endif
    pixels = (const uint8_t*)bits;
    for (i = 0; i < kLabelWidth * kLabelHeight; ++i) {
        if (pixels[4 * i] | pixels[4 * i + 1] | pixels[4 * i + 2]) ++painted;
    }

#ifdef _WIN32
    SelectObject(dc, previous);
    DeleteObject(bitmap);
    DeleteDC(dc);
#else
    delete_canvas(dc);
    dlclose(gdi);
#endif
    return painted;
}

int main(int argc, char** argv) {
#ifdef _WIN32
    const char* path = argc > 1 ? argv[1] : "veltrane.dll";
#else
    const char* path = argc > 1 ? argv[1] : "libveltrane.so";
#endif
    const char* mode_name = argc > 2 ? argv[2] : "Screen";
    const double opacity = argc > 3 ? atof(argv[3]) : 60.0;
    Host host;
    ParameterBlock block;
    uint8_t first[kWidth * kHeight * 4], second[kWidth * kHeight * 4], dst[kWidth * kHeight * 4];
    int count, mode, i, x, y, kept = 1;
    long painted;

    if (!load_plugin(&host, path)) {
        unload_plugin(&host);
        return 1;
    }
    printf("plug-in: %s (%s), category %d\n", host.get_plugin_name(), host.get_plugin_id(),
           (int)host.get_category());
    printf("description: %s\n", host.plugin->vtbl->GetDescription(VELTRANE_THIS(host.plugin)));

    /* The plug-in describes its parameters into a block the host owns and keeps. */
    memset(&block, 0, sizeof block);
    count = host.plugin->vtbl->GetParameters(VELTRANE_THIS(host.plugin), &block);
    mode = find_item(block.record[VELTRANE_RECORD_MODE].name, mode_name);
    if (count != VELTRANE_PARAMETER_COUNT || mode < 0) {
        fprintf(stderr, "host: %d parameters; no mode \"%s\" among %s\n", count, mode_name,
                block.record[VELTRANE_RECORD_MODE].name);
        unload_plugin(&host);
        return 1;
    }
    printf("parameters: %d; mode %d \"%s\", %s %.0f to %.0f\n", count, mode, mode_name,
           block.record[VELTRANE_RECORD_OPACITY].name,
           block.record[VELTRANE_RECORD_OPACITY].minimum,
           block.record[VELTRANE_RECORD_OPACITY].maximum);
    block.record[VELTRANE_RECORD_MODE].value = mode;
    block.record[VELTRANE_RECORD_OPACITY].value = opacity;

    /* Two images of 4 bytes a pixel (blue, green, red, alpha), rows one after another. The
     * plug-in writes bytes 0 to 2 of each destination pixel and leaves byte 3 alone. */
    for (i = 0; i < kWidth * kHeight; ++i) {
        first[4 * i] = (uint8_t)(32 * i);
        first[4 * i + 1] = (uint8_t)(255 - 32 * i);
        first[4 * i + 2] = 200;
        first[4 * i + 3] = 255;
        second[4 * i] = 128;
        second[4 * i + 1] = (uint8_t)(20 * i);
        second[4 * i + 2] = (uint8_t)(250 - 30 * i);
        second[4 * i + 3] = 255;
        dst[4 * i + 3] = 0xA5;
    }
    host.plugin->vtbl->Process(VELTRANE_THIS(host.plugin), dst, first, second, kWidth, kHeight,
                               &block);
    for (y = 0; y < kHeight; ++y) {
        printf("row %d:", y);
        for (x = 0; x < kWidth; ++x) {
            const uint8_t* pixel = dst + 4 * (y * kWidth + x);
            printf(" %3d %3d %3d", pixel[0], pixel[1], pixel[2]);
            if (pixel[3] != 0xA5) kept = 0;
        }
        printf("\n");
    }
    if (!kept) {
        fprintf(stderr, "host: the plug-in wrote byte 3 of a destination pixel\n");
        unload_plugin(&host);
        return 1;
    }

    painted = draw_label(host.plugin, &block);
    if (painted < 0) {
        printf("label: no device context to draw on\n");
    } else {
        printf("label: %ld pixels painted\n", painted);
    }

    unload_plugin(&host);
    return painted > 0 ? 0 : 1;
}
