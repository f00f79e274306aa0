/*
 * Backs the Windows-shaped timer, WLAN, QoS and version calls with records kept under one mutex.
 * Each call updates its record, and the matching record function copies a snapshot out for tests.
 * Setter functions let tests choose the interface folder, whether the QoS library is present, and
 * the system version. WLAN enumeration reads the interface folder, and QoS flows really mark
 * sockets with a DSCP value. Those sockets are tracked in a small member table so that closing a
 * handle unmarks them. qosCreateHandle succeeds only after qosLoadLibrary has found the library
 * present.
 */
#include "core/platformstandins.h"

#include "core/connection.h"

#include <dirent.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

// One lock for the three records; none of these calls is on a hot path.
static pthread_mutex_t recordLock = PTHREAD_MUTEX_INITIALIZER;

static TIMER_PERIOD_RECORD timerState;

void timerBeginPeriod(unsigned int periodMs)
{
    pthread_mutex_lock(&recordLock);
    timerState.activePeriods++;
    timerState.lastPeriodMs = periodMs;
    pthread_mutex_unlock(&recordLock);
}

// The period argument is ignored; each end only lowers the active count.
void timerEndPeriod(unsigned int)
{
    pthread_mutex_lock(&recordLock);
    timerState.activePeriods--;
    pthread_mutex_unlock(&recordLock);
}

void timerPeriodRecord(TIMER_PERIOD_RECORD* record)
{
    pthread_mutex_lock(&recordLock);
    *record = timerState;
    pthread_mutex_unlock(&recordLock);
}

static WLAN_RECORD wlanState;
static char wlanDirectory[256] = "/sys/class/net";
static uintptr_t nextWlanHandle = 1;

// Handles are numbered from 1 upward and never reused, and the record keeps the last client
// version asked for.
int wlanOpenHandle(uint32_t clientVersion, uintptr_t* handle)
{
    pthread_mutex_lock(&recordLock);
    wlanState.openHandles++;
    wlanState.lastClientVersion = clientVersion;
    *handle = nextWlanHandle++;
    pthread_mutex_unlock(&recordLock);
    return 0;
}

int wlanCloseHandle(uintptr_t)
{
    pthread_mutex_lock(&recordLock);
    wlanState.openHandles--;
    pthread_mutex_unlock(&recordLock);
    return 0;
}

static bool isDirectory(const char* path)
{
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

static bool operationallyUp(const char* path)
{
    FILE* file = fopen(path, "r");
    if (file == nullptr) {
        return false;
    }
    char state[16] = {};
    // Only a first line of exactly "up", with or without its newline, counts. "unknown", "down" or
    // an unreadable file give false.
    bool up = fgets(state, sizeof(state), file) != nullptr && strncmp(state, "up", 2) == 0 &&
              (state[2] == '\n' || state[2] == '\0');
    fclose(file);
    return up;
}

static int compareInterfaces(const void* a, const void* b)
{
    return strcmp(((const WLAN_INTERFACE*)a)->name, ((const WLAN_INTERFACE*)b)->name);
}

int wlanEnumInterfaces(uintptr_t, WLAN_INTERFACE_LIST** list)
{
    // The folder is copied under the lock, so the slow directory walk runs without holding it
    // while a test may change it.
    char directory[sizeof(wlanDirectory)];
    pthread_mutex_lock(&recordLock);
    memcpy(directory, wlanDirectory, sizeof(directory));
    pthread_mutex_unlock(&recordLock);

    DIR* dir = opendir(directory);
    if (dir == nullptr) {
        return -1;
    }
    WLAN_INTERFACE_LIST* result = (WLAN_INTERFACE_LIST*)calloc(1, sizeof(*result));
    if (result == nullptr) {
        closedir(dir);
        return -1;
    }

    struct dirent* entry;
    // The count check stops the walk once 32 wireless interfaces are listed, and later entries are
    // not read.
    while ((entry = readdir(dir)) != nullptr && result->count < WLAN_MAX_INTERFACES) {
        // Hidden entries, including "." and "..", are skipped. So are names too long for the
        // 16-byte name field, which is what lets the strcpy below fit.
        if (entry->d_name[0] == '.' || strlen(entry->d_name) >= sizeof(result->interfaces[0].name)) {
            continue;
        }
        char path[sizeof(directory) + sizeof(entry->d_name) + 16];
        snprintf(path, sizeof(path), "%s/%s/wireless", directory, entry->d_name);
        // Only an entry with a "wireless" subfolder counts as a WLAN interface.
        if (!isDirectory(path)) {
            continue;
        }
        WLAN_INTERFACE* wlanInterface = &result->interfaces[result->count++];
        strcpy(wlanInterface->name, entry->d_name);
        snprintf(path, sizeof(path), "%s/%s/operstate", directory, entry->d_name);
        wlanInterface->connected = operationallyUp(path);
    }
    closedir(dir);

    // Sorting by name makes the order independent of readdir's order.
    qsort(result->interfaces, result->count, sizeof(result->interfaces[0]), compareInterfaces);
    *list = result;
    return 0;
}

void wlanFreeMemory(void* memory)
{
    free(memory);
}

int wlanSetInterface(uintptr_t, const WLAN_INTERFACE* wlanInterface, int opcode, uint32_t dataSize,
                     const void* data)
{
    pthread_mutex_lock(&recordLock);
    wlanState.setRequests++;
    // The name is cut to the record's field. The value is zeroed first, so data shorter than four
    // bytes records 0.
    snprintf(wlanState.lastSetInterface, sizeof(wlanState.lastSetInterface), "%s", wlanInterface->name);
    wlanState.lastSetOpcode = opcode;
    wlanState.lastSetValue = 0;
    if (dataSize >= sizeof(uint32_t)) {
        memcpy(&wlanState.lastSetValue, data, sizeof(uint32_t));
    }
    pthread_mutex_unlock(&recordLock);
    coreLog("WLAN interface %s: no low latency mode on this platform, nothing changed\n", wlanInterface->name);
    // Nothing is applied on this platform, so every request answers "not supported" after being
    // recorded.
    return WLAN_ERROR_NOT_SUPPORTED;
}

void wlanSetInterfaceDirectory(const char* path)
{
    pthread_mutex_lock(&recordLock);
    // A path longer than the buffer is cut by snprintf.
    snprintf(wlanDirectory, sizeof(wlanDirectory), "%s", path != nullptr ? path : "/sys/class/net");
    pthread_mutex_unlock(&recordLock);
}

void wlanRecord(WLAN_RECORD* record)
{
    pthread_mutex_lock(&recordLock);
    *record = wlanState;
    pthread_mutex_unlock(&recordLock);
}

static QOS_RECORD qosState;
static QOS_HANDLE nextQosHandle = 1;
static uint32_t nextFlowId = 1;

static bool qosLibraryPresent = true;

// The DSCP value qWAVE gives each traffic type (best effort, background,
// excellent effort, audio/video, voice, control).
static int dscpOfTrafficType(int trafficType)
{
    static const int dscp[] = {0, 8, 40, 40, 56, 56};
    // Out-of-range types, negative ones included, get 0, the best-effort value.
    return trafficType >= 0 && trafficType < (int)(sizeof(dscp) / sizeof(dscp[0])) ? dscp[trafficType] : 0;
}

// Sets the DSCP bits of the traffic class of what `socket` sends, keeping its
// ECN bits. A dual-stack socket gets it for both families. This needs no
// privilege; a refusal only leaves the datagrams unmarked.
static void markSocket(int socket, int dscp)
{
    struct sockaddr_storage local;
    socklen_t length = sizeof(local);
    // The socket's family decides which options to set, and a socket whose local address cannot be
    // read is left alone.
    if (getsockname(socket, (struct sockaddr*)&local, &length) != 0) {
        return;
    }
    const auto mark = [socket, dscp](int level, int option) {
        int value = 0;
        socklen_t valueLength = sizeof(value);
        if (getsockopt(socket, level, option, &value, &valueLength) != 0) {
            value = 0;
        }
        // DSCP sits in the upper six bits of the traffic class and ECN in the low two. For
        // example, dscp 56 over a current value of 1 gives 56 << 2 | 1 = 225. If the current value
        // cannot be read, ECN is taken as 0.
        value = (dscp << 2) | (value & 3);
        setsockopt(socket, level, option, &value, sizeof(value));
    };
    if (local.ss_family == AF_INET6) {
        mark(IPPROTO_IPV6, IPV6_TCLASS);
    }
    // IPv4, and IPv4-mapped destinations of a dual-stack socket.
    mark(IPPROTO_IP, IP_TOS);
}

// The sockets in flows, so that closing a handle takes their marks away as
// closing it removes its flows. The socket's inode tells a descriptor that was
// closed and reused since from the socket that joined.
struct QosFlowMember {
    QOS_HANDLE handle;
    int socket;
    ino_t inode;
};
// The table holds at most 16 members. A socket added when all are taken is marked but not tracked,
// so closing its handle does not unmark it.
static QosFlowMember flowMembers[16];
static int flowMemberCount;

static ino_t socketInode(int socket)
{
    struct stat status;
    // A result of 0 marks a descriptor that is closed or not a socket, and such members are never
    // unmarked.
    return fstat(socket, &status) == 0 && S_ISSOCK(status.st_mode) ? status.st_ino : 0;
}

bool qosLoadLibrary(void)
{
    pthread_mutex_lock(&recordLock);
    bool present = qosLibraryPresent;
    qosState.libraryLoaded = present;
    pthread_mutex_unlock(&recordLock);
    return present;
}

void qosSetLibraryPresent(bool present)
{
    pthread_mutex_lock(&recordLock);
    qosLibraryPresent = present;
    pthread_mutex_unlock(&recordLock);
}

void qosUnloadLibrary(void)
{
    pthread_mutex_lock(&recordLock);
    qosState.libraryLoaded = false;
    pthread_mutex_unlock(&recordLock);
}

bool qosCreateHandle(uint16_t, uint16_t, QOS_HANDLE* handle)
{
    pthread_mutex_lock(&recordLock);
    bool loaded = qosState.libraryLoaded;
    // A handle is issued only after qosLoadLibrary has marked the library loaded. Otherwise the
    // caller gets QOS_INVALID_HANDLE and false.
    if (loaded) {
        qosState.openHandles++;
        *handle = nextQosHandle++;
    } else {
        *handle = QOS_INVALID_HANDLE;
    }
    pthread_mutex_unlock(&recordLock);
    return loaded;
}

bool qosCloseHandle(QOS_HANDLE handle)
{
    if (handle == QOS_INVALID_HANDLE) {
        return false;
    }
    pthread_mutex_lock(&recordLock);
    // Any handle other than the invalid one is accepted and lowers the count.
    qosState.openHandles--;
    int kept = 0;
    // The table is compacted in place, keeping the other handles' members in order. A removed
    // member is unmarked only if its descriptor still names the same socket, so a reused
    // descriptor keeps whatever its new owner set.
    for (int i = 0; i < flowMemberCount; i++) {
        const QosFlowMember member = flowMembers[i];
        if (member.handle != handle) {
            flowMembers[kept++] = member;
        } else if (member.inode != 0 && socketInode(member.socket) == member.inode) {
            markSocket(member.socket, 0);
        }
    }
    flowMemberCount = kept;
    pthread_mutex_unlock(&recordLock);
    return true;
}

bool qosAddSocketToFlow(QOS_HANDLE handle, int socket, const struct sockaddr* destination,
                        socklen_t destinationLength, int trafficType, uint32_t flags, uint32_t* flowId)
{
    if (handle == QOS_INVALID_HANDLE) {
        return false;
    }
    pthread_mutex_lock(&recordLock);
    qosState.flowsAdded++;
    qosState.lastSocket = socket;
    qosState.lastTrafficType = trafficType;
    qosState.lastFlags = flags;
    qosState.lastHadDestination = destination != nullptr;
    memset(&qosState.lastDestination, 0, sizeof(qosState.lastDestination));
    // A destination too long for the record is not copied, leaving it zeroed while
    // lastHadDestination still says true.
    if (destination != nullptr && destinationLength <= sizeof(qosState.lastDestination)) {
        memcpy(&qosState.lastDestination, destination, destinationLength);
    }
    *flowId = nextFlowId++;
    markSocket(socket, dscpOfTrafficType(trafficType));
    const ino_t inode = socketInode(socket);
    int slot = 0;
    // The same socket added again, even under another handle, reuses its slot, so the latest
    // handle owns it.
    while (slot < flowMemberCount && !(flowMembers[slot].socket == socket && flowMembers[slot].inode == inode)) {
        slot++;
    }
    if (slot < (int)(sizeof(flowMembers) / sizeof(flowMembers[0]))) {
        flowMembers[slot] = QosFlowMember {handle, socket, inode};
        // The count grows only when the slot was appended at the end.
        flowMemberCount = slot == flowMemberCount ? flowMemberCount + 1 : flowMemberCount;
    }
    pthread_mutex_unlock(&recordLock);
    return true;
}

void qosRecord(QOS_RECORD* record)
{
    pthread_mutex_lock(&recordLock);
    *record = qosState;
    pthread_mutex_unlock(&recordLock);
}

static uint32_t systemMajor = 10;
static uint32_t systemMinor = 0;
static uint16_t systemServicePack = 0;

bool systemVersionAtLeast(uint32_t major, uint32_t minor, uint16_t servicePackMajor)
{
    pthread_mutex_lock(&recordLock);
    bool atLeast;
    // Fields are compared in order. At the default 10.0 with no service pack, asking for 6.2 gives
    // true from the major alone, and asking for 10.0 with service pack 1 gives false.
    if (systemMajor != major) {
        atLeast = systemMajor > major;
    } else if (systemMinor != minor) {
        atLeast = systemMinor > minor;
    } else {
        atLeast = systemServicePack >= servicePackMajor;
    }
    pthread_mutex_unlock(&recordLock);
    return atLeast;
}

void systemVersionSet(uint32_t major, uint32_t minor, uint16_t servicePackMajor)
{
    pthread_mutex_lock(&recordLock);
    systemMajor = major;
    systemMinor = minor;
    systemServicePack = servicePackMajor;
    pthread_mutex_unlock(&recordLock);
}
