// veltrane blend over numbered frames: every frame number that both inputs have, composited by
// run_blend on every core, with a progress bar on a terminal and one summary line.
#include "sequence.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <cstdint>
#include <thread>
#include <vector>

#include "Session.h"
#include "errors.h"
#include "hostkit/utf8.h"
#include "options.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#include <winternl.h>

#include <cctype>
#define VELTRANE_ISATTY(f) _isatty(_fileno(f))
#else
#include <sys/stat.h>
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

// The file behind a name, links followed (hard ones too); empty for "-" and a name that does not
// exist.
std::string file_identity(const std::string& name) {
    if (name == "-") return "";
#ifdef _WIN32
    // The file's index on its volume, and the volume as the name's drive or share. The volume's
    // serial number would come from the mount manager, which under Wine can keep a caller
    // waiting for good; the index comes from the file itself.
    const std::wstring wide = widen(name);
    std::wstring full(GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr) + 1, L'\0');
    full.resize(GetFullPathNameW(wide.c_str(), DWORD(full.size()), full.data(), nullptr));
    if (full.empty()) return "";
    // "c:" for a drive, "\\host\share" for a share.
    size_t end = std::wstring::npos;
    if (full.size() >= 2 && full[1] == L':') {
        end = 2;
    } else if (full.rfind(L"\\\\", 0) == 0) {
        const size_t host = full.find(L'\\', 2);
        if (host != std::wstring::npos) end = full.find(L'\\', host + 1);
    }
    std::string volume = narrow(full.substr(0, end));
    for (char& c : volume) c = char(std::tolower(static_cast<unsigned char>(c)));
    const HANDLE file = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                    FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "";
    IO_STATUS_BLOCK io = {};
    FILE_INTERNAL_INFORMATION info = {};
    const NTSTATUS status =
        NtQueryInformationFile(file, &io, &info, sizeof info, FileInternalInformation);
    CloseHandle(file);
    if (status < 0) return "";
    return volume + ":" + std::to_string(info.IndexNumber.QuadPart);
#else
    struct stat st = {};
    if (stat(name.c_str(), &st) != 0) return "";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
#endif
}

// The jobs in rounds, so that no frame's output replaces a file that another frame still has to
// read: a frame whose output is an input of others (SECOND given as one file that is also an
// output frame, say) runs in a round after all of theirs. A job that reads its own output is no
// conflict: the output replaces the file only once the frame is complete. Frames whose outputs
// replace each other's inputs in a cycle cannot be ordered: they are returned in `tangled`.
std::vector<std::vector<size_t>> rounds_by_inputs(const std::vector<BlendRequest>& jobs,
                                                  std::vector<size_t>& tangled) {
    std::map<std::string, std::vector<size_t>> readers;
    for (size_t i = 0; i < jobs.size(); ++i) {
        for (const std::string* input : {&jobs[i].first, &jobs[i].second}) {
            const std::string id = file_identity(*input);
            if (!id.empty() && (readers[id].empty() || readers[id].back() != i)) {
                readers[id].push_back(i);
            }
        }
    }
    // after[i]: the jobs that must be complete before job i replaces its output.
    std::vector<std::vector<size_t>> after(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
        const auto found = readers.find(file_identity(jobs[i].out));
        if (found == readers.end()) continue;
        for (size_t reader : found->second) {
            if (reader != i) after[i].push_back(reader);
        }
    }
    // Each job's round, once every job it waits for has one: one more than the latest of theirs.
    constexpr size_t kNone = SIZE_MAX;
    std::vector<size_t> round(jobs.size(), kNone);
    for (bool placed = true; placed;) {
        placed = false;
        for (size_t i = 0; i < jobs.size(); ++i) {
            if (round[i] != kNone) continue;
            size_t latest = 0;
            bool ready = true;
            for (size_t reader : after[i]) {
                ready = ready && round[reader] != kNone;
                if (ready) latest = std::max(latest, round[reader] + 1);
            }
            if (ready) {
                round[i] = latest;
                placed = true;
            }
        }
    }
    std::vector<std::vector<size_t>> rounds;
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (round[i] == kNone) {
            tangled.push_back(i);
            continue;
        }
        if (rounds.size() <= round[i]) rounds.resize(round[i] + 1);
        rounds[round[i]].push_back(i);
    }
    return rounds;
}

std::string describe(const BlendRequest& request) {
    return request.out + ": " + request.mode_name + " of " + request.first + " and " +
           request.second + " at " + request.opacity_text + " %";
}

// Every frame runs on the one plug-in object of the run.
int run_sequence(const BlendRequest& request, const Session& session, const FramePattern& first,
                 const std::optional<FramePattern>& second, const FramePattern& out,
                 const Shard& shard) {
    const auto firsts = frames_present(first);
    const auto seconds = second ? frames_present(*second) : std::map<long, std::string>{};
    if (firsts.empty()) throw RunError("no frames match " + request.first);
    if (second && seconds.empty()) throw RunError("no frames match " + request.second);

    // Every frame number of either input in order; the shard takes its share of the positions,
    // so that each frame, and each missing partner, belongs to exactly one shard.
    std::set<long> numbers;
    for (const auto& frame : firsts) numbers.insert(frame.first);
    for (const auto& frame : seconds) numbers.insert(frame.first);
    std::vector<BlendRequest> jobs;
    std::vector<std::string> unpaired;
    size_t position = 0;
    for (const long number : numbers) {
        if (!shard.takes(position++)) continue;
        const auto in_first = firsts.find(number);
        if (in_first == firsts.end()) {
            unpaired.push_back("frame " + std::to_string(number) + ": " + seconds.at(number) +
                               " has no partner " + first.name(number));
            continue;
        }
        if (second && !seconds.count(number)) {
            unpaired.push_back("frame " + std::to_string(number) + ": " + in_first->second +
                               " has no partner " + second->name(number));
            continue;
        }
        BlendRequest job = request;
        job.first = in_first->second;
        job.second = second ? second->name(number) : request.second;
        job.out = out.name(number);
        // Frames run side by side, one on each worker, under the sequence's own progress bar.
        job.threads = 1;
        job.progress = false;
        jobs.push_back(std::move(job));
    }

    make_output_folder(out.name(0));  // the frames' folder

    const auto start = std::chrono::steady_clock::now();
    Progress progress(jobs.size());
    for (const std::string& message : unpaired) progress.say(message);
    std::vector<size_t> tangled;
    const std::vector<std::vector<size_t>> rounds = rounds_by_inputs(jobs, tangled);
    std::atomic<size_t> next{0}, failed{tangled.size()};
    for (size_t i : tangled) {
        progress.say(jobs[i].out + ": replaces an input of another frame that replaces one of "
                     "its inputs in turn; not written");
    }
    const std::vector<size_t>* round = nullptr;
    auto work = [&] {
        for (size_t k; (k = next++) < round->size();) {
            const size_t i = (*round)[k];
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
    for (const std::vector<size_t>& each : rounds) {
        round = &each;
        next = 0;
        const size_t workers = std::clamp<size_t>(cores, 1, std::max<size_t>(each.size(), 1));
        std::vector<std::thread> threads;
        for (size_t k = 1; k < workers; ++k) {
            try {
                threads.emplace_back(work);
            } catch (const std::exception&) {
                // No more threads to be had (a limit on processes or on memory): the frames are
                // shared among those that started.
                tell("only " + std::to_string(k) + " of " + std::to_string(workers) +
                     " threads could be started");
                break;
            }
        }
        work();
        for (std::thread& t : threads) t.join();
    }
    progress.finish();

    const double seconds_taken =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t written = jobs.size() - failed;
    if (verbosity() != Verbosity::kQuiet) {
        char summary[512];
        std::snprintf(summary, sizeof summary, "%zu of %zu frames composited into %s in %.2f s",
                      written, jobs.size() + unpaired.size(), request.out.c_str(), seconds_taken);
        std::string line = summary;
        if (shard.count > 1) {
            line += " (shard " + std::to_string(shard.index) + "/" + std::to_string(shard.count) +
                    " of " + std::to_string(numbers.size()) + " frames)";
        }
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
    fs::directory_iterator it(pattern.folder.empty() ? fs::path(".") : utf8_path(pattern.folder),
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

Shard parse_shard(const std::string& text) {
    const size_t slash = text.find('/');
    auto whole = [](const std::string& digits) {
        return !digits.empty() && digits.size() <= 9 &&
               std::all_of(digits.begin(), digits.end(), is_digit);
    };
    Shard shard;
    if (slash != std::string::npos && whole(text.substr(0, slash)) &&
        whole(text.substr(slash + 1))) {
        shard.index = std::stol(text.substr(0, slash));
        shard.count = std::stol(text.substr(slash + 1));
        if (shard.count > 0 && shard.index < shard.count) return shard;
        if (shard.count > 0 && shard.index == shard.count) {
            const std::string n = std::to_string(shard.count);
            const std::string last = std::to_string(shard.count - 1);
            throw UsageError("--shard " + text + ": shards count from 0, so the last of " + n +
                             " is " + last + "/" + n + " (Slurm: --array=0-" + last +
                             " and --shard $SLURM_ARRAY_TASK_ID/" + n + ")");
        }
    }
    throw UsageError("--shard takes K/N, whole numbers with 0 <= K < N (0/4 to 3/4 for four "
                     "shards), not \"" + text + "\"");
}

int run_blend_command(const BlendRequest& request, const Session& session) {
    const std::optional<Shard> shard =
        request.shard ? std::optional<Shard>(parse_shard(*request.shard)) : std::nullopt;
    const auto first = frame_pattern(request.first);
    const auto second = frame_pattern(request.second);
    const auto out = frame_pattern(request.out);
    if (first && out) {
        return run_sequence(request, session, *first, second, *out,
                            shard.value_or(Shard{}));
    }
    if (shard) {
        throw UsageError("--shard splits numbered frames (FIRST and OUT as a/%04d.png); " +
                         request.first + " is one image");
    }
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
