// The binary side of the contract: exports and ordinals, the constant answers, objects, the stack
// words and registers of every slot, and the parameter block's bytes.
#include <cstring>
#include <regex>

#include "checks.h"
#include "hostkit/Canvas.h"
#include "hostkit/PeExports.h"
#include "interface.h"
#include "support.h"

#ifdef _WIN32
#include "hostkit/call_probe.h"
#endif

namespace veltrane::contract {

// The verdict is Pass whenever the Object is built and destroyed at scope end without incident; f
// is never consulted.
Verdict check_load(Subject& s, Findings& f) {
    // Opening the library resolved the five exports; an object must come and go.
    Object object(s.library);
    (void)f;
    return Verdict::Pass;
}

Verdict check_export_ordinals(Subject& s, Findings& f) {
    // The file is checked before it is parsed, so a non-PE library gets a skip rather than a
    // failure.
    if (!looks_like_pe(s.path)) {
        return f.skip("not a PE file: export ordinals exist in Windows DLLs only");
    }
    PeExports table;
    std::string error;
    // If the table cannot be read, the check stops at that one failure, since nothing can be
    // compared.
    if (!read_pe_exports(s.path, table, error)) {
        f.fail(error);
        return f.verdict();
    }
    // Ordinal n must carry kExports[n - 1]; a missing ordinal and a wrong name are reported
    // separately.
    for (int ordinal = 1; ordinal <= 5; ++ordinal) {
        const char* want = kExports[ordinal - 1];
        const PeExport* found = nullptr;
        for (const auto& e : table.exports) {
            // No break here, so when several entries share an ordinal, the last one is the one
            // compared.
            if (e.ordinal == static_cast<uint32_t>(ordinal)) found = &e;
        }
        if (found == nullptr) {
            f.fail(format("ordinal %d: missing, expected %s", ordinal, want));
        } else if (found->name != want) {
            f.fail(format("ordinal %d: %s, expected %s", ordinal,
                          found->name.empty() ? "(no name)" : found->name.c_str(), want));
        }
    }
    // A second sweep catches extra exports: each entry whose ordinal lies outside 1..5 gives one
    // failure.
    for (const auto& e : table.exports) {
        if (e.ordinal < 1 || e.ordinal > 5) {
            f.fail(format("ordinal %u: %s is exported besides the five", e.ordinal,
                          e.name.empty() ? "(no name)" : e.name.c_str()));
        }
    }
#ifdef _WIN32
    // The loader agrees with the table: each ordinal gives the function of its name.
    for (int ordinal = 1; ordinal <= 5; ++ordinal) {
        // Compares the two addresses the loader resolves, by ordinal and by name, rather than the
        // names in the file.
        f.expect(s.library.ordinal(ordinal) == s.library.symbol(kExports[ordinal - 1]),
                 format("GetProcAddress by ordinal %d does not give %s", ordinal,
                        kExports[ordinal - 1]));
    }
    // Ordinals 0 and 6 sit just outside the range, so this probes the edges only.
    f.expect(s.library.ordinal(6) == nullptr && s.library.ordinal(0) == nullptr,
             "GetProcAddress finds an ordinal besides 1 to 5");
#endif
    return f.verdict();
}

Verdict check_constants(Subject& s, Findings& f) {
    PluginLibrary& lib = s.library;
    const char* name = lib.get_plugin_name();
    f.expect(std::strcmp(name, kName) == 0,
             format("GetPluginName: \"%s\", expected \"%s\"", name, kName));
    // Compares addresses, not text: the name must stay at one fixed address across calls.
    f.expect(lib.get_plugin_name() == name, "GetPluginName: a different address on each call");
    f.expect(lib.get_category() == kCategory,
             format("GetCategory: %d, expected %d", lib.get_category(), kCategory));
    const char* id = lib.get_plugin_id();
    // regex_match must match the whole identifier, not just a part of it.
    f.expect(std::regex_match(id, std::regex(kPluginIdPattern)),
             format("GetPluginID: \"%s\" is not three lowercase components separated by dots", id));
    f.expect(lib.get_plugin_id() == id, "GetPluginID: a different address on each call");

    // Every slot with an answer of its own, called as a compiler calls it.
    Object p(lib);
    // Indexed by slot index, so every index in kSlots must stay below 19. The positions filled
    // with 0 belong to slots that are not called for an answer here.
    const uint32_t answers[19] = {0,
                                  0,
                                  uint32_t(p->GetInputCount()),
                                  uint32_t(p->GetKindCode()),
                                  p->GetColorA(),
                                  p->GetColorB(),
                                  uint32_t(p->GetIntegerA()),
                                  uint32_t(p->GetIntegerB()),
                                  0,
                                  uint32_t(p->GetIntegerC()),
                                  0,
                                  uint32_t(p->HookA(1, 2)),
                                  0,
                                  0,
                                  0,
                                  uint32_t(p->HookD(1, 2, 3, 4, 5)),
                                  uint32_t(p->HookE(1, 2, 3, 4, 5)),
                                  uint32_t(p->HookF(1, 2, 3, 4, 5)),
                                  uint32_t(p->HookG(1, 2, 3))};
    // Called with fixed arguments, but their results are not recorded.
    p->HookB(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
    p->HookC(1, 2, 3, 4, 5);
    for (const Slot& slot : kSlots) {
        // Only slots marked Answer::Value are compared, and slot 8 is left out even if it is
        // marked that way.
        if (slot.answer != Answer::Value || slot.index == 8) continue;
        f.expect(answers[slot.index] == slot.value,
                 format("%s (slot %d): 0x%X, expected 0x%X", slot.name, slot.index,
                        answers[slot.index], slot.value));
    }
    f.expect(uint32_t(p->GetKindCode()) == uint32_t(lib.get_category()),
             "GetKindCode (slot 3) and GetCategory differ");
    // Pointer equality: the object must return the same text the export does, not a copy of it.
    f.expect(p->GetName() == name, "GetName (slot 0): not the very text GetPluginName returns");
    f.expect(std::strcmp(p->GetDescription(), kDescription) == 0,
             format("GetDescription (slot 1): \"%s\", expected \"%s\"", p->GetDescription(),
                    kDescription));
    // Two calls must yield one address.
    f.expect(p->GetDescription() == p->GetDescription(),
             "GetDescription (slot 1): a different address on each call");
    return f.verdict();
}

Verdict check_objects(Subject& s, Findings& f) {
    PluginLibrary& lib = s.library;
    IPlugin* one = lib.create_plugin();
    IPlugin* two = lib.create_plugin();
    // Both creations are checked before any use, and the check stops early if either one is null.
    if (one == nullptr || two == nullptr) {
        f.fail("Create_Plugin returned null");
        return f.verdict();
    }
    f.expect(one != two, "two calls of Create_Plugin returned the same object");
    f.expect(one->GetName() == two->GetName(), "two objects answer GetName differently");
    lib.release_plugin(one);
    // One object's answers must survive the release of the other. GetParameters writes into b, a
    // zeroed local block.
    f.expect(two->GetIntegerA() == 70, "an object stopped answering after another was released");
    ParameterBlock b{};
    f.expect(two->GetParameters(&b) == 2, "an object stopped answering after another was released");
    lib.release_plugin(two);
    // Passes as long as the call returns; nothing else is checked about it.
    lib.release_plugin(nullptr);
    return f.verdict();
}

#ifdef _WIN32
namespace {
// Yields the bit pattern of the float, for example 1.0f gives 0x3F800000, taken by memcpy to avoid
// a pointer cast.
uint32_t word_of(float v) {
    uint32_t w;
    std::memcpy(&w, &v, sizeof w);
    return w;
}
// Keeps the low 32 bits of the address, which is the whole address in a 32-bit build.
uint32_t word_of(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
}  // namespace
#endif

// Every export and slot through a stack of our making, at every alignment a host may leave: the
// words it removes, the registers it keeps and what it answers.
Verdict check_stack_words(Subject& s, Findings& f) {
#ifndef _WIN32
    (void)s;
    return f.skip("the stack-word contract belongs to the 32-bit Windows build");
#else
    PluginLibrary& lib = s.library;
    // Together these put ESP % 16 at every 4-byte-aligned position.
    const int misalignments[] = {0, 4, 8, 12};
    // One probe target: its label, its entry point, the object passed as self (null for exports),
    // the words pushed, the word count it must remove, and whether EAX must equal answer.
    struct Call {
        std::string what;
        const void* fn;
        void* self;
        std::vector<uint32_t> words;
        int removed;
        bool has_answer;
        uint32_t answer;
    };
    Object p(lib);
    // The object's first word points to its function table, and table[slot.index] is the entry of
    // that slot.
    void** table = *reinterpret_cast<void***>(p.get());
    Canvas canvas(200, 100);
    ParameterBlock params = block(4, 100), written;
    // 16 pixels of 4 bytes each, matching the 4 × 4 image passed to slot 14. dst starts at 0xEE,
    // so bytes that are never stored stay recognisable.
    std::vector<uint8_t> first(16 * 4, 128), second(16 * 4, 64), dst(16 * 4, 0xEE);
    // Filler for each stack word not set on purpose below.
    const uint32_t junk = 0xA5A5A5A5;
    const uint32_t null_object = 0;
    const uint32_t name = word_of(lib.get_plugin_name());

    // The constant exports take no words. Release_Plugin takes one word, a null object, and must
    // remove none, leaving its argument for the caller to pop.
    std::vector<Call> calls = {
        {"export GetCategory",
         lib.symbol("GetCategory"),
         nullptr,
         {},
         0,
         true,
         uint32_t(kCategory)},
        {"export GetPluginID",
         lib.symbol("GetPluginID"),
         nullptr,
         {},
         0,
         true,
         word_of(lib.get_plugin_id())},
        {"export GetPluginName", lib.symbol("GetPluginName"), nullptr, {}, 0, true, name},
        {"export Release_Plugin (null)",
         lib.symbol("Release_Plugin"),
         nullptr,
         {null_object},
         0,
         false,
         0},
    };
    for (const Slot& slot : kSlots) {
        // By default a slot gets stack_words junk words and is expected to remove all of them.
        std::vector<uint32_t> words(slot.stack_words, junk);
        if (slot.index == 8) words = {word_of(&written)};
        if (slot.index == 10) {
            // Eight words in place of the default, with 1.0f passed as its bit pattern and params
            // as the last word.
            words = {word_of(canvas.dc()), 10, 20, junk, junk, word_of(1.0f), junk,
                     word_of(&params)};
        }
        if (slot.index == 14) {
            // dst, first, second, then width 4 and height 4, then the parameter block.
            words = {word_of(dst.data()), word_of(first.data()), word_of(second.data()), 4, 4,
                     word_of(&params)};
        }
        const bool has_answer = slot.answer == Answer::Value || slot.answer == Answer::NameText ||
                                slot.answer == Answer::Description;
        // A name answer compares against the export's name address and a description answer
        // against the object's description address; otherwise slot.value, which is only used when
        // has_answer is set.
        const uint32_t answer = slot.answer == Answer::NameText      ? name
                                : slot.answer == Answer::Description ? word_of(p->GetDescription())
                                                                     : slot.value;
        calls.push_back({format("slot %d %s", slot.index, slot.name), table[slot.index], p.get(),
                         words, slot.stack_words, has_answer, answer});
    }
    for (const Call& call : calls) {
        // A null entry is reported once, and its probes are skipped.
        if (call.fn == nullptr) {
            f.fail(call.what + ": not found");
            continue;
        }
        // Each of the breaks below ends the alignments for this call only, so a call gets at most
        // one finding.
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
            if (call.has_answer && r.eax != call.answer) {
                f.fail(format("%s: answers 0x%X through the probe, expected 0x%X (ESP %% 16 = %d)",
                              call.what.c_str(), r.eax, call.answer, misalign));
                break;
            }
        }
    }
    // Create_Plugin and Release_Plugin through the probe as well, at every alignment.
    for (int misalign : misalignments) {
        // Each alignment creates an object and hands its address straight to Release_Plugin, so no
        // object outlives its iteration. The first failure stops all later alignments.
        const ProbeResult created =
            probe_call(lib.symbol("Create_Plugin"), nullptr, nullptr, 0, misalign);
        if (created.words_removed != 0 || !created.registers_kept || created.eax == 0) {
            f.fail(
                format("export Create_Plugin: removes words, changes registers or returns null "
                       "(ESP %% 16 = %d)",
                       misalign));
            break;
        }
        // The object's 32-bit address, pushed as Release_Plugin's only word.
        const uint32_t object = created.eax;
        const ProbeResult released =
            probe_call(lib.symbol("Release_Plugin"), nullptr, &object, 1, misalign);
        if (released.words_removed != 0 || !released.registers_kept) {
            f.fail(
                format("export Release_Plugin: removes its argument or changes registers "
                       "(ESP %% 16 = %d)",
                       misalign));
            break;
        }
    }
    // Checked after every probe, so slot 14 has run at all four alignments on the same inputs.
    // Byte 0 must hold the blended value and byte 3 must keep its 0xEE fill.
    f.expect(dst[0] == 32 && dst[3] == 0xEE,
             "slot 14 Process, called through the probe: wrong bytes for Multiply of 128 over 64");
    return f.verdict();
#endif
}

Verdict check_parameter_block(Subject& s, Findings& f) {
    Object p(s.library);
    constexpr size_t kBytes = 700;
    // Two fills give two runs. A byte that is written ends up the same in both buffers, while a
    // byte that is left alone keeps 0xFF in one and 0x00 in the other.
    unsigned char ones[kBytes], zeros[kBytes];
    std::memset(ones, 0xFF, kBytes);
    std::memset(zeros, 0x00, kBytes);
    // Only the first call's return value is checked; the second call is made just for its bytes.
    const int32_t result = p->GetParameters(reinterpret_cast<ParameterBlock*>(ones));
    p->GetParameters(reinterpret_cast<ParameterBlock*>(zeros));
    f.expect(result == 2, format("GetParameters returned %d, expected 2", result));

    // Runs of bytes that break the byte map, reported as ranges.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < kBytes;) {
            // A byte counts only in the pass for its own class, so a single byte never shows up in
            // both passes.
            auto wrong = [&](size_t k) {
                if (block_byte_kept(k) != (pass == 0)) return false;
                return pass == 0 ? (ones[k] != 0xFF || zeros[k] != 0x00) : ones[k] != zeros[k];
            };
            if (!wrong(i)) {
                ++i;
                continue;
            }
            // Grows the run while the next byte is wrong too, so if bytes 10 to 13 are unwritten
            // the report is one finding, "bytes 10 to 13", not four.
            size_t end = i;
            while (end + 1 < kBytes && wrong(end + 1)) ++end;
            f.fail(format(pass == 0
                              ? "bytes %zu to %zu: written, but must keep the host's values"
                              : "bytes %zu to %zu: not written (they keep the 0xFF/0x00 fill)",
                          i, end));
            i = end + 1;
        }
    }

    // The records are read from the 0xFF buffer, where a field that is not written would show up
    // as all ones.
    const auto* b = reinterpret_cast<const ParameterBlock*>(ones);
    for (int r = 0; r < 2; ++r) {
        const PluginParameter& got = b->record[r];
        const RecordDefaults& want = kRecords[r];
        // name_bytes includes the terminator. The message cuts the name to 40 characters and adds
        // "..." when more than 40 characters precede the terminator.
        f.expect(std::memcmp(got.name, want.name, want.name_bytes) == 0,
                 format("record %d name: not \"%.40s%s\" with its terminator", r, want.name,
                        want.name_bytes > 41 ? "..." : ""));
        // Exact equality, because the values must be stored exactly as defined.
        f.expect(
            got.value == want.value && got.minimum == want.minimum && got.maximum == want.maximum &&
                got.aux == want.aux,
            format("record %d: value %g, minimum %g, maximum %g, aux %g; expected %g, %g, %g, %g",
                   r, got.value, got.minimum, got.maximum, got.aux, want.value, want.minimum,
                   want.maximum, want.aux));
        f.expect(got.kind == want.kind,
                 format("record %d kind: %d, expected %d", r, got.kind, want.kind));
    }
    return f.verdict();
}

}  // namespace veltrane::contract
