// veltrane modes: the 28 modes with what each computes.
#include "modes.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "Session.h"
#include "blend/BlendMode.h"
#include "label/labels.h"

namespace veltrane {

namespace {

constexpr char kComparison[] = "arithmetic";
constexpr char kDodge[] = "dodge/burn";
constexpr char kContrast[] = "soft light";
constexpr char kQuadratic[] = "quadratic";
constexpr char kLight[] = "light/grain";

constexpr ModeNote kNotes[] = {
    {kComparison, "min(a, b): the darker of the two"},
    {kComparison, "max(a, b): the lighter of the two"},
    {kComparison, "a + b, at most 1"},
    {kComparison, "a - b, at least 0: FIRST minus SECOND"},
    {kComparison, "a * b"},
    {kComparison, "a / (b + 0.00001)"},
    {kDodge, "b / (1 - a)"},
    {kDodge, "b/2 / (1 - a) where a + b < 1, else 1 - (1 - a)/2 / b"},
    {kDodge, "1 - (1 - b) / a"},
    {kDodge, "a/2 / (1 - b) where a + b < 1, else 1 - (1 - b)/2 / a"},
    {kDodge, "1 - (1 - a) * (1 - b)"},
    {kContrast, "1 - 2(1 - a)(1 - b) or 2ab: red by b < 0.5, green and blue by a + b < 1"},
    {kContrast, "Overlay's two terms chosen the other way round"},
    {kContrast, "a <= 0.5: sqrt(b)(2a - 1) + 2b(1 - a); else 2ab + b*b(1 - 2a)"},
    {kContrast, "a <= 0.5: (a + 0.5) b; else 1 - (1.5 - a)(1 - b)"},
    {kContrast, "(1 - 2b) a*a + 2ab"},
    {kContrast, "b to the power 2^(1 - 2a)"},
    {kContrast, "(1 - (1 - a)(1 - b)) a + ab(1 - a): PT Softlight in another order"},
    {kQuadratic, "b*b / (1 - a) + 0.00001"},
    {kQuadratic, "a*a / (1 - b) + 0.00001"},
    {kQuadratic, "1 - sqrt(1 - b) / a + 0.00001"},
    {kQuadratic, "1 - sqrt(1 - a) / b + 0.00001"},
    {kLight, "2a + b - 1"},
    {kLight, "a > 0.5: 1 - (1 - b) / a; else b / (1 - a)"},
    {kLight, "a > 0.5: max(b, 2a - 1); else min(b, 2a)"},
    {kLight, "2a + b - 1, rounded once where a > 0.5"},
    {kLight, "a - b + 0.5"},
    {kLight, "a + b - 0.5"},
};
static_assert(std::size(kNotes) == kModeCount, "one note per mode");
static_assert(std::size(kLabels) == kModeCount, "one label per mode");

}  // namespace

size_t edit_distance(const std::string& s, const std::string& t) {
    std::vector<size_t> row(t.size() + 1);
    for (size_t j = 0; j <= t.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= s.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= t.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (s[i - 1] != t[j - 1])});
            diagonal = above;
        }
    }
    return row[t.size()];
}

const std::vector<ModeNote>& mode_notes() {
    static const std::vector<ModeNote> notes(std::begin(kNotes), std::end(kNotes));
    return notes;
}

std::string folded_mode_name(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c)) out += static_cast<char>(std::tolower(c));
    }
    return out;
}

std::vector<std::string> nearest_mode_names(const std::string& text,
                                            const std::vector<std::string>& names) {
    const std::string wanted = folded_mode_name(text);
    if (wanted.empty()) return {};
    // A typo or two, more in longer names; or a part of a name ("soft", "light").
    const size_t near = std::max<size_t>(2, (wanted.size() + 2) / 3);
    struct Candidate {
        size_t distance;
        size_t index;
    };
    std::vector<Candidate> candidates;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string name = folded_mode_name(names[i]);
        size_t distance = edit_distance(wanted, name);
        if (wanted.size() >= 3 && name.find(wanted) != std::string::npos) {
            distance = std::min(distance, near);
        }
        if (distance <= near) candidates.push_back({distance, i});
    }
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const Candidate& x, const Candidate& y) { return x.distance < y.distance; });
    std::vector<std::string> out;
    for (size_t k = 0; k < candidates.size() && k < 4; ++k) {
        out.push_back(names[candidates[k].index]);
    }
    return out;
}

int run_modes(const std::string& plugin) {
    Session session(plugin);
    const std::vector<std::string>& names = session.mode_names();
    std::printf(
        "a is a channel of FIRST, b the same channel of SECOND, both 0 to 1. The result r\n"
        "is mixed back with FIRST by the opacity: a * (1 - opacity) + r * opacity.\n\n");
    // Within 80 columns: the formula on lines of its own under the name, wrapped at spaces.
    constexpr size_t kIndent = 7, kWidth = 80;
    std::printf("%5s  %-18s  %-12s  %s\n", "Index", "Name (--mode)", "Label", "Family");
    std::printf("%*s%s\n", int(kIndent), "", "Result r");
    for (size_t i = 0; i < names.size(); ++i) {
        const bool known = i < kModeCount;
        const std::string label = known ? std::string(kLabels[i].text, kLabels[i].length) : "";
        std::printf("%5zu  %-18s  %-12s  %s\n", i, names[i].c_str(), label.c_str(),
                    known ? kNotes[i].family : "");
        std::string formula = known ? kNotes[i].formula : "";
        while (!formula.empty()) {
            size_t cut = formula.size();
            if (cut > kWidth - kIndent) {
                cut = formula.rfind(' ', kWidth - kIndent);
                if (cut == std::string::npos || cut == 0) cut = kWidth - kIndent;
            }
            std::printf("%*s%s\n", int(kIndent), "", formula.substr(0, cut).c_str());
            formula.erase(0, formula.find_first_not_of(' ', cut) == std::string::npos
                                 ? formula.size()
                                 : formula.find_first_not_of(' ', cut));
        }
    }
    return 0;
}

}  // namespace veltrane
