// veltrane modes: the modes a plug-in lists, with the label it draws for each, and for our own
// plug-in what each computes.
#include "modes.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "Session.h"
#include "blend/BlendMode.h"
#include "hostkit/Canvas.h"
#include "hostkit/ImportTable.h"
#include "label/labels.h"
#include "plugin/constants.h"
#include "process_guard.h"

#ifdef _WIN32
#include <windows.h>
#undef near
#else
#include "label/native_gdi.h"
#endif

namespace veltrane {

namespace {

// The family names are shared between entries: every kNotes entry points at one of these five
// strings, and run_modes prints that pointer as the Family column.
constexpr char kComparison[] = "arithmetic";
constexpr char kDodge[] = "dodge/burn";
constexpr char kContrast[] = "soft light";
constexpr char kQuadratic[] = "quadratic";
constexpr char kLight[] = "light/grain";

// run_modes reads entry i next to mode name i and label i, so this order must follow the plug-in's
// mode list, which is_our_plugin compares with kModeItems.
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
// These checks compare only counts; entries that are in the wrong order still compile.
static_assert(std::size(kNotes) == kModeCount, "one note per mode");
static_assert(std::size(kLabels) == kModeCount, "one label per mode");

}  // namespace

// Keeps a single DP row: row[j] holds the distance from the first i characters of s to the first j
// characters of t, and diagonal keeps the previous row's row[j-1]. For example, "dodge" and "dodg"
// give 1, and an empty s gives t.size().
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

// The vector is copied from kNotes once, on the first call, and the same reference is returned on
// every later call.
const std::vector<ModeNote>& mode_notes() {
    static const std::vector<ModeNote> notes(std::begin(kNotes), std::end(kNotes));
    return notes;
}

// "Soft Light", "soft-light" and "SOFT_LIGHT" all fold to "softlight".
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
    // Text with no letters or digits, such as "" or "--", gives no suggestions rather than
    // matching every short name.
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
        // Substring matches count only from three characters up: "soft" is 5 edits from
        // "softlight", but because "softlight" contains it, its distance is capped at the limit of
        // 2 and it qualifies.
        if (wanted.size() >= 3 && name.find(wanted) != std::string::npos) {
            distance = std::min(distance, near);
        }
        if (distance <= near) candidates.push_back({distance, i});
    }
    // The sort is stable, so names at equal distance keep the plug-in's list order.
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const Candidate& x, const Candidate& y) { return x.distance < y.distance; });
    std::vector<std::string> out;
    // At most four names are returned, taken from the front of the sorted candidates.
    for (size_t k = 0; k < candidates.size() && k < 4; ++k) {
        out.push_back(names[candidates[k].index]);
    }
    return out;
}

namespace {

#ifdef _WIN32
// On Windows the label's text is seen by putting a recorder in the plug-in's own import slot of
// TextOutA for as long as the labels are drawn; the recorder passes every call on unchanged.
using TextOutFn = BOOL(WINAPI*)(HDC, int, int, LPCSTR, int);
// The import slot's previous value, saved before it is overwritten; the recorder forwards every
// call to it and the destructor writes it back.
TextOutFn g_text_out = nullptr;
// Points at the caller's local string only while text() is drawing; at other times it is null, so
// calls are just forwarded.
std::string* g_drawn = nullptr;  // the labels are drawn on one thread

// When the plug-in calls TextOutA several times during one draw, each call overwrites the text, so
// the last one drawn is what text() returns.
BOOL WINAPI record_text_out(HDC dc, int x, int y, LPCSTR text, int count) {
    if (g_drawn != nullptr && text != nullptr && count > 0) g_drawn->assign(text, size_t(count));
    return g_text_out(dc, x, y, text, count);
}

// The module's import slot for gdi32's TextOutA, or null when it imports it otherwise.
void** text_out_slot(HMODULE module) {
    // The DLL name is compared without regard to case and the function name exactly.
    for (const NamedImport& import : named_imports(module)) {
        if (_stricmp(import.dll, "gdi32.dll") == 0 && std::strcmp(import.name, "TextOutA") == 0) {
            return import.slot;
        }
    }
    return nullptr;
}

// Patches the slot in its constructor and restores it in its destructor; copying is deleted so
// that the restore is written only once.
class LabelRecorder {
public:
    explicit LabelRecorder(IPlugin* plugin) {
        // The module that holds the plug-in's DrawLabel.
        void* draw_label = (*reinterpret_cast<void***>(plugin))[10];
        HMODULE module = nullptr;
        // Finds the module from an address inside it without taking a reference, so there is
        // nothing to release. If this fails, slot_ stays null, nothing is patched, and every label
        // comes back empty.
        if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                    GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                static_cast<LPCSTR>(draw_label), &module)) {
            return;
        }
        slot_ = text_out_slot(module);
        if (slot_ == nullptr) return;
        // The old entry must be read before the slot is written, or the recorder would end up
        // forwarding to itself.
        g_text_out = reinterpret_cast<TextOutFn>(*slot_);
        write_import_slot(slot_, reinterpret_cast<void*>(&record_text_out));
    }
    ~LabelRecorder() {
        if (slot_ != nullptr) write_import_slot(slot_, reinterpret_cast<void*>(g_text_out));
    }
    LabelRecorder(const LabelRecorder&) = delete;
    LabelRecorder& operator=(const LabelRecorder&) = delete;

    // The text `draw` made the plug-in draw; empty when it drew none.
    template <typename Draw>
    std::string text(Canvas&, Draw draw) {
        std::string drawn;
        g_drawn = &drawn;
        draw();
        g_drawn = nullptr;
        return drawn;
    }

private:
    void** slot_ = nullptr;
};
#else
// The native canvas records every call made on it.
class LabelRecorder {
public:
    // The native canvas records calls on its own, so the plug-in pointer is not needed.
    explicit LabelRecorder(IPlugin*) {}
    template <typename Draw>
    std::string text(Canvas& canvas, Draw draw) {
        // Recording starts before draw(), and the loop then reads recorded calls by index until
        // GetCanvasCall reports none left.
        StartCanvasRecording(canvas.dc());
        draw();
        std::string drawn;
        CanvasCall call = {};
        for (int i = 0; GetCanvasCall(canvas.dc(), i, &call); ++i) {
            // The last TextOutA call with a positive count wins; its text is cut at 63 characters,
            // or earlier at a NUL.
            if (call.kind == kCallTextOutA && call.value > 0) {
                drawn.assign(call.text, strnlen(call.text, std::min<size_t>(call.value, 63)));
            }
        }
        return drawn;
    }
};
#endif

// The label the plug-in draws for each of its modes, drawn as the contact sheet draws it.
std::vector<std::string> drawn_labels(const Session& session) {
    // One recorder serves the whole loop, so the import slot is patched once and restored when the
    // function returns.
    LabelRecorder recorder(session.plugin());
    Canvas canvas(320, 64);
    std::vector<std::string> labels;
    for (size_t i = 0; i < session.mode_names().size(); ++i) {
        // Mode i is passed as a double; each label is drawn with its own block.
        const ParameterBlock block = session.block(double(i), 100);
        labels.push_back(recorder.text(canvas, [&] {
            PluginCall call("DrawLabel");
            session->DrawLabel(canvas.dc(), 0, 0, 0, 0, 1.0f, 0, &block);
            canvas.finish();
        }));
    }
    return labels;
}

// Our own plug-in: our identifier, and the very mode names and labels we build. Only then do the
// formulas we know describe what it computes.
bool is_our_plugin(const Session& session, const std::vector<std::string>& labels) {
    const char* id = session.library().get_plugin_id();
    if (id == nullptr || std::strcmp(id, kPluginID) != 0) return false;
    // Both the mode list and the label count must match what we build before any single label is
    // compared.
    if (split_items(kModeItems) != session.mode_names() || labels.size() != kModeCount) {
        return false;
    }
    for (size_t i = 0; i < kModeCount; ++i) {
        // Each drawn label must equal the stored label byte for byte, over the stored length.
        if (labels[i] != std::string(kLabels[i].text, size_t(kLabels[i].length))) return false;
    }
    return true;
}

}  // namespace

int run_modes(const std::string& plugin) {
    Session session(plugin);
    const std::vector<std::string>& names = session.mode_names();
    const std::vector<std::string> labels = drawn_labels(session);
    const char* id = session.library().get_plugin_id();
    // A null identifier prints as empty, rather than handing null to printf.
    const std::string identifier = id != nullptr ? id : "";
    // For any other plug-in only names and labels are printed, because kNotes describes only our
    // own formulas.
    if (!is_our_plugin(session, labels)) {
        std::printf("Plug-in %s (%s)\n"
                    "The modes it lists and the label it draws for each. What a mode computes is\n"
                    "known only for Veltrane's own plug-in.\n\n",
                    session.library().path().c_str(), identifier.c_str());
        std::printf("%5s  %-18s  %s\n", "Index", "Name (--mode)", "Label");
        for (size_t i = 0; i < names.size(); ++i) {
            std::printf("%5zu  %-18s  %s\n", i, names[i].c_str(),
                        labels[i].empty() ? "(none drawn)" : labels[i].c_str());
        }
        return 0;
    }
    std::printf(
        "Veltrane's own plug-in (%s).\n"
        "a is a channel of FIRST, b the same channel of SECOND, both 0 to 1. The result r\n"
        "is mixed back with FIRST by the opacity: a * (1 - opacity) + r * opacity.\n\n",
        identifier.c_str());
    // Within 80 columns: the formula on lines of its own under the name, wrapped at spaces.
    constexpr size_t kIndent = 7, kWidth = 80;
    std::printf("%5s  %-18s  %-12s  %s\n", "Index", "Name (--mode)", "Label", "Family");
    // Second heading line: the formula is printed beneath each mode, indented by kIndent.
    std::printf("%*s%s\n", int(kIndent), "", "Result r");
    for (size_t i = 0; i < names.size(); ++i) {
        std::printf("%5zu  %-18s  %-12s  %s\n", i, names[i].c_str(), labels[i].c_str(),
                    kNotes[i].family);
        std::string formula = kNotes[i].formula;
        // Each pass prints at most 73 characters (kWidth minus kIndent). A longer formula is
        // broken at the last space at or before column 73, or hard-cut at 73 when there is no
        // usable space, and the spaces after the cut are skipped before the next pass.
        while (!formula.empty()) {
            size_t cut = formula.size();
            if (cut > kWidth - kIndent) {
                cut = formula.rfind(' ', kWidth - kIndent);
                if (cut == std::string::npos || cut == 0) cut = kWidth - kIndent;
            }
            std::printf("%*s%s\n", int(kIndent), "", formula.substr(0, cut).c_str());
            const size_t next = formula.find_first_not_of(' ', cut);
            formula.erase(0, next == std::string::npos ? formula.size() : next);
        }
    }
    return 0;
}

}  // namespace veltrane
