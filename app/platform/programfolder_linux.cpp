/*
 * Builds paths beside the running executable from the /proc/self/exe link. Starting the stream
 * program and loading the launcher library both take that absolute path, so neither consults PATH
 * or the library search path.
 */
#include "platform/programfolder.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <dlfcn.h>
#include <unistd.h>

namespace platform {

std::string fileBesideThisProgram(const char* name)
{
    char self[PATH_MAX];
    // readlink does not add a terminator, and the copy below uses n, so none is needed. A result
    // of -1 (no /proc) or 0 means an unknown folder.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        return std::string();
    }
    const std::string path(self, size_t(n));
    const size_t slash = path.rfind('/');
    // The folder keeps its trailing slash: "/opt/app/launcher" with "kivo-stream" gives
    // "/opt/app/kivo-stream".
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1) + name;
}

int execProgramBesideThisOne(const char* name, char** argv)
{
    const std::string program = fileBesideThisProgram(name);
    if (!program.empty()) {
        // execv returns only on failure, with errno set.
        execv(program.c_str(), argv);
    }
    // With no path, execv never ran and errno means nothing, so ENOENT is reported.
    const int error = program.empty() ? ENOENT : errno;
    std::fprintf(stderr, "Cannot start %s: %s\n", program.empty() ? name : program.c_str(), std::strerror(error));
    // 127 is the shell's exit status for a program that could not be found or started.
    return 127;
}

void* loadEntryBesideThisProgram(const char* library, const char* entry, std::string& error)
{
    const std::string path = fileBesideThisProgram(library);
    if (path.empty()) {
        error = "this program's folder is unknown";
        return nullptr;
    }
    // A path with a slash: the loader takes that file and searches nowhere.
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        // dlerror can be null, so a message of our own is used then.
        error = reason != nullptr ? reason : path + ": not loaded";
        return nullptr;
    }
    void* address = dlsym(handle, entry);
    if (address == nullptr) {
        const char* reason = dlerror();
        error = reason != nullptr ? reason : path + ": no " + entry;
    }
    // The handle is never closed, which keeps the library loaded for the returned address.
    return address;
}

}
