// veltrane blend on libvips: the composite is an image whose pixels are computed on demand, strip
// by strip. The encoder asks for strips on every core; for each one both inputs decode that strip,
// it is turned once into the plug-in's B, G, R, A bytes, Process runs on it (once, or once for
// each alpha level of SECOND present), and the result goes back as red, green, blue (and alpha),
// or as grey. Only the strips in flight are in memory. SECOND, when placed or fitted, is first
// made a layer of FIRST's size, transparent where it does not reach.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "OutputFile.h"
#include "Session.h"
#include "commands.h"
#include "errors.h"
#include "options.h"
#include "process_guard.h"
#include "vips_io.h"

namespace veltrane {

namespace {

// One step of placing or scaling SECOND: `image` is replaced by what `step` makes of it;
// RunError naming `path` and saying `what` went wrong when it fails.
template <typename Step>
void apply(Ref<VipsImage>& image, const std::string& path, Step step,
           const char* what = "cannot place or scale the image") {
    VipsImage* out = nullptr;
    if (step(image.p, &out) != 0) throw RunError(path + ": " + what + " (" + vips_reason() + ")");
    g_object_unref(image.p);
    image.p = out;
}

struct Job {
    const Session* session;
    ParameterBlock block;
    double opacity;
    bool mask;      // SECOND's alpha masks the effect
    bool grey;      // the output is grey: bytes 0 to 2 must agree
    int out_bands;  // 1 or 2 (grey), 3 or 4
    std::atomic<int> failed_input{-1};  // which input's strip could not be decoded
    std::atomic<bool> colour{false};    // a grey output met a pixel of colour
};

// The plug-in's buffers for one strip, one set per worker thread.
struct Strip {
    VipsRegion* in[2];
    std::vector<uint8_t> first, second;
    CompositeScratch scratch;
};

void* start_strip(VipsImage* out, void* a, void*) {
    auto** inputs = static_cast<VipsImage**>(a);
    auto* strip = new (std::nothrow) Strip{};
    if (strip == nullptr) return nullptr;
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
    // Nothing may be thrown through libvips' C frames: exhausted memory fails the strip.
    try {
        strip->first.resize(bytes);
        strip->second.resize(bytes);
    } catch (const std::bad_alloc&) {
        vips_error("veltrane", "out of memory");
        return -1;
    }
    to_plugin_order(strip->in[0], r, strip->first.data());
    to_plugin_order(strip->in[1], r, strip->second.data());
    // The destination is the first image's buffer: Process stores bytes 0 to 2 of every pixel and
    // leaves byte 3, the first image's alpha.
    {
        PluginCall call("Process");
        composite_pixels(*job->session, job->block, job->opacity, job->mask, strip->first.data(),
                         strip->first.data(), strip->second.data(), r.width * r.height,
                         strip->scratch);
    }
    const uint8_t* from = strip->first.data();
    for (int y = 0; y < r.height; ++y) {
        uint8_t* to = reinterpret_cast<uint8_t*>(VIPS_REGION_ADDR(out, r.left, r.top + y));
        if (job->grey) {
            const int step = job->out_bands;
            for (int x = 0; x < r.width; ++x, from += 4, to += step) {
                if (from[0] != from[1] || from[0] != from[2]) {
                    job->colour = true;
                    vips_error("veltrane", "a grey composite came out in colour");
                    return -1;
                }
                to[0] = from[0];
                if (step == 2) to[1] = from[3];
            }
        } else if (job->out_bands == 4) {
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


// SECOND as the strips read it: as it is when FIRST's size (refused otherwise), or fitted and
// placed on a transparent layer of FIRST's size. Sets whether its alpha masks the effect.
VipsImage* second_layer(const BlendRequest& request, const ImageInput& first,
                        const ImageInput& second, bool& mask) {
    const Layout& layout = request.layout;
    g_object_ref(second.rgba());
    Ref<VipsImage> image(second.rgba());
    if (!layout.placed && layout.fit == Fit::kNone) {
        check_same_dimensions(request, first.width(), first.height(), second.width(),
                              second.height());
        mask = second.has_alpha() && !layout.ignore_alpha;
        return image.release();
    }
    mask = true;  // outside SECOND, FIRST is kept
    const std::string& path = request.second;
    const bool alpha = second.has_alpha() && !layout.ignore_alpha;
    if (!alpha) {  // every pixel of SECOND counts in full
        apply(image, path, [](VipsImage* in, VipsImage** out) {
            return vips_extract_band(in, out, 0, "n", 3, nullptr);
        });
        apply(image, path, [](VipsImage* in, VipsImage** out) {
            return vips_bandjoin_const1(in, out, 255.0, nullptr);
        });
    }
    const Placement p = place(layout, first.width(), first.height(), second.width(),
                              second.height());
    if (p.width != second.width() || p.height != second.height()) {
        // Scaling reads SECOND in any order: it is decoded whole first. Colours under transparent
        // pixels must not bleed into their neighbours, so they are weighted by alpha.
        apply(
            image, path,
            [](VipsImage* in, VipsImage** out) {
                *out = vips_image_copy_memory(in);
                return *out ? 0 : -1;
            },
            "the image is corrupt or truncated");
        if (alpha) {
            apply(image, path, [](VipsImage* in, VipsImage** out) {
                return vips_premultiply(in, out, nullptr);
            });
        }
        const double h = double(p.width) / second.width(), v = double(p.height) / second.height();
        apply(image, path, [h, v](VipsImage* in, VipsImage** out) {
            return vips_resize(in, out, h, "vscale", v, nullptr);
        });
        if (alpha) {
            apply(image, path, [](VipsImage* in, VipsImage** out) {
                return vips_unpremultiply(in, out, nullptr);
            });
            apply(image, path, [](VipsImage* in, VipsImage** out) {  // to nearest, not down
                return vips_round(in, out, VIPS_OPERATION_ROUND_RINT, nullptr);
            });
        }
        apply(image, path, [](VipsImage* in, VipsImage** out) {
            return vips_cast_uchar(in, out, nullptr);
        });
        if (image.p->Xsize != p.width || image.p->Ysize != p.height) {  // a rounding apart
            apply(image, path, [&p](VipsImage* in, VipsImage** out) {
                return vips_embed(in, out, 0, 0, int(p.width), int(p.height), "extend",
                                  VIPS_EXTEND_COPY, nullptr);
            });
        }
    }
    // Black with alpha 0 around it: FIRST shows through.
    const int width = first.width(), height = first.height();
    if (!overlaps(p, width, height)) {
        warn(request.second + " lies wholly outside " + request.first + "; the output is FIRST");
        apply(image, path, [&](VipsImage*, VipsImage** out) {
            return vips_black(out, width, height, "bands", 4, nullptr);
        });
        apply(image, path, [](VipsImage* in, VipsImage** out) {
            return vips_cast_uchar(in, out, nullptr);
        });
        return image.release();
    }
    apply(image, path, [&](VipsImage* in, VipsImage** out) {
        return vips_embed(in, out, int(p.left), int(p.top), width, height, "extend",
                          VIPS_EXTEND_BLACK, nullptr);
    });
    return image.release();
}

}  // namespace

void blend_files(const BlendRequest& request, const Session& session) {
    start_vips();
    vips_concurrency_set(request.threads);
    const std::string format = output_format(request.out, request.save.format);
    const ImageInput first(request.first, nullptr, kMaxStreamPixels, request.load);
    const ImageInput second(request.second, nullptr, kMaxStreamPixels, request.load);
    note_frames(request.first, first.pages());
    note_frames(request.second, second.pages());
    bool mask = true;
    const Ref<VipsImage> layer(second_layer(request, first, second, mask));  // outlives the output
    VipsImage* out = vips_image_new();

    Job job{&session, session.block(request.mode, request.opacity), request.opacity, mask, false,
            0};
    // Grey stays grey where the format has grey and the plug-in keeps it; alpha only when FIRST
    // has it and the format keeps it.
    job.grey = first.grey() && second.grey() && format != "webp" &&
               keeps_grey(session, job.block, request.opacity);
    const bool alpha = first.has_alpha() && format != "jpeg";
    job.out_bands = (job.grey ? 1 : 3) + (alpha ? 1 : 0);
    VipsImage** inputs = vips_allocate_input_array(out, first.rgba(), layer.p, nullptr);
    if (vips_image_pipeline_array(out, VIPS_DEMAND_STYLE_THINSTRIP, inputs) != 0) {
        g_object_unref(out);
        throw RunError(request.out + ": cannot make the composite" + vips_detail());
    }
    out->Bands = job.out_bands;
    out->BandFmt = VIPS_FORMAT_UCHAR;
    out->Type = job.grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    out->Coding = VIPS_CODING_NONE;
    if (vips_image_generate(out, start_strip, generate_strip, stop_strip, inputs, &job) != 0) {
        g_object_unref(out);
        throw RunError(request.out + ": cannot make the composite" + vips_detail());
    }
    make_output_folder(request.out);

    Progress progress;
    if (request.progress && verbosity() != Verbosity::kQuiet && isatty(STDERR_FILENO)) {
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
    if (job.colour) {
        throw RunError(request.out + ": the plug-in stored colour for a pair of grey pixels, "
                       "though it kept every pair grey when tried; the output cannot be grey");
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
