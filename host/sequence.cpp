// veltrane blend over numbered frames: every frame number that both inputs have, composited by
// run_blend on every core, with a progress bar on a terminal and one summary line.
#include "sequence.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "Session.h"
#include "errors.h"
#include "options.h"

#ifdef _WIN32
#include <io.h>
#define VELTRANE_ISATTY(f) _isatty(_fileno(f))
#else
#include <unistd.h>
#define VELTRANE_ISATTY(f) isatty(fileno(f))
#endif

namespace veltrane {

namespace fs = std::filesystem;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of a frame-number conversion at `at` ("%d", "%04d"), or 0 when there is none.
size_t conversion_length(const std::string& text, size_t at, int& digits) {
    size_t end = at + 1;
    if (end < text.size() && text[end] == '0') {
        ++end;
        size_t width_end = end;
        while (width_end < text.size() && is_digit(text[width_end]) && width_end - end < 2) {
            ++width_end;
        }
        if (width_end == end || width_end >= text.size() || text[width_end] != 'd') return 0;
        digits = std::stoi(text.substr(end, width_end - end));
        return width_end + 1 - at;
    }
    if (end < text.size() && text[end] == 'd') {
        digits = 0;
        return 2;
    }
    return 0;
}

// A name's last component starts after its last separator.
size_t file_name_start(const std::string& name) {
    const size_t last = name.find_last_of(kPathSeparators);
    return last == std::string::npos ? 0 : last + 1;
}

class Progress {
public:
    explicit Progress(size_t total)
        : total_(total), shown_(verbosity() == Verbosity::kNormal && VELTRANE_ISATTY(stderr)) {}

    // Prints `message` on a line of its own, above the bar.
    void say(const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex_);
        clear();
        std::fprintf(stderr, "veltrane: %s\n", message.c_str());
        draw();
    }
    void step() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++done_;
        draw();
    }
    void finish() {
        std::lock_guard<std::mutex> lock(mutex_);
        clear();
    }

private:
    static constexpr int kBarWidth = 30;
    void draw() {
        if (!shown_) return;
        const size_t filled = total_ == 0 ? kBarWidth : done_ * kBarWidth / total_;
        std::string bar(filled, '#');
        bar.resize(kBarWidth, '-');
        std::fprintf(stderr, "\r[%s] %zu/%zu frames", bar.c_str(), done_, total_);
        std::fflush(stderr);
    }
    void clear() {
        if (shown_) std::fprintf(stderr, "\r%*s\r", kBarWidth + 40, "");
    }
    std::mutex mutex_;
    size_t total_;
    size_t done_ = 0;
    bool shown_;
};

std::string describe(const BlendRequest& request) {
    return request.out + ": " + request.mode_name + " of " + request.first + " and " +
           request.second + " at " + request.opacity_text + " %";
}

// Every frame runs on the one plug-in object of the run.
int run_sequence(const BlendRequest& request, const Session& session, const FramePattern& first,
                 const std::optional<FramePattern>& second, const FramePattern& out) {
    const auto firsts = frames_present(first);
    const auto seconds = second ? frames_present(*second) : std::map<long, std::string>{};
    if (firsts.empty()) throw RunError("no frames match " + request.first);
    if (second && seconds.empty()) throw RunError("no frames match " + request.second);

    std::vector<BlendRequest> jobs;
    std::vector<std::string> unpaired;
    for (const auto& [number, name] : firsts) {
        if (second && !seconds.count(number)) {
            unpaired.push_back("frame " + std::to_string(number) + ": " + name +
                               " has no partner " + second->name(number));
            continue;
        }
        BlendRequest job = request;
        job.first = name;
        job.second = second ? second->name(number) : request.second;
        job.out = out.name(number);
        // Frames run side by side, one on each worker, under the sequence's own progress bar.
        job.threads = 1;
        job.progress = false;
        jobs.push_back(std::move(job));
    }
    for (const auto& [number, name] : seconds) {
        if (!firsts.count(number)) {
            unpaired.push_back("frame " + std::to_string(number) + ": " + name +
                               " has no partner " + first.name(number));
        }
    }

    make_output_folder(out.name(0));  // the frames' folder

    const auto start = std::chrono::steady_clock::now();
    Progress progress(jobs.size());
    for (const std::string& message : unpaired) progress.say(message);
    std::atomic<size_t> next{0}, failed{0};
    auto work = [&] {
        for (size_t i; (i = next++) < jobs.size();) {
            std::string problem;
            try {
                run_blend(jobs[i], session);
                tell(describe(jobs[i]));
            } catch (const std::bad_alloc&) {
                problem = jobs[i].out + ": out of memory";
            } catch (const std::exception& e) {
                problem = e.what();
            }
            if (!problem.empty()) {
                ++failed;
                progress.say(problem);
            }
            progress.step();
        }
    };
    const size_t cores = request.threads > 0 ? size_t(request.threads)
                                             : std::thread::hardware_concurrency();
    const size_t workers = std::clamp<size_t>(cores, 1, std::max<size_t>(jobs.size(), 1));
    std::vector<std::thread> threads;
    for (size_t k = 1; k < workers; ++k) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();
    progress.finish();

    const double seconds_taken =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t written = jobs.size() - failed;
    if (verbosity() != Verbosity::kQuiet) {
        char summary[512];
        std::snprintf(summary, sizeof summary, "%zu of %zu frames composited into %s in %.2f s",
                      written, jobs.size() + unpaired.size(), request.out.c_str(), seconds_taken);
        std::string line = summary;
        if (!unpaired.empty()) {
            line += "; " + std::to_string(unpaired.size()) + " without a partner";
        }
        if (failed) line += "; " + std::to_string(failed.load()) + " failed";
        std::fprintf(stderr, "veltrane: %s\n", line.c_str());
    }
    return unpaired.empty() && failed == 0 ? 0 : kExitRunError;
}

}  // namespace

std::string FramePattern::name(long number) const {
    char text[32];
    std::snprintf(text, sizeof text, "%0*ld", digits, number);
    return folder + prefix + text + suffix;
}

std::optional<FramePattern> frame_pattern(const std::string& name) {
    const size_t file_start = file_name_start(name);
    std::optional<FramePattern> found;
    std::string literal;  // the text since the last number, "%%" undone
    for (size_t i = 0; i < name.size(); ++i) {
        int digits = 0;
        const size_t length = name[i] == '%' ? conversion_length(name, i, digits) : 0;
        if (length == 0) {
            literal += name[i];
            if (name[i] == '%' && i + 1 < name.size() && name[i + 1] == '%') ++i;
            continue;
        }
        if (i < file_start) {
            throw UsageError(name + ": a frame number belongs in the file name, not a folder");
        }
        if (found) throw UsageError(name + ": more than one frame number");
        found = FramePattern{};
        const size_t split = file_name_start(literal);
        found->folder = literal.substr(0, split);
        found->prefix = literal.substr(split);
        found->digits = digits;
        literal.clear();
        i += length - 1;
    }
    if (found) found->suffix = literal;
    return found;
}

std::map<long, std::string> frames_present(const FramePattern& pattern) {
    std::map<long, std::string> frames;
    std::error_code error;
    fs::directory_iterator it(pattern.folder.empty() ? fs::path(".") : fs::path(pattern.folder),
                              error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string file = it->path().filename().string();
        if (file.size() <= pattern.prefix.size() + pattern.suffix.size() ||
            file.compare(0, pattern.prefix.size(), pattern.prefix) != 0 ||
            file.compare(file.size() - pattern.suffix.size(), pattern.suffix.size(),
                         pattern.suffix) != 0) {
            continue;
        }
        const std::string digits = file.substr(
            pattern.prefix.size(), file.size() - pattern.prefix.size() - pattern.suffix.size());
        if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), is_digit)) continue;
        const long number = std::stol(digits);
        const std::string name = pattern.name(number);
        if (name == pattern.folder + file) frames.emplace(number, name);
    }
    return frames;
}

int run_blend_command(const BlendRequest& request, const Session& session) {
    const auto first = frame_pattern(request.first);
    const auto second = frame_pattern(request.second);
    const auto out = frame_pattern(request.out);
    if (first && out) return run_sequence(request, session, *first, second, *out);
    if (first || second || out) {
        const char* numbered = first ? "FIRST" : second ? "SECOND" : "OUT";
        throw UsageError(std::string(numbered) + " names numbered frames (%d) but " +
                         (out ? "FIRST" : "OUT") +
                         " does not; for a sequence, FIRST and OUT need a frame number");
    }
    const int status = run_blend(request, session);
    tell(describe(request));
    return status;
}

}  // namespace veltrane
