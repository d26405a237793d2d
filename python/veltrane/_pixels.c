/* The composite loop of veltrane.blend, in C and called through ctypes (which lets go of the
 * interpreter lock): NumPy's RGB(A) pixels go to the plug-in as B, G, R, A, through Process, and
 * back. Every pixel is independent of the others and the buffers have no stride, so a run of
 * pixels is handed to Process as one row. Process is called once per run, however long: the
 * plug-in may prepare a table for every call. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the 4-byte shuffles below are written for little-endian machines"
#endif

/* Slot 14 of IPlugin; on this platform a member function takes its object as the first argument. */
typedef void (*ProcessFn)(void* self, uint8_t* dst, const uint8_t* first, const uint8_t* second,
                          int32_t width, int32_t height, const void* params);

/* RGB (channels 3) or RGBA (channels 4) into B, G, R, A; without alpha, byte 3 is 255. */
static void to_plugin_order_scalar(const uint8_t* from, int channels, uint8_t* to, size_t count) {
    if (channels == 4) {
        for (size_t i = 0; i < count; ++i) {
            uint32_t p;
            memcpy(&p, from + 4 * i, 4);
            /* R in the low byte: B and R trade places, G and A stay. */
            p = (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16);
            memcpy(to + 4 * i, &p, 4);
        }
    } else {
        for (size_t i = 0; i < count; ++i, from += 3, to += 4) {
            const uint32_t p = (uint32_t)from[2] | (uint32_t)from[1] << 8 |
                               (uint32_t)from[0] << 16 | 0xFF000000u;
            memcpy(to, &p, 4);
        }
    }
}

/* B, G, R, A into RGB (channels 3, byte 3 dropped) or RGBA (channels 4). */
static void from_plugin_order_scalar(const uint8_t* from, uint8_t* to, int channels,
                                     size_t count) {
    if (channels == 4) {
        to_plugin_order_scalar(from, 4, to, count); /* the same trade of B and R */
    } else {
        for (size_t i = 0; i < count; ++i, from += 4, to += 3) {
            to[0] = from[2];
            to[1] = from[1];
            to[2] = from[0];
        }
    }
}

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>

/* The same with one byte shuffle for four pixels. No load or store reaches past `count` pixels:
 * a neighbouring strip may be another thread's. */
__attribute__((target("ssse3"))) static void to_plugin_order_ssse3(const uint8_t* from,
                                                                   int channels, uint8_t* to,
                                                                   size_t count) {
    size_t i = 0;
    if (channels == 4) {
        const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
        for (; i + 4 <= count; i += 4) {
            const __m128i p = _mm_loadu_si128((const __m128i*)(from + 4 * i));
            _mm_storeu_si128((__m128i*)(to + 4 * i), _mm_shuffle_epi8(p, order));
        }
    } else {
        const __m128i order =
            _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
        const __m128i opaque = _mm_set1_epi32((int)0xFF000000u);
        for (; i + 6 <= count; i += 4) { /* 16 bytes loaded of the 18 of six pixels */
            const __m128i p = _mm_loadu_si128((const __m128i*)(from + 3 * i));
            _mm_storeu_si128((__m128i*)(to + 4 * i),
                             _mm_or_si128(_mm_shuffle_epi8(p, order), opaque));
        }
    }
    to_plugin_order_scalar(from + (size_t)channels * i, channels, to + 4 * i, count - i);
}

__attribute__((target("ssse3"))) static void from_plugin_order_ssse3(const uint8_t* from,
                                                                     uint8_t* to, int channels,
                                                                     size_t count) {
    if (channels == 4) {
        to_plugin_order_ssse3(from, 4, to, count);
        return;
    }
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    size_t i = 0;
    for (; i + 6 <= count; i += 4) { /* 16 bytes stored of the 18 of six pixels */
        const __m128i p = _mm_loadu_si128((const __m128i*)(from + 4 * i));
        _mm_storeu_si128((__m128i*)(to + 3 * i), _mm_shuffle_epi8(p, order));
    }
    from_plugin_order_scalar(from + 4 * i, to + 3 * i, channels, count - i);
}

static int has_ssse3(void) {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
}
#else
static int has_ssse3(void) { return 0; }
#define to_plugin_order_ssse3 to_plugin_order_scalar
#define from_plugin_order_ssse3 from_plugin_order_scalar
#endif

static void to_plugin_order(const uint8_t* from, int channels, uint8_t* to, size_t count) {
    (has_ssse3() ? to_plugin_order_ssse3 : to_plugin_order_scalar)(from, channels, to, count);
}

static void from_plugin_order(const uint8_t* from, uint8_t* to, int channels, size_t count) {
    (has_ssse3() ? from_plugin_order_ssse3 : from_plugin_order_scalar)(from, to, channels, count);
}

/* `count` pixels of FIRST and SECOND composited into OUT (FIRST's channel count), through
 * `scratch` of 8 * `count` bytes: Process runs over FIRST's bytes in place, so byte 3, which it
 * leaves alone, is FIRST's alpha. `count` stays below 2^29, the plug-in's offsets being 32-bit. */
void veltrane_composite(ProcessFn process, void* self, const void* params, const uint8_t* first,
                        int first_channels, const uint8_t* second, int second_channels,
                        uint8_t* out, size_t count, uint8_t* scratch) {
    uint8_t* pixels = scratch;
    uint8_t* seconds = scratch + 4 * count;
    to_plugin_order(first, first_channels, pixels, count);
    to_plugin_order(second, second_channels, seconds, count);
    process(self, pixels, pixels, seconds, (int32_t)count, 1, params);
    from_plugin_order(pixels, out, first_channels, count);
}

/* 1 when every one of `count` RGBA pixels has alpha 255, else 0. */
int veltrane_opaque(const uint8_t* rgba, size_t count) {
    uint8_t all = 255;
    for (size_t i = 0; i < count; ++i) all &= rgba[4 * i + 3];
    return all == 255;
}
