// Every fast pass against the scalar reference, byte for byte: all 65,536 (A, B) pairs in both
// channel kinds, every mode, opacities inside, at and beyond 0..100 and non-finite ones, widths 1
// to 17 and a large one, unaligned buffers, and dst the same buffer as a source.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "blend/BlendMode.h"
#include "blend/fast_pass.h"
#include "blend/modes.h"
#include "blend/pass.h"

namespace veltrane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kOpacities[] = {0, 25, 50, 100, 150, -50, 33.3, 99.9, kNaN, kInf, -kInf};

std::string mode_name(int32_t mode) {
    return std::string(kModes[mode].item) + " (" + std::to_string(mode) + ")";
}

// The fast choices this CPU can run; the ones it cannot are named on stdout once.
std::vector<PassChoice> fast_choices() {
    static const std::vector<PassChoice> choices = [] {
        std::vector<PassChoice> list;
        for (PassChoice c : kPassChoices) {
            if (c == PassChoice::Reference) continue;
            if (pass_available(c)) {
                list.push_back(c);
            } else {
                std::printf("note: this CPU cannot run %s; not tested\n", pass_choice_name(c));
            }
        }
        return list;
    }();
    return choices;
}

uint32_t next_random(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

// Three images of `pixels` pixels at chosen byte offsets inside buffers with guard bytes around
// them; dst starts as 0xEE everywhere, the guards hold 0xC3.
struct Images {
    static constexpr size_t kGuard = 64;

    Images(size_t pixels, size_t dst_offset, size_t first_offset, size_t second_offset)
        : pixels(pixels),
          dst_offset(dst_offset),
          dst_buffer(pixels * 4 + 2 * kGuard, 0xC3),
          first_buffer(pixels * 4 + 2 * kGuard, 0xC3),
          second_buffer(pixels * 4 + 2 * kGuard, 0xC3),
          first(first_buffer.data() + kGuard + first_offset),
          second(second_buffer.data() + kGuard + second_offset) {
        reset_dst();
    }

    uint8_t* dst() { return dst_buffer.data() + kGuard + dst_offset; }
    void reset_dst() {
        std::fill(dst_buffer.begin(), dst_buffer.end(), 0xC3);
        std::memset(dst(), 0xEE, pixels * 4);
    }
    bool guards_intact() {
        const uint8_t* begin = dst_buffer.data();
        const uint8_t* image = dst();
        for (const uint8_t* p = begin; p < image; ++p)
            if (*p != 0xC3) return false;
        for (const uint8_t* p = image + pixels * 4; p < begin + dst_buffer.size(); ++p)
            if (*p != 0xC3) return false;
        return true;
    }

    size_t pixels;
    size_t dst_offset;
    std::vector<uint8_t> dst_buffer, first_buffer, second_buffer;
    uint8_t* first;
    uint8_t* second;
};

// Empty when equal; otherwise the first differing pixel and byte with its source bytes.
std::string first_difference(const uint8_t* got, const uint8_t* want, const uint8_t* first,
                             const uint8_t* second, size_t pixels) {
    for (size_t i = 0; i < pixels * 4; ++i) {
        if (got[i] == want[i]) continue;
        return "pixel " + std::to_string(i / 4) + " byte " + std::to_string(i % 4) +
               ": A=" + std::to_string(first[i]) + " B=" + std::to_string(second[i]) +
               ": got " + std::to_string(got[i]) + ", want " + std::to_string(want[i]);
    }
    return {};
}

std::string describe(int32_t mode, double opacity, PassChoice choice, int32_t width,
                     int32_t height) {
    return mode_name(mode) + ", opacity " + std::to_string(opacity) + ", " +
           pass_choice_name(choice) + ", " + std::to_string(width) + "x" + std::to_string(height);
}

std::vector<uint8_t> reference_bytes(Images& images, int32_t mode, double opacity, int32_t width,
                                     int32_t height) {
    images.reset_dst();
    blend_with(PassChoice::Reference, images.dst(), images.first, images.second, width, height,
               mode, opacity);
    return {images.dst(), images.dst() + images.pixels * 4};
}

// Runs every fast choice on the images and compares with the reference; one failure per choice.
void expect_all_equal(Images& images, int32_t mode, double opacity, int32_t width,
                      int32_t height) {
    const std::vector<uint8_t> want = reference_bytes(images, mode, opacity, width, height);
    for (PassChoice choice : fast_choices()) {
        images.reset_dst();
        blend_with(choice, images.dst(), images.first, images.second, width, height, mode,
                   opacity);
        const std::string difference =
            first_difference(images.dst(), want.data(), images.first, images.second,
                             images.pixels);
        EXPECT_EQ(difference, "") << describe(mode, opacity, choice, width, height);
        EXPECT_TRUE(images.guards_intact())
            << describe(mode, opacity, choice, width, height) << ": wrote outside dst";
    }
}

// Pixel i carries a different (A, B) pair in each channel, so that each channel sees all 65,536
// pairs: channel 0 the pair i, channel 1 the pair i + 0x5A5A, channel 2 the pair 7i + 3. Byte 3
// of the sources holds bytes no pass may use.
void fill_all_pairs(Images& images) {
    for (size_t i = 0; i < images.pixels; ++i) {
        const uint32_t pairs[3] = {static_cast<uint32_t>(i) & 0xFFFF,
                                   static_cast<uint32_t>(i + 0x5A5A) & 0xFFFF,
                                   static_cast<uint32_t>(7 * i + 3) & 0xFFFF};
        for (int k = 0; k < 3; ++k) {
            images.first[i * 4 + k] = static_cast<uint8_t>(pairs[k] >> 8);
            images.second[i * 4 + k] = static_cast<uint8_t>(pairs[k]);
        }
        images.first[i * 4 + 3] = static_cast<uint8_t>(i * 13);
        images.second[i * 4 + 3] = static_cast<uint8_t>(i * 29);
    }
}

void fill_random(Images& images, uint32_t seed) {
    for (size_t i = 0; i < images.pixels * 4; ++i) {
        images.first[i] = static_cast<uint8_t>(next_random(seed));
        images.second[i] = static_cast<uint8_t>(next_random(seed));
    }
}

// The large image: every pair in every channel, and 5 pixels more so that no pass ends on a
// whole vector.
TEST(Equivalence, AllPairsEveryModeAndOpacity) {
    constexpr int32_t kWidth = 65536 + 5;
    Images images(kWidth, 0, 0, 0);
    fill_all_pairs(images);
    for (int32_t mode = 0; mode < kModeCount; ++mode) {
        for (double opacity : kOpacities) expect_all_equal(images, mode, opacity, kWidth, 1);
    }
}

// Small images, each width once aligned and once with all three buffers at different odd
// offsets, and a few with several rows.
TEST(Equivalence, SmallWidthsAndUnalignedBuffers) {
    const double opacities[] = {50, 0, -50, kNaN};
    struct Layout {
        size_t dst, first, second;
    } layouts[] = {{0, 0, 0}, {1, 6, 11}};
    for (int32_t width = 1; width <= 17; ++width) {
        for (int32_t height : {1, 3}) {
            if (height > 1 && width % 4 != 1) continue;
            for (const Layout& at : layouts) {
                Images images(static_cast<size_t>(width) * height, at.dst, at.first, at.second);
                fill_random(images, static_cast<uint32_t>(width * 131 + height));
                for (int32_t mode = 0; mode < kModeCount; ++mode) {
                    for (double opacity : opacities) {
                        expect_all_equal(images, mode, opacity, width, height);
                    }
                }
            }
        }
    }
}

// The mode result behind every table entry is the kernel's, bit for bit (any NaN for a NaN). The
// mix that turns it into the stored byte is the reference's own code, so the tables hold the
// reference's bytes at every opacity, not only at those tried above.
TEST(Equivalence, TableRowsHoldTheKernelsResults) {
    for (Isa isa : {Isa::Sse2, Isa::Avx2, Isa::Avx512}) {
        if (!cpu_has(isa)) continue;
        for (int32_t mode = 0; mode < kModeCount; ++mode) {
            for (bool byte2 : {false, true}) {
                const Kernel kernel =
                    byte2 ? kModes[mode].byte2 : kModes[mode].channel;
                int failures = 0;
                for (int first_byte = 0; first_byte < 256 && failures == 0; ++first_byte) {
                    float m[256];
                    table_row_results(mode, byte2, isa, static_cast<uint8_t>(first_byte), m);
                    const float a = channel_value(static_cast<uint8_t>(first_byte));
                    for (int j = 0; j < 256 && failures == 0; ++j) {
                        const float want = kernel(a, channel_value(static_cast<uint8_t>(j)));
                        const bool same = std::bit_cast<uint32_t>(m[j]) ==
                                              std::bit_cast<uint32_t>(want) ||
                                          (std::isnan(m[j]) && std::isnan(want));
                        if (!same) {
                            ++failures;
                            ADD_FAILURE() << mode_name(mode) << (byte2 ? " byte 2" : "")
                                          << ", instruction set " << static_cast<int>(isa) << ": A=" << first_byte
                                          << " B=" << j << ": got " << m[j] << ", want " << want;
                        }
                    }
                }
            }
        }
    }
}

// dst the same buffer as first, then as second: the bytes of a separate destination.
TEST(Equivalence, DestinationIsASource) {
    for (int32_t width : {13, 65536 + 5}) {
        Images images(width, 0, 0, 0);
        fill_all_pairs(images);
        for (int32_t mode = 0; mode < kModeCount; ++mode) {
            for (double opacity : {50.0, 100.0}) {
                const std::vector<uint8_t> want =
                    reference_bytes(images, mode, opacity, width, 1);
                for (PassChoice choice : fast_choices()) {
                    for (bool into_first : {true, false}) {
                        std::vector<uint8_t> first(images.first, images.first + width * 4);
                        std::vector<uint8_t> second(images.second, images.second + width * 4);
                        // byte 3 of the result is whatever the buffer held: the source's own
                        std::vector<uint8_t> expected = want;
                        const std::vector<uint8_t>& kept = into_first ? first : second;
                        for (int32_t p = 0; p < width; ++p) expected[p * 4 + 3] = kept[p * 4 + 3];
                        uint8_t* dst = into_first ? first.data() : second.data();
                        blend_with(choice, dst, first.data(), second.data(), width, 1, mode,
                                   opacity);
                        EXPECT_EQ(first_difference(dst, expected.data(), images.first,
                                                   images.second, width),
                                  "")
                            << describe(mode, opacity, choice, width, 1) << ", dst = "
                            << (into_first ? "first" : "second");
                    }
                }
            }
        }
    }
}

#if !defined(_WIN32)
struct StackCall {
    PassChoice choice;
    int32_t mode;
    Images* images;
};

// Runs the call on a new thread whose stack holds `bytes`; false if no thread could be made.
bool run_with_stack(StackCall& call, size_t bytes) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    bool made = pthread_attr_setstacksize(&attributes, bytes) == 0;
    pthread_t thread;
    made = made && pthread_create(
                       &thread, &attributes,
                       [](void* arg) -> void* {
                           auto* call = static_cast<StackCall*>(arg);
                           Images& images = *call->images;
                           blend_with(call->choice, images.dst(), images.first, images.second,
                                      static_cast<int32_t>(images.pixels), 1, call->mode, 50.0);
                           return nullptr;
                       },
                       &call) == 0;
    if (made) pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    return made;
}

// Each table pass runs on a thread whose stack holds what table_pass_stack_bytes states and
// little more (room for the thread's start and blend_with): a pass that needed more would run
// into the guard page below the stack and crash the test. (Natively only: Windows, and wine,
// reserve a thread's stack in steps far larger than the table, so there it could not fail.)
TEST(Equivalence, TablePassesFitTheStackTheyState) {
    constexpr size_t kRoom = 8192;
    Images images(1000, 0, 0, 0);
    fill_random(images, 7);
    for (PassChoice choice : {PassChoice::Table, PassChoice::TableAvx2, PassChoice::TableAvx512}) {
        if (!pass_available(choice)) continue;
        for (int32_t mode = 0; mode < kModeCount; ++mode) {
            const std::vector<uint8_t> want = reference_bytes(images, mode, 50.0, 1000, 1);
            images.reset_dst();
            StackCall call{choice, mode, &images};
            ASSERT_TRUE(run_with_stack(call, table_pass_stack_bytes(mode) + kRoom));
            EXPECT_EQ(first_difference(images.dst(), want.data(), images.first, images.second,
                                       1000),
                      "")
                << describe(mode, 50.0, choice, 1000, 1);
        }
    }
}
#endif

#if defined(__i386__)
// Calls fn(arg) with the stack pointer `skew` bytes off a 32-byte boundary before the call, as a
// host built by another compiler may.
extern "C" void call_with_skew(void (*fn)(void*), void* arg, uint32_t skew)
    asm("veltrane_call_with_skew");
asm(R"(
    .text
    .globl veltrane_call_with_skew
veltrane_call_with_skew:
    push %ebp
    mov %esp, %ebp
    mov 8(%ebp), %eax
    mov 12(%ebp), %edx
    mov 16(%ebp), %ecx
    and $-32, %esp
    sub $64, %esp
    add %ecx, %esp
    mov %edx, (%esp)
    call *%eax
    mov %ebp, %esp
    pop %ebp
    ret
)");

struct SkewedCall {
    PassChoice choice;
    Images* images;
    int32_t mode;
};

void run_skewed(void* arg) {
    auto* call = static_cast<SkewedCall*>(arg);
    Images& images = *call->images;
    blend_with(call->choice, images.dst(), images.first, images.second,
               static_cast<int32_t>(images.pixels), 1, call->mode, 50.0);
}

// The 32-bit library assumes only 4-byte stack alignment at entry: code that keeps SSE or AVX
// values on the stack realigns its own frame.
TEST(Equivalence, StackAlignedToFourBytesOnly) {
    Images images(65536 + 5, 0, 0, 0);
    fill_all_pairs(images);
    for (int32_t mode = 0; mode < kModeCount; ++mode) {
        const std::vector<uint8_t> want = reference_bytes(images, mode, 50.0, 65536 + 5, 1);
        for (PassChoice choice : fast_choices()) {
            for (uint32_t skew : {4u, 8u, 12u, 20u}) {
                images.reset_dst();
                SkewedCall call{choice, &images, mode};
                call_with_skew(run_skewed, &call, skew);
                EXPECT_EQ(first_difference(images.dst(), want.data(), images.first,
                                           images.second, images.pixels),
                          "")
                    << describe(mode, 50.0, choice, 65536 + 5, 1) << ", stack skew " << skew;
            }
        }
    }
}
#endif

}  // namespace
}  // namespace veltrane
