#include "platform/graphicsdrivers.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace platform {

namespace {

std::mutex s_keptMutex;
std::set<std::string> s_kept;

bool hasSuffix(const char* name, const char* suffix)
{
    const size_t length = strlen(name);
    const size_t suffixLength = strlen(suffix);
    return length > suffixLength && strcmp(name + length - suffixLength, suffix) == 0;
}

bool hasPrefix(const char* name, const char* prefix)
{
    return strncmp(name, prefix, strlen(prefix)) == 0 && strlen(name) > strlen(prefix);
}

// The OpenGL driver of the GLX and EGL libraries is a DRI driver named
// "<name>_dri.so", opened from the DRI driver directory. The Vulkan loader is
// "libvulkan.so.<version>"; it opens the drivers ("libvulkan_<name>.so") and
// the layers ("libVkLayer_<name>.so") its manifests name.
bool isGraphicsDriver(const char* path)
{
    const char* slash = strrchr(path, '/');
    const char* base = slash != nullptr ? slash + 1 : path;
    return hasSuffix(base, "_dri.so") || hasPrefix(base, "libvulkan.so.") || hasPrefix(base, "libvulkan_") ||
           hasPrefix(base, "libVkLayer_");
}

// Marks the loaded shared object `path` as never to be unloaded; false when
// it was kept before or is not loaded. RTLD_NOLOAD: only an object that is
// loaded already; the reference this takes is never given back, and
// RTLD_NODELETE keeps the object even past its loader's last dlclose().
bool keep(const std::string& path)
{
    std::lock_guard<std::mutex> guard(s_keptMutex);
    if (s_kept.count(path) != 0) {
        return false;
    }
    if (dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) == nullptr) {
        return false;
    }
    s_kept.insert(path);
    return true;
}

}

int keepGraphicsDriversLoaded()
{
    std::vector<std::string> drivers;
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name != nullptr && isGraphicsDriver(info->dlpi_name)) {
                static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
            }
            return 0;
        },
        &drivers);
    int kept = 0;
    for (const std::string& driver : drivers) {
        if (keep(driver)) {
            kept++;
        }
    }
    return kept;
}

}
