#include "validate.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <regex>
#include <vector>

#include "hostkit/Canvas.h"
#include "hostkit/ChildProcess.h"
#include "hostkit/GuardedBuffer.h"
#include "hostkit/PeExports.h"
#include "hostkit/PluginLibrary.h"
#include "plugin/constants.h"
#include "tests/cases/digests.h"
#include "tests/cases/worked_values.h"

#ifdef _WIN32
#include <windows.h>

#include "hostkit/call_probe.h"
#endif

namespace veltrane {

namespace {

// Child exit statuses of one check.
constexpr int kPassed = 0;
constexpr int kFailed = 1;
constexpr int kSkipped = 3;
constexpr int kNotAPlugin = 4;  // the library does not load or lacks the exports

constexpr int kMaxDetails = 28;
// What a check may print; its findings are a few lines, a plug-in prints nothing.
constexpr size_t kOutputLimit = 1 << 20;
// Characters of one line of a check's output shown in the report.
constexpr size_t kLineLimit = 200;

// The texts the contract fixes.
constexpr char kName[] = "Veltrane";
constexpr char kDescriptionText[] = "This is a sample";
const char* const kExportNames[5] = {"Create_Plugin", "GetCategory", "GetPluginID", "GetPluginName",
                                     "Release_Plugin"};

std::vector<std::string> contract_mode_names() {
    std::vector<std::string> items;
    const std::string list = kModeItems;
    size_t start = 0;
    for (size_t bar; (bar = list.find('|', start)) != std::string::npos; start = bar + 1) {
        items.push_back(list.substr(start, bar - start));
    }
    items.push_back(list.substr(start));
    return items;
}

std::string mode_label(int mode) {
    static const std::vector<std::string> names = contract_mode_names();
    return "mode " + std::to_string(mode) + " \"" + names[mode] + "\"";
}

std::string format(const char* pattern, ...) {
    char text[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

// What one check found; details are printed as they come, so a crash keeps the ones before it.
class Findings {
public:
    void fail(const std::string& detail) {
        if (++failures_ <= kMaxDetails) {
            std::printf("%s\n", detail.c_str());
        } else if (failures_ == kMaxDetails + 1) {
            std::printf("(further findings left out)\n");
        }
        std::fflush(stdout);
    }
    void expect(bool ok, const std::string& detail) {
        if (!ok) fail(detail);
    }
    int status() const { return failures_ == 0 ? kPassed : kFailed; }

private:
    int failures_ = 0;
};

struct Subject {
    std::string path;
    std::unique_ptr<PluginLibrary> library;
};

ParameterBlock block(double mode, double opacity) {
    ParameterBlock b;
    std::memset(&b, 0xFF, sizeof b);
    b.record[0].value = mode;
    b.record[1].value = opacity;
    return b;
}

// A plug-in object for the length of a check.
class Object {
public:
    explicit Object(PluginLibrary& lib) : lib_(lib), plugin_(lib.create_plugin()) {
        if (plugin_ == nullptr) throw std::runtime_error("Create_Plugin returned null");
    }
    ~Object() { lib_.release_plugin(plugin_); }
    IPlugin* operator->() const { return plugin_; }
    IPlugin* get() const { return plugin_; }

private:
    PluginLibrary& lib_;
    IPlugin* plugin_;
};

std::vector<uint8_t> process(IPlugin* plugin, double mode, double opacity,
                             const std::vector<uint8_t>& first, const std::vector<uint8_t>& second,
                             int32_t width, int32_t height, uint8_t fill = 0xEE) {
    std::vector<uint8_t> dst(first.size(), fill);
    const ParameterBlock b = block(mode, opacity);
    plugin->Process(dst.data(), first.data(), second.data(), width, height, &b);
    return dst;
}

// Varied test pixels: every byte differs from its neighbours and from the other image's.
std::vector<uint8_t> pattern(size_t pixels, unsigned seed) {
    std::vector<uint8_t> bytes(pixels * 4);
    uint32_t x = 0x9E3779B9u * (seed + 1);
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

// ---- the checks -------------------------------------------------------------------------------

int check_load(Subject& s) {
    std::printf(
        "loaded; Create_Plugin, GetCategory, GetPluginID, GetPluginName and Release_Plugin "
        "resolve by name\n");
    Object object(*s.library);
    return kPassed;
}

int check_export_ordinals(Subject& s) {
    if (!looks_like_pe(s.path)) {
        std::printf("not a PE file: export ordinals exist in Windows DLLs only\n");
        return kSkipped;
    }
    Findings f;
    PeExports table;
    std::string error;
    if (!read_pe_exports(s.path, table, error)) {
        f.fail(error);
        return f.status();
    }
    for (int ordinal = 1; ordinal <= 5; ++ordinal) {
        const PeExport* found = nullptr;
        for (const auto& e : table.exports) {
            if (e.ordinal == static_cast<uint32_t>(ordinal)) found = &e;
        }
        if (found == nullptr) {
            f.fail(format("ordinal %d: missing, expected %s", ordinal, kExportNames[ordinal - 1]));
        } else if (found->name != kExportNames[ordinal - 1]) {
            f.fail(format("ordinal %d: %s, expected %s", ordinal,
                          found->name.empty() ? "(no name)" : found->name.c_str(),
                          kExportNames[ordinal - 1]));
        }
    }
    for (const auto& e : table.exports) {
        if (e.ordinal < 1 || e.ordinal > 5) {
            f.fail(format("ordinal %u: %s is exported besides the five", e.ordinal,
                          e.name.empty() ? "(no name)" : e.name.c_str()));
        }
    }
#ifdef _WIN32
    for (int ordinal = 1; ordinal <= 5; ++ordinal) {
        f.expect(s.library->ordinal(ordinal) == s.library->symbol(kExportNames[ordinal - 1]),
                 format("GetProcAddress by ordinal %d does not give %s", ordinal,
                        kExportNames[ordinal - 1]));
    }
#endif
    return f.status();
}

int check_constants(Subject& s) {
    Findings f;
    PluginLibrary& lib = *s.library;
    const char* name = lib.get_plugin_name();
    f.expect(std::strcmp(name, kName) == 0,
             format("GetPluginName: \"%s\", expected \"%s\"", name, kName));
    f.expect(lib.get_plugin_name() == name, "GetPluginName: a different address on each call");
    f.expect(lib.get_category() == 1, format("GetCategory: %d, expected 1", lib.get_category()));
    const char* id = lib.get_plugin_id();
    f.expect(std::regex_match(id, std::regex("[a-z]+\\.[a-z]+\\.[a-z]+")),
             format("GetPluginID: \"%s\" is not three lowercase components separated by dots", id));
    f.expect(lib.get_plugin_id() == id, "GetPluginID: a different address on each call");

    Object p(lib);
    f.expect(p->GetName() == name, "GetName (slot 0): not the very text GetPluginName returns");
    f.expect(std::strcmp(p->GetDescription(), kDescriptionText) == 0,
             format("GetDescription (slot 1): \"%s\", expected \"%s\"", p->GetDescription(),
                    kDescriptionText));
    f.expect(p->GetDescription() == p->GetDescription(),
             "GetDescription (slot 1): a different address on each call");
    struct Integer {
        const char* what;
        int64_t got;
        int64_t want;
    };
    const Integer integers[] = {
        {"GetInputCount (slot 2)", p->GetInputCount(), 2},
        {"GetKindCode (slot 3)", p->GetKindCode(), 1},
        {"GetColorA (slot 4)", p->GetColorA(), 0x00483D38},
        {"GetColorB (slot 5)", p->GetColorB(), 0x00828282},
        {"GetIntegerA (slot 6)", p->GetIntegerA(), 70},
        {"GetIntegerB (slot 7)", p->GetIntegerB(), 3},
        {"GetIntegerC (slot 9)", p->GetIntegerC(), 1},
        {"HookA (slot 11)", p->HookA(0, 0), 0},
        {"HookD (slot 15)", p->HookD(0, 0, 0, 0, 0), 0},
        {"HookE (slot 16)", p->HookE(0, 0, 0, 0, 0), 0},
        {"HookF (slot 17)", p->HookF(0, 0, 0, 0, 0), 1},
        {"HookG (slot 18)", p->HookG(0, 0, 0), 1},
    };
    for (const auto& i : integers) {
        f.expect(i.got == i.want,
                 format("%s: 0x%llX, expected 0x%llX", i.what, static_cast<long long>(i.got),
                        static_cast<long long>(i.want)));
    }
    return f.status();
}

int check_objects(Subject& s) {
    Findings f;
    PluginLibrary& lib = *s.library;
    IPlugin* one = lib.create_plugin();
    IPlugin* two = lib.create_plugin();
    if (one == nullptr || two == nullptr) {
        f.fail("Create_Plugin returned null");
        return f.status();
    }
    f.expect(one != two, "two calls of Create_Plugin returned the same object");
    f.expect(one->GetName() == two->GetName(), "two objects answer GetName differently");
    lib.release_plugin(one);
    f.expect(two->GetIntegerA() == 70, "an object stopped answering after another was released");
    ParameterBlock b{};
    f.expect(two->GetParameters(&b) == 2, "an object stopped answering after another was released");
    lib.release_plugin(two);
    lib.release_plugin(nullptr);
    return f.status();
}

#ifdef _WIN32
uint32_t word_of(float v) {
    uint32_t w;
    std::memcpy(&w, &v, sizeof w);
    return w;
}
uint32_t word_of(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

#endif

int check_stack_words(Subject& s) {
#ifndef _WIN32
    (void)s;
    std::printf("the stack-word contract belongs to the 32-bit Windows build\n");
    return kSkipped;
#else
    Findings f;
    PluginLibrary& lib = *s.library;
    const int misalignments[] = {0, 4, 8, 12};
    struct Call {
        std::string what;
        const void* fn;
        void* self;
        std::vector<uint32_t> words;
        int removed;
    };
    Object p(lib);
    void** table = *reinterpret_cast<void***>(p.get());
    Canvas canvas(200, 100);
    ParameterBlock params = block(4, 100), written;
    std::vector<uint8_t> first(16 * 4, 128), second(16 * 4, 64), dst(16 * 4, 0xEE);
    const uint32_t junk = 0xA5A5A5A5;
    const uint32_t null_object = 0;

    std::vector<Call> calls = {
        {"export GetCategory", lib.symbol("GetCategory"), nullptr, {}, 0},
        {"export GetPluginID", lib.symbol("GetPluginID"), nullptr, {}, 0},
        {"export GetPluginName", lib.symbol("GetPluginName"), nullptr, {}, 0},
        {"export Release_Plugin (null)", lib.symbol("Release_Plugin"), nullptr, {null_object}, 0},
    };
    const char* slot_names[kSlotCount] = {
        "GetName",   "GetDescription", "GetInputCount", "GetKindCode",   "GetColorA",
        "GetColorB", "GetIntegerA",    "GetIntegerB",   "GetParameters", "GetIntegerC",
        "DrawLabel", "HookA",          "HookB",         "HookC",         "Process",
        "HookD",     "HookE",          "HookF",         "HookG"};
    const int slot_words[kSlotCount] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 8, 2, 14, 5, 6, 5, 5, 5, 3};
    for (int slot = 0; slot < kSlotCount; ++slot) {
        std::vector<uint32_t> words(slot_words[slot], junk);
        if (slot == 8) words = {word_of(&written)};
        if (slot == 10) {
            words = {word_of(canvas.dc()), 10, 20, junk, junk, word_of(1.0f), junk, word_of(&params)};
        }
        if (slot == 14) {
            words = {word_of(dst.data()), word_of(first.data()), word_of(second.data()), 4, 4,
                     word_of(&params)};
        }
        calls.push_back({format("slot %d %s", slot, slot_names[slot]), table[slot], p.get(), words,
                         slot_words[slot]});
    }
    for (const Call& call : calls) {
        if (call.fn == nullptr) {
            f.fail(call.what + ": not found");
            continue;
        }
        for (int misalign : misalignments) {
            const ProbeResult r = probe_call(call.fn, call.self, call.words.data(),
                                             static_cast<int>(call.words.size()), misalign);
            if (r.words_removed != call.removed) {
                f.fail(format("%s: removes %d stack words, the contract says %d", call.what.c_str(),
                              r.words_removed, call.removed));
                break;
            }
            if (!r.registers_kept) {
                f.fail(format("%s: EBX, ESI, EDI or EBP changed (ESP %% 16 = %d at the call)",
                              call.what.c_str(), misalign));
                break;
            }
        }
    }
    // Create_Plugin, through the probe as well: no words, and an object that Release_Plugin takes.
    const ProbeResult created = probe_call(lib.symbol("Create_Plugin"), nullptr, nullptr, 0, 4);
    f.expect(created.words_removed == 0 && created.registers_kept && created.eax != 0,
             "export Create_Plugin: removes words, changes registers or returns null");
    if (created.eax != 0) {
        const uint32_t object = created.eax;
        const ProbeResult released =
            probe_call(lib.symbol("Release_Plugin"), nullptr, &object, 1, 12);
        f.expect(released.words_removed == 0 && released.registers_kept,
                 "export Release_Plugin: removes its argument or changes registers");
    }
    f.expect(dst[0] == 32 && dst[3] == 0xEE,
             "slot 14 Process, called through the probe: wrong bytes for Multiply of 128 over 64");
    return f.status();
#endif
}

int check_parameter_block(Subject& s) {
    Findings f;
    Object p(*s.library);
    constexpr size_t kBytes = 700;
    unsigned char ones[kBytes], zeros[kBytes];
    std::memset(ones, 0xFF, kBytes);
    std::memset(zeros, 0x00, kBytes);
    const int32_t result = p->GetParameters(reinterpret_cast<ParameterBlock*>(ones));
    p->GetParameters(reinterpret_cast<ParameterBlock*>(zeros));
    f.expect(result == 2, format("GetParameters returned %d, expected 2", result));

    auto untouched = [](size_t i) {
        return i == 254 || i == 255 || (i >= 292 && i <= 295) || (i >= 304 && i <= 551) || i >= 588;
    };
    // Runs of bytes that break the rule, reported as ranges.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < kBytes;) {
            auto wrong = [&](size_t k) {
                if (untouched(k) != (pass == 0)) return false;
                return pass == 0 ? (ones[k] != 0xFF || zeros[k] != 0x00) : ones[k] != zeros[k];
            };
            if (!wrong(i)) {
                ++i;
                continue;
            }
            size_t end = i;
            while (end + 1 < kBytes && wrong(end + 1)) ++end;
            f.fail(format(pass == 0
                              ? "bytes %zu to %zu: written, but must keep the host's values"
                              : "bytes %zu to %zu: not written (they keep the 0xFF/0x00 fill)",
                          i, end));
            i = end + 1;
        }
    }

    const auto* b = reinterpret_cast<const ParameterBlock*>(ones);
    const PluginParameter& mode = b->record[0];
    const PluginParameter& opacity = b->record[1];
    f.expect(std::memcmp(mode.name, kModeItems, sizeof kModeItems) == 0,
             "record 0 name: not the list of the 28 mode items with its terminator");
    f.expect(mode.value == 0.0 && mode.minimum == 0.0 && mode.maximum == 27.0 && mode.aux == 0.0,
             format("record 0: value %g, minimum %g, maximum %g, aux %g; expected 0, 0, 27, 0",
                    mode.value, mode.minimum, mode.maximum, mode.aux));
    f.expect(mode.kind == 3, format("record 0 kind: %d, expected 3", mode.kind));
    f.expect(std::memcmp(opacity.name, "Opacity", 8) == 0, "record 1 name: not \"Opacity\"");
    f.expect(opacity.value == 100.0 && opacity.minimum == 0.0 && opacity.maximum == 100.0 &&
                 opacity.aux == 0.0,
             format("record 1: value %g, minimum %g, maximum %g, aux %g; expected 100, 0, 100, 0",
                    opacity.value, opacity.minimum, opacity.maximum, opacity.aux));
    f.expect(opacity.kind == 0, format("record 1 kind: %d, expected 0", opacity.kind));
    return f.status();
}

int check_worked_values(Subject& s) {
    Findings f;
    Object p(*s.library);
    for (const cases::WorkedValue& c : cases::kWorkedValues) {
        const std::vector<uint8_t> first = {uint8_t(c.a), uint8_t(c.a), uint8_t(c.a), 0x11};
        const std::vector<uint8_t> second = {uint8_t(c.b), uint8_t(c.b), uint8_t(c.b), 0x22};
        const auto dst = process(p.get(), c.mode, c.opacity, first, second, 1, 1);
        std::string wrong;
        for (int k = 0; k < 3; ++k) {
            const bool applies = c.channels == cases::Channels::All ||
                                 (c.channels == cases::Channels::Low && k < 2) ||
                                 (c.channels == cases::Channels::Byte2 && k == 2);
            if (applies && dst[k] != c.stored) wrong += format(" byte %d: %d;", k, dst[k]);
        }
        if (!wrong.empty()) {
            wrong.pop_back();
            f.fail(format("%s, A %d, B %d, opacity %g: expected %d, stored%s",
                          mode_label(c.mode).c_str(), c.a, c.b, c.opacity, c.stored,
                          wrong.c_str()));
        }
    }
    return f.status();
}

int check_every_byte_pair(Subject& s) {
    Findings f;
    Object p(*s.library);
    std::vector<uint8_t> first(256 * 256 * 4), second(256 * 256 * 4);
    for (size_t i = 0; i < 256 * 256; ++i) {
        for (int k = 0; k < 4; ++k) {
            first[i * 4 + k] = uint8_t(i >> 8);
            second[i * 4 + k] = uint8_t(i);
        }
    }
    for (int mode = 0; mode < 28; ++mode) {
        uint64_t digest = 0xCBF29CE484222325ull;
        for (double opacity : cases::kOpacities) {
            const auto dst = process(p.get(), mode, opacity, first, second, 256, 256);
            digest = cases::fnv1a(digest, dst.data(), dst.size());
        }
        f.expect(digest == cases::kDigests[mode],
                 mode_label(mode) + ": stores other bytes than the contract's for some byte pairs");
    }
    return f.status();
}

int check_byte_3(Subject& s) {
    Findings f;
    Object p(*s.library);
    constexpr int kPixels = 64;
    auto first = pattern(kPixels, 1), second = pattern(kPixels, 2);
    for (int mode = 0; mode < 28; ++mode) {
        const auto dst = process(p.get(), mode, 60, first, second, 8, 8, 0xEE);
        auto first_b = first, second_b = second;
        for (int i = 0; i < kPixels; ++i) {
            first_b[i * 4 + 3] ^= 0xFF;
            second_b[i * 4 + 3] ^= 0x5A;
        }
        const auto dst_b = process(p.get(), mode, 60, first_b, second_b, 8, 8, 0xEE);
        bool kept = true, independent = true;
        for (int i = 0; i < kPixels; ++i) {
            kept = kept && dst[i * 4 + 3] == 0xEE && dst_b[i * 4 + 3] == 0xEE;
            for (int k = 0; k < 3; ++k)
                independent = independent && dst[i * 4 + k] == dst_b[i * 4 + k];
        }
        f.expect(kept, mode_label(mode) + ": byte 3 of the destination was written");
        f.expect(independent, mode_label(mode) + ": byte 3 of a source changed the stored bytes");
    }
    return f.status();
}

int check_aliasing(Subject& s) {
    Findings f;
    Object p(*s.library);
    const auto first = pattern(256, 3), second = pattern(256, 4);
    for (int mode = 0; mode < 28; ++mode) {
        const ParameterBlock b = block(mode, 70);
        const auto separate = process(p.get(), mode, 70, first, second, 16, 16, 0xEE);
        auto over_first = first, over_second = second;
        auto keep = [](std::vector<uint8_t> v, const std::vector<uint8_t>& base) {
            for (size_t i = 3; i < v.size(); i += 4) v[i] = base[i];
            return v;
        };
        p->Process(over_first.data(), over_first.data(), second.data(), 16, 16, &b);
        p->Process(over_second.data(), first.data(), over_second.data(), 16, 16, &b);
        f.expect(over_first == keep(separate, first),
                 mode_label(mode) + ": with the destination the first source, the bytes differ");
        f.expect(over_second == keep(separate, second),
                 mode_label(mode) + ": with the destination the second source, the bytes differ");
    }
    return f.status();
}

int check_empty_sizes(Subject& s) {
    Findings f;
    Object p(*s.library);
    const auto first = pattern(16, 5), second = pattern(16, 6);
    const int32_t sizes[][2] = {{0, 4}, {4, 0}, {4, -3}, {-2, 4}, {-2, -3}, {0, 0}, {INT32_MIN, 1}};
    for (const auto& size : sizes) {
        const auto dst = process(p.get(), 4, 100, first, second, size[0], size[1], 0xEE);
        f.expect(dst == std::vector<uint8_t>(dst.size(), 0xEE),
                 format("width %d, height %d: the destination was written", size[0], size[1]));
    }
    return f.status();
}

// The destination and both sources between inaccessible pages, the sources read-only: at every
// width from 1 to 19 pixels over 3 rows, so that any wide path and its tail are exercised, and at
// larger sizes up to 512 x 512 (1 MiB an image), with each end of the buffers against its guard.
// The sources are compared with their copies after every call as well.
int check_bounds(Subject& s) {
    Findings f;
    Object p(*s.library);
    GuardedBuffer::report_faults();
    std::vector<std::pair<int32_t, int32_t>> sizes;
    for (int32_t width = 1; width <= 19; ++width) sizes.emplace_back(width, 3);
    for (auto size : {std::pair{58, 1}, {64, 64}, {1021, 7}, {512, 512}}) sizes.push_back(size);
    for (const auto& [width, height] : sizes) {
        const size_t bytes = size_t(width) * size_t(height) * 4;
        const auto first_bytes = pattern(bytes / 4, 13), second_bytes = pattern(bytes / 4, 14);
        for (auto flush : {GuardedBuffer::Flush::End, GuardedBuffer::Flush::Start}) {
            GuardedBuffer dst("destination", bytes, flush, 0xC3);
            GuardedBuffer first("first source", bytes, flush), second("second source", bytes, flush);
            std::memcpy(first.data(), first_bytes.data(), bytes);
            std::memcpy(second.data(), second_bytes.data(), bytes);
            first.set_read_only(true);
            second.set_read_only(true);
            for (int mode = 0; mode < 28; ++mode) {
                GuardedBuffer::set_context(format("%s, %d x %d pixels", mode_label(mode).c_str(),
                                                  width, height));
                const ParameterBlock b = block(mode, 75);
                p->Process(dst.data(), first.data(), second.data(), width, height, &b);
                const bool first_kept = std::memcmp(first.data(), first_bytes.data(), bytes) == 0;
                const bool second_kept = std::memcmp(second.data(), second_bytes.data(), bytes) == 0;
                if (!first_kept || !second_kept) {
                    f.fail(format("%s, %d x %d pixels: Process changed the %s", mode_label(mode).c_str(),
                                  width, height, first_kept ? "second source" : "first source"));
                    return f.status();
                }
            }
        }
    }
    return f.status();
}

int check_mode_values(Subject& s) {
    Findings f;
    Object p(*s.library);
    const auto first = pattern(64, 7), second = pattern(64, 8);
    const double values[][2] = {{27.9, 27}, {0.99, 0}, {-0.5, 0}, {-0.99, 0}, {13.7, 13}, {4.5, 4}};
    for (const auto& v : values) {
        f.expect(
            process(p.get(), v[0], 50, first, second, 8, 8) ==
                process(p.get(), v[1], 50, first, second, 8, 8),
            format("mode value %g: does not select mode %g (truncation toward zero)", v[0], v[1]));
    }
    // Pixel independence and order: each pixel of a 3 x 2 image depends on its own sources only.
    const auto small_a = pattern(6, 9), small_b = pattern(6, 10);
    const auto whole = process(p.get(), 12, 80, small_a, small_b, 3, 2);
    for (int i = 0; i < 6; ++i) {
        const std::vector<uint8_t> a(small_a.begin() + i * 4, small_a.begin() + i * 4 + 4);
        const std::vector<uint8_t> b(small_b.begin() + i * 4, small_b.begin() + i * 4 + 4);
        const auto one = process(p.get(), 12, 80, a, b, 1, 1);
        f.expect(
            std::equal(one.begin(), one.end(), whole.begin() + i * 4),
            format("3 x 2 image, row %d, column %d: differs from the same pixel alone", i / 3, i % 3));
    }
    return f.status();
}

int check_out_of_range_modes(Subject& s) {
    Findings f;
    Object p(*s.library);
    const auto first = pattern(64, 11), second = pattern(64, 12);
    const double values[] = {28, 28.5, -1, -1000, 1e10, -1e10, NAN, INFINITY, -INFINITY};
    for (double value : values) {
        const auto a = process(p.get(), value, 70, first, second, 8, 8, 0xEE);
        const auto b = process(p.get(), value, 70, first, second, 8, 8, 0x11);
        const auto c = process(p.get(), value, 70, first, second, 8, 8, 0xEE);
        bool defined = a == c, kept = true;
        for (size_t i = 0; i < a.size(); ++i) {
            if (i % 4 == 3) {
                kept = kept && a[i] == 0xEE && b[i] == 0x11;
            } else {
                defined = defined && (a[i] == b[i] || (a[i] == 0xEE && b[i] == 0x11));
            }
        }
        f.expect(defined,
                 format("mode value %g: stored bytes that depend on more than the sources", value));
        f.expect(kept, format("mode value %g: byte 3 of the destination was written", value));
    }
    return f.status();
}

int check_label(Subject& s) {
    Findings f;
    Object p(*s.library);
    constexpr int kWidth = 200, kHeight = 100;
    struct Case {
        double mode;
        int32_t x, y;
        float scale;
        int left, top;  // where the label's cells start; -1: nothing is drawn
        uint32_t background;
    };
    const Case cases[] = {
        {0.0, 10, 20, 1.0f, 30, 45, 0x00000000}, {26.0, 10, 10, 0.5f, 6, 17, 0x00B4B4B4},
        {13.7, 0, 0, 2.0f, 14, 50, 0x0000FFFF},  {-0.5, 0, 0, 1.0f, 20, 25, 0x00000000},
        {28.0, 10, 20, 1.0f, -1, -1, 0},         {-1.0, 10, 20, 1.0f, -1, -1, 0},
        {NAN, 10, 20, 1.0f, -1, -1, 0},
    };
    for (const Case& c : cases) {
        Canvas canvas(kWidth, kHeight);
        std::memset(canvas.bits(), 0x7F, size_t{kWidth} * kHeight * 4);
        canvas.finish();
        const ParameterBlock b = block(c.mode, 100);
        const int32_t result = p->DrawLabel(canvas.dc(), c.x, c.y, 0, 0, c.scale, 0, &b);
        canvas.finish();
        int left = kWidth, top = kHeight, background = 0;
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const uint8_t* px = canvas.bits() + (size_t{uint32_t(y)} * kWidth + x) * 4;
                if (px[0] == 0x7F && px[1] == 0x7F && px[2] == 0x7F) continue;
                left = std::min(left, x);
                top = std::min(top, y);
                const uint32_t color = px[2] | px[1] << 8 | px[0] << 16;
                background += color == c.background;
            }
        }
        const std::string where = format("mode value %g at (%d, %d), scale %g", c.mode, c.x, c.y,
                                         static_cast<double>(c.scale));
        if (c.left < 0) {
            f.expect(left == kWidth, where + ": drew something; a mode outside 0-27 draws nothing");
            f.expect(result == 2, format("%s: returned %d, expected SetBkMode's result 2 (OPAQUE)",
                                         where.c_str(), result));
            continue;
        }
        f.expect(result != 0, where + ": returned 0, TextOutA's failure");
        if (left == kWidth) {
            f.fail(where + ": drew nothing");
            continue;
        }
        f.expect(left == c.left && top == c.top,
                 format("%s: the label starts at (%d, %d), expected (%d, %d)", where.c_str(), left,
                        top, c.left, c.top));
        f.expect(background > 0, format("%s: no cell of the background colour 0x%08X",
                                        where.c_str(), c.background));
    }
    return f.status();
}

struct Check {
    const char* name;
    const char* what;
    int (*run)(Subject&);
};

const Check kChecks[] = {
    {"load", "the library loads and exports the five functions by name", check_load},
    {"export-ordinals", "ordinals 1 to 5 in a DLL's export table, and nothing else exported",
     check_export_ordinals},
    {"constants", "the texts and numbers of the exports and of the constant slots",
     check_constants},
    {"objects", "objects are independent; Release_Plugin frees one and accepts null",
     check_objects},
    {"stack-words", "every slot removes its stack words and keeps EBX, ESI, EDI, EBP",
     check_stack_words},
    {"parameter-block", "GetParameters writes exactly its bytes and values", check_parameter_block},
    {"worked-values", "worked pixel values of every mode", check_worked_values},
    {"every-byte-pair", "all 65,536 byte pairs of every mode at seven opacities",
     check_every_byte_pair},
    {"byte-3", "byte 3 is neither read nor written", check_byte_3},
    {"aliasing", "a destination that is one of the sources", check_aliasing},
    {"bounds", "Process stays inside the destination and leaves both sources alone, at sizes up "
               "to 512 x 512",
     check_bounds},
    {"empty-sizes", "zero and negative sizes store nothing", check_empty_sizes},
    {"mode-values", "mode values truncate toward zero; pixels are independent", check_mode_values},
    {"out-of-range-modes", "modes outside 0 to 27 store defined bytes or none",
     check_out_of_range_modes},
    {"label", "DrawLabel paints the mode's label at its point, and nothing for other modes",
     check_label},
};

#ifdef _WIN32
// A plug-in that raises an exception ends the check at once, with the exception code as its exit
// status: no debugger, no error box, nothing but the code for the parent to report.
LONG WINAPI end_on_exception(EXCEPTION_POINTERS* info) {
    TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}
#endif

// The line a check's process prints when the check has returned: the run's token and the verdict.
// Nothing else counts as an answer, so a plug-in that ends the process early cannot pass.
std::string answer_line(const std::string& token, int status) {
    const char* verdict = status == kPassed    ? "PASS"
                          : status == kSkipped   ? "SKIP"
                          : status == kNotAPlugin ? "NOT-A-PLUGIN"
                                                 : "FAIL";
    return "[" + token + "] " + verdict;
}

// A token no plug-in can know in advance: a fresh random number for every run of validate.
std::string fresh_token() {
    std::random_device device;
    const uint64_t high = device(), low = device();
    const uint64_t clock =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return format("check-%016llx", static_cast<unsigned long long>((high << 32 | low) ^ clock));
}

// Plain words for an end without an answer.
std::string unanswered(const ChildResult& r, int timeout_seconds) {
    if (r.timed_out) {
        return format("no answer within %d seconds (--timeout); the check was stopped",
                      timeout_seconds);
    }
    if (r.flooded) {
        return format("printed more than %zu bytes; the check was stopped (a plug-in prints "
                      "nothing)",
                      kOutputLimit);
    }
    if (r.exited && r.exit_code == 0) {
        return "the process ended with exit status 0 before the check finished: the plug-in "
               "ended it";
    }
    if (r.exited) {
        return "the process ended with exit status " + std::to_string(r.exit_code) +
               " before the check finished";
    }
    return "the check " + r.how;
}

}  // namespace

int run_check(const std::string& library, const std::string& name, const std::string& token) {
#ifdef _WIN32
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(end_on_exception);
#endif
    const Check* check = nullptr;
    for (const Check& c : kChecks) {
        if (name == c.name) check = &c;
    }
    if (check == nullptr) {
        std::fprintf(stderr, "veltrane: no check named \"%s\"\n", name.c_str());
        return 2;
    }
    int status = kFailed;
    {
        Subject subject;
        subject.path = library.empty() ? default_plugin_path() : library;
        std::string error;
        subject.library = PluginLibrary::open(subject.path, error);
        if (!subject.library) {
            std::printf("%s\n", error.c_str());
            status = kNotAPlugin;
        } else {
            try {
                status = check->run(subject);
            } catch (const std::exception& e) {
                std::printf("%s\n", e.what());
                status = kFailed;
            }
        }
    }
    // The library is unloaded by now: a crash on the way out ends the check without an answer.
    std::printf("%s\n", answer_line(token, status).c_str());
    std::fflush(stdout);
    return 0;
}

int run_validate(const std::string& library, int timeout_seconds) {
    const std::string path = absolute_path(library.empty() ? default_plugin_path() : library);
    // A file that cannot be a plug-in of this build gets one line, not a report.
    const std::string problem = library_file_problem(path);
    if (!problem.empty()) {
        std::fprintf(stderr, "veltrane: %s\n", problem.c_str());
        return 1;
    }
    const std::string self = self_path();
    const std::string token = fresh_token();
    bool header = false;
    int passed = 0, failed = 0, skipped = 0;
    for (const Check& check : kChecks) {
        const ChildResult r =
            run_child({self, "validate", path, "--run-check", check.name, "--token", token},
                      ChildOptions{timeout_seconds, kOutputLimit, {}});
        // Windows' text mode ends lines with CR LF.
        std::string details = r.out;
        details.erase(std::remove(details.begin(), details.end(), '\r'), details.end());
        int status = kFailed;
        if (!r.started) {
            details = r.error + "\n";
        } else {
            // The answer is the last line that carries the token; what follows it is not the check's.
            int answered = -1;
            size_t at = std::string::npos;
            for (int s : {kPassed, kFailed, kSkipped, kNotAPlugin}) {
                const std::string line = answer_line(token, s) + "\n";
                const size_t found = details.rfind(line);
                if (found != std::string::npos && (at == std::string::npos || found > at)) {
                    at = found;
                    answered = s;
                }
            }
            if (at != std::string::npos) details.erase(at);
            const bool clean_end = r.exited && r.exit_code == 0 && !r.flooded;
            // Why the check failed without an answer comes first, then what it printed.
            if (answered >= 0 && clean_end) {
                status = answered;
            } else if (answered >= 0) {
                details = "the check finished, but then its process " +
                          (r.flooded ? unanswered(r, timeout_seconds) : r.how) + "\n" + details;
            } else {
                details = unanswered(r, timeout_seconds) + "\n" + details;
            }
            if (status == kFailed && !clean_end && !r.err.empty()) details += r.err;
        }
        if (status == kNotAPlugin) {
            const std::string why = details.substr(0, details.find('\n'));
            std::fflush(stdout);
            std::fprintf(stderr, "veltrane: %s\n", why.c_str());
            return 1;
        }
        if (!header) {
            std::printf("Validating %s\n", path.c_str());
            header = true;
        }
        if (status == kPassed) details.clear();
        const char* verdict = status == kPassed ? "PASS" : status == kSkipped ? "SKIP" : "FAIL";
        std::printf("%s  %-19s %s\n", verdict, check.name, check.what);
        int shown = 0;
        for (size_t start = 0; start < details.size();) {
            size_t end = details.find('\n', start);
            if (end == std::string::npos) end = details.size();
            std::string line = details.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.size() > kLineLimit) line = line.substr(0, kLineLimit) + " ...";
            start = end + 1;
            if (line.empty()) continue;
            // Of a flood, a glimpse is enough.
            if (++shown > (r.flooded ? 3 : kMaxDetails + 2)) {
                std::printf("      (further output left out)\n");
                break;
            }
            std::printf("      %s\n", line.c_str());
        }
        if (status == kPassed) ++passed;
        if (status == kSkipped) ++skipped;
        if (status == kFailed) {
            ++failed;
            // Nothing else can be checked on a library that does not load.
            if (std::strcmp(check.name, "load") == 0) {
                std::printf("validation stopped: the library does not load as a plug-in\n");
                return 1;
            }
        }
    }
    std::printf("%d checks: %d passed, %d failed, %d skipped\n", passed + failed + skipped, passed,
                failed, skipped);
    return failed == 0 ? 0 : 1;
}

}  // namespace veltrane
