// veltrane info: everything the plug-in answers.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Session.h"
#include "commands.h"

namespace veltrane {

namespace {

// Prints the whole value as eight hex digits, then its low three bytes as red, green and blue, red
// being the lowest: 0x00336699 gives red 153, green 102, blue 51, and the top byte shows only in
// the hex.
std::string hex_color(uint32_t color) {
    char text[80];
    std::snprintf(text, sizeof text, "0x%08X (red %u, green %u, blue %u)", color, color & 0xFF,
                  (color >> 8) & 0xFF, (color >> 16) & 0xFF);
    return text;
}

std::string number(double value) {
    char text[64];
    // %.17g gives enough significant digits for the text to read back as the same double, so 0.1
    // prints as 0.10000000000000001.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Only the two kinds this host interprets get a word beside their code; any other code prints as
// its bare number, so 7 gives "7".
std::string kind_name(int32_t kind) {
    if (kind == kNumeric) return "0 (number)";
    if (kind == kItemList) return "3 (item list)";
    return std::to_string(kind);
}

// A NUL-terminated text of at most `size` bytes.
std::string field_text(const char* bytes, size_t size) {
    // strnlen stops at size when it finds no NUL, so a field filled to its last byte is cut at its
    // end and not read past.
    return std::string(bytes, strnlen(bytes, size));
}


}  // namespace

int run_info(const std::string& plugin) {
    Session session(plugin);
    PluginLibrary& lib = session.library();
    IPlugin* p = session.plugin();
    const char* name = lib.get_plugin_name();
    std::printf("Library          %s\n", lib.path().c_str());
    std::printf("Name             %s\n", name);
    // The operands are pointers, so the note appears only when GetName returns the very address
    // GetPluginName gave, not merely equal text.
    std::printf("GetName          %s%s\n", p->GetName(),
                p->GetName() == name ? " (the same text as GetPluginName)" : "");
    std::printf("Identifier       %s\n", lib.get_plugin_id());
    std::printf("Description      %s\n", p->GetDescription());
    std::printf("Category         %d\n", lib.get_category());
    std::printf("Kind code        %d\n", p->GetKindCode());
    std::printf("Input count      %d\n", p->GetInputCount());
    std::printf("Colour A         %s\n", hex_color(p->GetColorA()).c_str());
    std::printf("Colour B         %s\n", hex_color(p->GetColorB()).c_str());
    std::printf("Integer A        %d\n", p->GetIntegerA());
    std::printf("Integer B        %d\n", p->GetIntegerB());
    std::printf("Integer C        %d\n", p->GetIntegerC());
    // Each hook is called once with all-zero arguments, only to print its return value.
    std::printf("Hooks A D E F G  %d %d %d %d %d\n", p->HookA(0, 0), p->HookD(0, 0, 0, 0, 0),
                p->HookE(0, 0, 0, 0, 0), p->HookF(0, 0, 0, 0, 0), p->HookG(0, 0, 0));

    ParameterBlock block{};
    const int32_t count = p->GetParameters(&block);
    std::printf("Parameters       %d (GetParameters' result)\n", count);
    // At most the first two records are printed, whatever count says; a zero or negative count
    // prints none.
    for (int i = 0; i < std::min<int32_t>(count, 2); ++i) {
        const PluginParameter& record = block.record[i];
        const std::string text = field_text(record.name, sizeof record.name);
        std::printf("Parameter %d\n", i);
        // For an item list the name field holds several items, which split_items separates; any
        // other kind prints the field as one title.
        if (record.kind == kItemList) {
            const auto items = split_items(text);
            std::printf("  items          %zu\n", items.size());
            for (size_t k = 0; k < items.size(); ++k) {
                std::printf("  item %-9zu %s\n", k, items[k].c_str());
            }
        } else {
            std::printf("  title          %s\n", text.c_str());
        }
        std::printf("  value          %s\n", number(record.value).c_str());
        std::printf("  range          %s to %s\n", number(record.minimum).c_str(),
                    number(record.maximum).c_str());
        std::printf("  aux            %s\n", number(record.aux).c_str());
        std::printf("  kind           %s\n", kind_name(record.kind).c_str());
    }
    return 0;
}

}  // namespace veltrane
