#pragma once

// Files beside the running executable, found with plain system calls: usable
// first thing in `main`, before anything is set up.

#include <climits>
#include <string>
#include <unistd.h>

namespace platform {

// `name` in the folder of the running executable; empty when that is unknown.
inline std::string fileBesideThisProgram(const char* name)
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        return std::string();
    }
    const std::string path(self, size_t(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1) + name;
}

}
