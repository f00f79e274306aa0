#include "platform/graphicsdrivers.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

namespace {

std::string modulePath(const char* name)
{
    return std::string(KIVO_TEST_MODULE_DIR) + "/kivotest_" + name + ".so";
}

bool isLoaded(const std::string& path)
{
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
}

// Opens the module as a driver's loader does; the caller closes it.
void* load(const std::string& path)
{
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    return handle;
}

}

// The control first: a module nobody keeps is gone after its last close, so
// the checks below see the keeping and not the loader's own behaviour.
TEST(GraphicsDriversTest, OpenGlDriversStayLoadedAfterTheirLoaderClosesThem)
{
    const std::string plain = modulePath("plain");
    const std::string driver = modulePath("dri");
    void* plainHandle = load(plain);
    void* driverHandle = load(driver);
    ASSERT_TRUE(plainHandle != nullptr && driverHandle != nullptr);

    EXPECT_EQ(platform::keepOpenGlDriversLoaded(), 1);
    // A driver that is kept is not counted again.
    EXPECT_EQ(platform::keepOpenGlDriversLoaded(), 0);

    dlclose(plainHandle);
    dlclose(driverHandle);
    EXPECT_FALSE(isLoaded(plain));
    EXPECT_TRUE(isLoaded(driver));

    // Loaded and closed again (the next session): still the same object.
    void* again = load(driver);
    ASSERT_NE(again, nullptr);
    dlclose(again);
    EXPECT_TRUE(isLoaded(driver));
    EXPECT_EQ(platform::keepOpenGlDriversLoaded(), 0);
}
