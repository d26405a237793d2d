// The pixel side of the contract: Process's stored bytes (worked values, a digest over every
// byte pair), what it must leave alone (byte 3, the sources, everything outside the destination),
// aliasing, empty sizes and the reading of the mode value.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "checks.h"
#include "digests.h"
#include "hostkit/GuardedBuffer.h"
#include "support.h"
#include "worked_values.h"

namespace veltrane::contract {

// Each case's pair sits in the channels it holds for; the others carry a decoy pair, so a
// result that leaks between channels shows.
Verdict check_worked_values(Subject& s, Findings& f) {
    Object p(s.library);
    for (const WorkedValue& c : kWorkedValues) {
        // Every pixel starts as decoys, 17 in the first source and 99 in the second, with byte 3
        // marked 0x11 and 0x22; only the channels the case holds for get A and B.
        std::vector<uint8_t> first = {17, 17, 17, 0x11}, second = {99, 99, 99, 0x22};
        auto holds = [&](int k) {
            // Channels::All holds for bytes 0 to 2 and Channels::Low for bytes 0 and 1; any other
            // value holds for byte 2 alone, because k < 2 is then compared with false.
            return c.channels == Channels::All || (c.channels == Channels::Low) == (k < 2);
        };
        for (int k = 0; k < 3; ++k) {
            if (!holds(k)) continue;
            first[k] = static_cast<uint8_t>(c.a);
            second[k] = static_cast<uint8_t>(c.b);
        }
        const auto dst = process(p.get(), c.mode, c.opacity, first, second, 1, 1);
        std::string wrong;
        for (int k = 0; k < 3; ++k) {
            // Only held channels are compared with the expected value, and byte 3 of the
            // destination must read 0xEE after the call.
            if (holds(k) && dst[k] != c.stored) wrong += format(" byte %d: %d;", k, dst[k]);
        }
        if (dst[3] != 0xEE) wrong += " byte 3 changed;";
        if (!wrong.empty()) {
            // Drops the trailing ';' so the message ends, for example, "stored byte 0: 12; byte 1:
            // 12".
            wrong.pop_back();
            f.fail(format("%s, A %d, B %d, opacity %g: expected %d, stored%s",
                          mode_label(c.mode).c_str(), c.a, c.b, c.opacity, c.stored,
                          wrong.c_str()));
        }
    }
    return f.verdict();
}

// Every byte pair, with the destination the first source and then the second: the bytes of a
// separate destination, and byte 3 of the shared buffer kept.
Verdict check_aliasing(Subject& s, Findings& f) {
    Object p(s.library);
    const AllPairs pairs;
    for (int mode = 0; mode < 28; ++mode) {
        for (double opacity : {100.0, 37.5}) {
            // The reference is the same call into a separate destination.
            const auto separate =
                process(p.get(), mode, opacity, pairs.first, pairs.second, 256, 256);
            auto in_first = pairs.first, in_second = pairs.second;
            const ParameterBlock b = block(mode, opacity);
            // In place over the first source; the next call's first source is pairs.first, which
            // is unchanged, so both aliased runs see the reference's inputs.
            p->Process(in_first.data(), in_first.data(), pairs.second.data(), 256, 256, &b);
            p->Process(in_second.data(), pairs.first.data(), in_second.data(), 256, 256, &b);
            for (size_t i = 0; i < separate.size(); ++i) {
                // A byte 3 must still hold the shared buffer's own byte 3, taken from the source
                // it was, while bytes 0 to 2 must equal the separate run's.
                const bool alpha = i % 4 == 3;
                if (in_first[i] != (alpha ? pairs.first[i] : separate[i])) {
                    f.fail(mode_label(mode) +
                           format(" at opacity %g, destination the first source: "
                                  "byte %zu differs",
                                  opacity, i));
                    // At most one failure per mode and opacity: after a first-source mismatch the
                    // loop ends, so the second-source buffer is not compared.
                    break;
                }
                if (in_second[i] != (alpha ? pairs.second[i] : separate[i])) {
                    f.fail(mode_label(mode) + format(" at opacity %g, destination the second "
                                                     "source: byte %zu differs",
                                                     opacity, i));
                    break;
                }
            }
        }
    }
    return f.verdict();
}

Verdict check_every_byte_pair(Subject& s, Findings& f) {
    Object p(s.library);
    const AllPairs pairs;
    for (int mode = 0; mode < 28; ++mode) {
        // One digest per mode, chained over kOpacities in their order, so a mismatch names the
        // mode but not the opacity or the byte.
        uint64_t digest = kDigestStart;
        for (double opacity : kOpacities) {
            const auto dst = process(p.get(), mode, opacity, pairs.first, pairs.second, 256, 256);
            digest = fnv1a(digest, dst.data(), dst.size());
        }
        f.expect(digest == kDigests[mode],
                 mode_label(mode) + format(": stores other bytes than the contract's for some byte "
                                           "pairs (digest 0x%016llX)",
                                           static_cast<unsigned long long>(digest)));
    }
    return f.verdict();
}

Verdict check_byte_3(Subject& s, Findings& f) {
    Object p(s.library);
    constexpr int kPixels = 64;
    auto first = pattern(kPixels, 1), second = pattern(kPixels, 2);
    for (int mode = 0; mode < 28; ++mode) {
        const auto dst = process(p.get(), mode, 60, first, second, 8, 8, 0xEE);
        // Run B differs from run A only in the sources' byte 3, flipped with a different mask in
        // each source, so any colour byte that moves between the runs came from a source's byte 3.
        auto first_b = first, second_b = second;
        for (int i = 0; i < kPixels; ++i) {
            first_b[i * 4 + 3] ^= 0xFF;
            second_b[i * 4 + 3] ^= 0x5A;
        }
        const auto dst_b = process(p.get(), mode, 60, first_b, second_b, 8, 8, 0xEE);
        bool kept = true, independent = true;
        for (int i = 0; i < kPixels; ++i) {
            // Byte 3 of the destination must survive both runs as its 0xEE fill.
            kept = kept && dst[i * 4 + 3] == 0xEE && dst_b[i * 4 + 3] == 0xEE;
            for (int k = 0; k < 3; ++k)
                independent = independent && dst[i * 4 + k] == dst_b[i * 4 + k];
        }
        f.expect(kept, mode_label(mode) + ": byte 3 of the destination changed");
        f.expect(independent, mode_label(mode) + ": byte 3 of a source changed the stored bytes");
    }
    return f.verdict();
}

Verdict check_empty_sizes(Subject& s, Findings& f) {
    Object p(s.library);
    const auto first = pattern(16, 5), second = pattern(16, 6);
    // Zero, negative and INT32_MIN sizes in the width, the height or both, run with mode 4 on
    // sixteen-pixel sources; each must leave every destination byte at its 0xEE fill.
    const int32_t sizes[][2] = {{0, 4}, {4, 0}, {4, -3}, {-2, 4}, {-2, -3}, {0, 0}, {INT32_MIN, 1}};
    for (const auto& size : sizes) {
        const auto dst = process(p.get(), 4, 100, first, second, size[0], size[1], 0xEE);
        f.expect(dst == std::vector<uint8_t>(dst.size(), 0xEE),
                 format("width %d, height %d: the destination was written", size[0], size[1]));
    }
    return f.verdict();
}

Verdict check_bounds(Subject& s, Findings& f) {
    Object p(s.library);
    GuardedBuffer::report_faults();
    std::vector<std::pair<int32_t, int32_t>> sizes;
    for (int32_t width = 1; width <= 19; ++width) sizes.emplace_back(width, 3);
    for (auto size : {std::pair{58, 1}, {64, 64}, {1021, 7}, {512, 512}}) sizes.push_back(size);
    for (const auto& [width, height] : sizes) {
        // The byte count is computed in size_t; the largest case, 512 x 512, gives 1,048,576
        // bytes.
        const size_t bytes = size_t(width) * size_t(height) * 4;
        const auto first_bytes = pattern(bytes / 4, 13), second_bytes = pattern(bytes / 4, 14);
        // Each size runs with fresh buffers under both Flush values, and the destination starts
        // filled with 0xC3.
        for (auto flush : {GuardedBuffer::Flush::End, GuardedBuffer::Flush::Start}) {
            GuardedBuffer dst("destination", bytes, flush, 0xC3);
            GuardedBuffer first("first source", bytes, flush),
                second("second source", bytes, flush);
            std::memcpy(first.data(), first_bytes.data(), bytes);
            std::memcpy(second.data(), second_bytes.data(), bytes);
            // The sources are filled first and then made read-only for every run; the memcmp below
            // still checks that their bytes are unchanged.
            first.set_read_only(true);
            second.set_read_only(true);
            for (int mode = 0; mode < 28; ++mode) {
                // The context is reset before every call so that it names the mode and size of the
                // Process call in progress.
                GuardedBuffer::set_context(
                    format("%s, %d x %d pixels", mode_label(mode).c_str(), width, height));
                const ParameterBlock b = block(mode, 75);
                p->Process(dst.data(), first.data(), second.data(), width, height, &b);
                const bool first_kept = std::memcmp(first.data(), first_bytes.data(), bytes) == 0;
                const bool second_kept =
                    std::memcmp(second.data(), second_bytes.data(), bytes) == 0;
                if (!first_kept || !second_kept) {
                    f.fail(format("%s, %d x %d pixels: Process changed the %s",
                                  mode_label(mode).c_str(), width, height,
                                  first_kept ? "second source" : "first source"));
                    // Stops the whole check at the first changed source; when both sources
                    // changed, the message names the first.
                    return f.verdict();
                }
            }
        }
    }
    return f.verdict();
}

Verdict check_mode_values(Subject& s, Findings& f) {
    Object p(s.library);
    const auto first = pattern(64, 7), second = pattern(64, 8);
    // Pairs of a mode value and the mode it must act as: each must store the integer mode's bytes,
    // so -0.99 truncates toward zero to 0 and 13.7 to 13.
    const double values[][2] = {{27.9, 27}, {0.99, 0},  {-0.5, 0}, {-0.7, 0},
                                {-0.99, 0}, {13.7, 13}, {4.5, 4}};
    for (const auto& v : values) {
        f.expect(
            process(p.get(), v[0], 50, first, second, 8, 8) ==
                process(p.get(), v[1], 50, first, second, 8, 8),
            format("mode value %g: does not select mode %g (truncation toward zero)", v[0], v[1]));
    }
    // Pixel independence and order: each pixel of a 3 x 2 image depends on its own sources only.
    const auto small_a = pattern(6, 9), small_b = pattern(6, 10);
    // Mode 12 at opacity 80 over 3 x 2 pixels, then each pixel alone at 1 x 1; all of the single
    // run's bytes must match its slice of the whole run.
    const auto whole = process(p.get(), 12, 80, small_a, small_b, 3, 2);
    for (int i = 0; i < 6; ++i) {
        // Pixel i sits at row i / 3 and column i % 3, so i = 4 is row 1, column 1.
        const std::vector<uint8_t> a(small_a.begin() + i * 4, small_a.begin() + i * 4 + 4);
        const std::vector<uint8_t> b(small_b.begin() + i * 4, small_b.begin() + i * 4 + 4);
        const auto one = process(p.get(), 12, 80, a, b, 1, 1);
        f.expect(std::equal(one.begin(), one.end(), whole.begin() + i * 4),
                 format("3 x 2 image, row %d, column %d: differs from the same pixel alone", i / 3,
                        i % 3));
    }
    return f.verdict();
}

Verdict check_out_of_range_modes(Subject& s, Findings& f) {
    Object p(s.library);
    const auto first = pattern(64, 11), second = pattern(64, 12);
    // 2^32 + 5 would be Divide if truncated through 64 bits.
    const double values[] = {
        28,  28.5,     -1,        -1.5,         -1000,         1e10,         -1e10,
        NAN, INFINITY, -INFINITY, 2147483648.0, -2147483649.0, 4294967301.0,
    };
    for (double value : values) {
        // Three runs that differ only in the destination's prior fill: a and c with 0xEE, b with
        // 0x11.
        const auto a = process(p.get(), value, 70, first, second, 8, 8, 0xEE);
        const auto b = process(p.get(), value, 70, first, second, 8, 8, 0x11);
        const auto c = process(p.get(), value, 70, first, second, 8, 8, 0xEE);
        // a == c asks for the same result when the call is repeated; a colour byte passes when
        // both fills gave the same value or both bytes were left alone (0xEE and 0x11), so 0x40 in
        // both passes while 0xEE against 0x40 fails.
        bool defined = a == c, kept = true;
        for (size_t i = 0; i < a.size(); ++i) {
            if (i % 4 == 3) {
                // Byte 3 must keep each run's own fill.
                kept = kept && a[i] == 0xEE && b[i] == 0x11;
            } else {
                defined = defined && (a[i] == b[i] || (a[i] == 0xEE && b[i] == 0x11));
            }
        }
        f.expect(defined,
                 format("mode value %g: stored bytes that depend on more than the sources", value));
        f.expect(kept, format("mode value %g: byte 3 of the destination changed", value));
    }
    return f.verdict();
}

}  // namespace veltrane::contract
