// The contract's checks, the very list `veltrane validate` runs in child processes, run here
// in-process on the plug-in built beside this program: a failure is a check's finding.
#include <string_view>

#include "contract/check.h"
#include "contract/interface.h"
#include "plugin/constants.h"
#include "support/plugin_under_test.h"

// The item list the plug-in derives from its mode table is the contract's, character for
// character: a wrong item fails the build.
static_assert(std::string_view(veltrane::kModeItems) == veltrane::contract::kModeItems);

namespace veltrane::contract {
// How a check reads in a test's output.
inline void PrintTo(const Check& check, std::ostream* os) { *os << check.name; }
}  // namespace veltrane::contract

namespace veltrane::testing {
namespace {

class Contract : public ::testing::TestWithParam<contract::Check> {};

TEST_P(Contract, Holds) {
    const contract::Check& check = GetParam();
    contract::Subject subject{library().path(), library()};
    std::string notes;
    contract::Findings findings([&notes](bool failure, const std::string& line) {
        if (failure) {
            ADD_FAILURE() << line;
        } else {
            notes += line;
        }
    });
    const contract::Verdict verdict = check.run(subject, findings);
    if (verdict == contract::Verdict::Skip) GTEST_SKIP() << notes;
    EXPECT_EQ(verdict, contract::Verdict::Pass) << check.name;
}

INSTANTIATE_TEST_SUITE_P(Checks, Contract, ::testing::ValuesIn(contract::checks()),
                         [](const ::testing::TestParamInfo<contract::Check>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (c == '-') c = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace veltrane::testing
