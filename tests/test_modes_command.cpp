// veltrane modes --plugin asks the plug-in: its item names, the labels it draws as the sheet draws
// them, and the formulas only when it is our own plug-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hostkit/ChildProcess.h"
#include "hostkit/PluginLibrary.h"

namespace veltrane::testing {
namespace {

#ifdef _WIN32
std::string plugin_file(const std::string& name) { return executable_folder() + name + ".dll"; }
const std::string kProgram = executable_folder() + "veltrane.exe";
#else
std::string plugin_file(const std::string& name) {
    return executable_folder() + "lib" + name + ".so";
}
const std::string kProgram = executable_folder() + "veltrane";
#endif

TEST(HostModes, LabelsFromThePlugInFormulasOnlyForOurs) {
    struct Case {
        const char* plugin;
        std::vector<std::string> shown;   // lines or parts of lines that must appear
        std::vector<std::string> absent;
    } cases[] = {
        {"veltrane",
         {"Veltrane's own plug-in (com.veltrane.blend)",
          "   13  PS Softlight        Softlight 1   soft light",
          "   14  SoftLight           SoftLight 2", "b*b / (1 - a)"},
         {"known only"}},
        // Another maker's identifier: the labels it draws, no formulas.
        {"veltrane_foreign_id",
         {"(org.example.blend)", "known only for Veltrane's own plug-in",
          "   13  PS Softlight        Softlight 1\n", "   27  GrainMerge          GrainMerge\n"},
         {"soft light", "b*b / (1 - a)"}},
        // Our identifier, labels of its own: the labels are what it draws, not ours.
        {"veltrane_other_labels",
         {"(com.veltrane.blend)", "    0  Dark                Other\n",
          "   13  PS Softlight        Other\n"},
         {"Softlight 1", "soft light"}},
    };
    for (const Case& c : cases) {
        ChildResult r = run_child({kProgram, "modes", "--plugin", plugin_file(c.plugin)}, 120);
        ASSERT_EQ(r.exit_code, 0) << c.plugin << ": " << r.how << "\n" << r.err;
        r.out.erase(std::remove(r.out.begin(), r.out.end(), '\r'), r.out.end());  // Windows' lines
        for (const std::string& line : c.shown) {
            EXPECT_NE(r.out.find(line), std::string::npos) << c.plugin << ": no \"" << line
                                                           << "\" in\n" << r.out;
        }
        for (const std::string& part : c.absent) {
            EXPECT_EQ(r.out.find(part), std::string::npos) << c.plugin << ": \"" << part
                                                           << "\" in\n" << r.out;
        }
    }
}

}  // namespace
}  // namespace veltrane::testing
