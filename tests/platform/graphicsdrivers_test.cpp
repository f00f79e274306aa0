#include "platform/graphicsdrivers.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

namespace {

std::string modulePath(const char* name)
{
    return std::string(KIVO_TEST_MODULE_DIR) + "/" + name + ".so";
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
TEST(GraphicsDriversTest, DriversStayLoadedAfterTheirLoaderClosesThem)
{
    const std::string plain = modulePath("kivotest_plain");
    // An OpenGL driver, a Vulkan driver and a Vulkan layer.
    const std::vector<std::string> drivers = {modulePath("kivotest_dri"), modulePath("libvulkan_kivotest"),
                                              modulePath("libVkLayer_kivotest")};
    void* plainHandle = load(plain);
    std::vector<void*> handles;
    for (const std::string& driver : drivers) {
        handles.push_back(load(driver));
        ASSERT_NE(handles.back(), nullptr);
    }
    ASSERT_NE(plainHandle, nullptr);

    EXPECT_EQ(platform::keepGraphicsDriversLoaded(), int(drivers.size()));
    // A driver that is kept is not counted again.
    EXPECT_EQ(platform::keepGraphicsDriversLoaded(), 0);

    dlclose(plainHandle);
    for (void* handle : handles) {
        dlclose(handle);
    }
    EXPECT_FALSE(isLoaded(plain));
    for (const std::string& driver : drivers) {
        EXPECT_TRUE(isLoaded(driver)) << driver;
        // Loaded and closed again (the next session): still the same object.
        void* again = load(driver);
        ASSERT_NE(again, nullptr);
        dlclose(again);
        EXPECT_TRUE(isLoaded(driver)) << driver;
    }
    EXPECT_EQ(platform::keepGraphicsDriversLoaded(), 0);
}
