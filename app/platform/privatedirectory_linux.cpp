/*
 * Finds or creates the user's private directory below the system temporary directory. The login
 * name, made safe for a path, is appended as kivo-<name> to TMPDIR or /tmp. makePrivateDirectory
 * checks the result through a descriptor opened without following links, so the ownership check
 * and the chmod both act on that same directory. When the name is taken, a directory from mkdtemp
 * is used instead.
 */
#include "platform/privatedirectory.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Letters, digits, '-', '_' and '.' stay; every other ASCII byte becomes '_'.
// Bytes of multi-byte characters stay as they are (none of them is a '/').
std::string sanitizedName(const std::string& name)
{
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        const bool kept = byte >= 0x80 || (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z')
            || (byte >= 'A' && byte <= 'Z') || c == '-' || c == '_' || c == '.';
        out += kept ? c : '_';
    }
    // A leading dot or an empty result gets "user" in front: "" becomes "user", ".." becomes
    // "user..", "a b" becomes "a_b". The name is never hidden, "." or "..".
    return out.empty() || out[0] == '.' ? "user" + out : out;
}

std::string systemTempDirectory()
{
    const char* tmp = getenv("TMPDIR");
    std::string path = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    // Strips trailing slashes but keeps a lone "/": "/var/tmp//" becomes "/var/tmp".
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

}

std::string userNameOfThisProcess()
{
    struct passwd entry {};
    struct passwd* found = nullptr;
    // An entry that does not fit in this buffer makes getpwuid_r fail, and the numeric id is used
    // instead.
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr
        && found->pw_name != nullptr && found->pw_name[0] != '\0') {
        return found->pw_name;
    }
    return std::to_string(geteuid());
}

bool makePrivateDirectory(const std::string& path)
{
    // EEXIST is tolerated; what already exists is checked below.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link.
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false; // a link, or not a directory
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
    // Any group or other bits, for example mode 0755, are tightened to 0700.
    if (ok && (st.st_mode & 077) != 0) {
        ok = fchmod(fd, 0700) == 0;
    }
    close(fd);
    return ok;
}

std::string userTempDirectoryPath()
{
    const std::string preferred = systemTempDirectory() + "/kivo-" + sanitizedName(userNameOfThisProcess());
    if (makePrivateDirectory(preferred)) {
        return preferred;
    }
    // Somebody else holds the name: use a directory nobody could have guessed.
    std::string pattern = preferred + "-XXXXXX";
    // mkdtemp replaces the six X's in place and creates the directory with mode 0700, giving a
    // path like kivo-user-Ab3xYz.
    if (mkdtemp(pattern.data()) != nullptr) {
        return pattern;
    }
    return std::string();
}

}
