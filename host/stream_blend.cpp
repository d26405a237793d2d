// veltrane blend on libvips: the composite is an image whose pixels are computed on demand, strip
// by strip. The encoder asks for strips on every core; for each one both inputs decode that strip,
// it is turned once into the plug-in's B, G, R, A bytes, Process runs on it once, and the result
// goes back as red, green, blue (and alpha). Only the strips in flight are in memory.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "OutputFile.h"
#include "Session.h"
#include "commands.h"
#include "errors.h"
#include "vips_io.h"

namespace veltrane {

namespace {

struct Job {
    const Session* session;
    ParameterBlock block;
    int out_bands;
    std::atomic<int> failed_input{-1};  // which input's strip could not be decoded
};

// The plug-in's buffers for one strip, one set per worker thread.
struct Strip {
    VipsRegion* in[2];
    std::vector<uint8_t> first, second;
};

void* start_strip(VipsImage* out, void* a, void*) {
    auto** inputs = static_cast<VipsImage**>(a);
    auto* strip = new Strip{};
    strip->in[0] = vips_region_new(inputs[0]);
    strip->in[1] = vips_region_new(inputs[1]);
    (void)out;
    return strip;
}

int stop_strip(void* seq, void*, void*) {
    auto* strip = static_cast<Strip*>(seq);
    g_object_unref(strip->in[0]);
    g_object_unref(strip->in[1]);
    delete strip;
    return 0;
}

// Red, green, blue, alpha rows of a region into one gap-free buffer of B, G, R, A.
void to_plugin_order(VipsRegion* region, const VipsRect& r, uint8_t* to) {
    for (int y = 0; y < r.height; ++y) {
        const uint8_t* from = reinterpret_cast<const uint8_t*>(
            VIPS_REGION_ADDR(region, r.left, r.top + y));
        for (int x = 0; x < r.width; ++x, from += 4, to += 4) {
            to[0] = from[2];
            to[1] = from[1];
            to[2] = from[0];
            to[3] = from[3];
        }
    }
}

int generate_strip(VipsRegion* out, void* seq, void* a, void* b, gboolean*) {
    auto* strip = static_cast<Strip*>(seq);
    auto* job = static_cast<Job*>(b);
    (void)a;
    const VipsRect r = out->valid;
    for (int i = 0; i < 2; ++i) {
        if (vips_region_prepare(strip->in[i], &r) != 0) {
            int none = -1;
            job->failed_input.compare_exchange_strong(none, i);
            return -1;
        }
    }
    const size_t bytes = static_cast<size_t>(r.width) * r.height * 4;
    strip->first.resize(bytes);
    strip->second.resize(bytes);
    to_plugin_order(strip->in[0], r, strip->first.data());
    to_plugin_order(strip->in[1], r, strip->second.data());
    // The destination is the first image's buffer: Process stores bytes 0 to 2 of every pixel and
    // leaves byte 3, the first image's alpha.
    (*job->session)->Process(strip->first.data(), strip->first.data(), strip->second.data(),
                             r.width, r.height, &job->block);
    const uint8_t* from = strip->first.data();
    for (int y = 0; y < r.height; ++y) {
        uint8_t* to = reinterpret_cast<uint8_t*>(VIPS_REGION_ADDR(out, r.left, r.top + y));
        if (job->out_bands == 4) {
            for (int x = 0; x < r.width; ++x, from += 4, to += 4) {
                to[0] = from[2];
                to[1] = from[1];
                to[2] = from[0];
                to[3] = from[3];
            }
        } else {
            for (int x = 0; x < r.width; ++x, from += 4, to += 3) {
                to[0] = from[2];
                to[1] = from[1];
                to[2] = from[0];
            }
        }
    }
    return 0;
}

// A bar on standard error for work that takes more than a second, when a person is watching.
struct Progress {
    bool shown = false;
    int percent = -1;
};

void on_eval(VipsImage*, VipsProgress* progress, Progress* state) {
    if ((progress->run < 1 && !state->shown) || progress->percent == state->percent) return;
    state->shown = true;
    state->percent = progress->percent;
    constexpr int kWidth = 40;
    const int filled = progress->percent * kWidth / 100;
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = '\0';
    std::fprintf(stderr, "\r[%s] %3d%%  %d s left ", bar, progress->percent, progress->eta);
    std::fflush(stderr);
}

void on_posteval(VipsImage*, VipsProgress*, Progress* state) {
    if (state->shown) std::fprintf(stderr, "\r%*s\r", 60, "");
}

}  // namespace

void blend_files(const BlendRequest& request, const Session& session, int mode, double opacity) {
    start_vips();
    vips_concurrency_set(request.threads);
    const std::string format = output_format(request.out, request.save.format);
    const ImageInput first(request.first, nullptr, kMaxStreamPixels, request.load);
    const ImageInput second(request.second, nullptr, kMaxStreamPixels, request.load);
    check_same_dimensions(request, first.width(), first.height(), second.width(),
                          second.height());

    Job job{&session, session.block(mode, opacity), first.has_alpha() || second.has_alpha() ? 4 : 3};
    VipsImage* out = vips_image_new();
    VipsImage** inputs = vips_allocate_input_array(out, first.rgba(), second.rgba(), nullptr);
    if (vips_image_pipeline_array(out, VIPS_DEMAND_STYLE_THINSTRIP, inputs) != 0) {
        g_object_unref(out);
        throw RunError(request.out + ": cannot make the composite" + vips_detail());
    }
    out->Bands = job.out_bands;
    out->BandFmt = VIPS_FORMAT_UCHAR;
    out->Type = VIPS_INTERPRETATION_sRGB;
    out->Coding = VIPS_CODING_NONE;
    if (vips_image_generate(out, start_strip, generate_strip, stop_strip, inputs, &job) != 0) {
        g_object_unref(out);
        throw RunError(request.out + ": cannot make the composite" + vips_detail());
    }

    Progress progress;
    if (request.progress && isatty(STDERR_FILENO)) {
        vips_image_set_progress(out, TRUE);
        g_signal_connect(out, "eval", G_CALLBACK(on_eval), &progress);
        g_signal_connect(out, "posteval", G_CALLBACK(on_posteval), &progress);
    }

    bool saved;
    SaveFailure failure;
    {
        OutputFile file(request.out);
        saved = save_image(out, file, format, request.save, &failure);
        g_object_unref(out);
        // libvips' thread pool can lose a strip's failure and report the image as written, with
        // that strip's rows never filled: a strip that failed here fails the whole run.
        if (saved && job.failed_input.load() < 0 && !first.failed() && !second.failed()) {
            file.commit();
            return;
        }
    }
    // Each reason is this job's own: which input failed to decode, or the write's error number.
    // libvips' words, which may be another frame's, follow only under -v.
    const int failed = first.failed() ? 0 : second.failed() ? 1 : job.failed_input.load();
    if (failed >= 0) {
        throw RunError((failed == 0 ? request.first : request.second) +
                       ": the image is corrupt or truncated (its pixel data could not be "
                       "decoded)" + vips_detail(true));
    }
    if (failure.write_error != 0) {
        vips_detail();
        throw RunError(request.out + ": " + write_failure(failure));
    }
    throw RunError(request.out + ": cannot encode the image" + vips_detail());
}

}  // namespace veltrane
