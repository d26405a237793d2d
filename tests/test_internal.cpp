// Native checks of what a host cannot reach through the interface: the conversions and the
// allocation failure of Create_Plugin under a replaced global allocation operator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

#include "blend/convert.h"
#include "plugin/IPlugin.h"

namespace {

// How the replaced allocation operator behaves: as usual, failing as the standard says (raising
// bad_alloc), or failing as some hosts' replacements do (returning null).
enum class Allocation { Works, Raises, ReturnsNull };
Allocation g_allocation = Allocation::Works;

}  // namespace

// Replaces the global allocation operator for the whole process, the plug-in library included.
void* operator new(std::size_t size) {
    if (g_allocation == Allocation::Raises) throw std::bad_alloc();
    if (g_allocation == Allocation::ReturnsNull) {
        void* volatile none = nullptr;
        return none;
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace veltrane {
namespace {

TEST(Truncation, MatchesTheX86Conversion) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double in;
        int32_t want;
    } cases[] = {
        {0.0, 0}, {27.9, 27}, {-0.7, 0}, {-2.5, -2}, {2147483647.0, INT32_MAX},
        {2147483647.9, INT32_MAX}, {-2147483648.0, INT32_MIN}, {-2147483648.9, INT32_MIN},
        {2147483648.0, INT32_MIN}, {-2147483649.0, INT32_MIN}, {1e300, INT32_MIN}, {nan, INT32_MIN},
        {inf, INT32_MIN}, {-inf, INT32_MIN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(truncate_to_int32(c.in), c.want) << "double " << c.in;
        const float f = static_cast<float>(c.in);
        if (static_cast<double>(f) == c.in || std::isnan(c.in)) {
            EXPECT_EQ(truncate_to_int32(f), c.want) << "float " << f;
        }
    }
    EXPECT_EQ(truncate_to_int32(2147483520.0f), 2147483520);
    EXPECT_EQ(truncate_to_int32(-2147483648.0f), INT32_MIN);
}

TEST(Truncation, ByteTripIsExact) {
    for (int k = 0; k < 256; ++k) {
        const float a = channel_value(static_cast<uint8_t>(k));
        EXPECT_EQ(mix_to_byte(a, 0.0f, 0.0, 1.0), k);
    }
    EXPECT_EQ(channel_value(0), 0.0f);
    EXPECT_EQ(channel_value(255), 1.0f);
    EXPECT_EQ(mix_to_byte(0.5f, std::nanf(""), 1.0, 0.0), 0);
}

// No exception leaves the library: an exhausted allocator gives null, and so does one that returns
// null (where the compiler may not assume that operator new never does). Afterwards objects are made
// again.
TEST(CreatePlugin, ExhaustedMemoryGivesNull) {
    for (const Allocation failure : {Allocation::Raises, Allocation::ReturnsNull}) {
        IPlugin* plugin = reinterpret_cast<IPlugin*>(uintptr_t{1});
        g_allocation = failure;
        try {
            plugin = Create_Plugin();
        } catch (...) {
            g_allocation = Allocation::Works;
            ADD_FAILURE() << "an exception left Create_Plugin";
            continue;
        }
        g_allocation = Allocation::Works;
        EXPECT_EQ(plugin, nullptr) << (failure == Allocation::Raises ? "raising" : "null-returning");
    }
    IPlugin* plugin = Create_Plugin();
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->GetIntegerA(), 70);
    Release_Plugin(plugin);
}

}  // namespace
}  // namespace veltrane
