// Numbered frame sequences for blend: "a/%04d.png" names a/0001.png, a/0002.png and so on.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "commands.h"

namespace veltrane {

// A file name with a printf-style frame number in its last component: %d, or %0Nd for numbers of
// at least N digits with leading zeros; "%%" stands for one '%'.
struct FramePattern {
    std::string folder;  // with its trailing separator, or empty for the current folder
    std::string prefix;  // the file name before the number, and after it, '%%' already undone
    std::string suffix;
    int digits = 0;      // at least this many digits, zero-padded; 0 for %d

    // The file name of frame `number`.
    std::string name(long number) const;
};

// The pattern in `name`, or nothing when it has no frame number (a '%' that starts no number is
// an ordinary character then). Throws UsageError for a number in a folder name or two numbers.
std::optional<FramePattern> frame_pattern(const std::string& name);

// The frames of `pattern` that exist, by number, with their file names. Only names that the
// pattern writes count: a/%04d.png takes a/0007.png and a/12345.png but not a/7.png.
std::map<long, std::string> frames_present(const FramePattern& pattern);

// One of N shares of a sequence: the frames at positions index, index + count, ... of the frame
// numbers in order, counted from 0 (the numbering of Slurm's --array=0-3 and of a Kubernetes
// indexed Job's JOB_COMPLETION_INDEX).
struct Shard {
    long index = 0;
    long count = 1;
    bool takes(size_t position) const { return long(position % size_t(count)) == index; }
};

// "K/N" as --shard gives it: whole numbers, 0 <= K < N. Throws UsageError for anything else.
Shard parse_shard(const std::string& text);

// veltrane blend: one pair, or every numbered frame the inputs have in common, in parallel, all
// through the one plug-in object of `session`.
int run_blend_command(const BlendRequest& request, const Session& session);

}  // namespace veltrane
