#include "core/platformstandins.h"

#include "core/connection.h"

#include <dirent.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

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
    while ((entry = readdir(dir)) != nullptr && result->count < WLAN_MAX_INTERFACES) {
        if (entry->d_name[0] == '.' || strlen(entry->d_name) >= sizeof(result->interfaces[0].name)) {
            continue;
        }
        char path[sizeof(directory) + sizeof(entry->d_name) + 16];
        snprintf(path, sizeof(path), "%s/%s/wireless", directory, entry->d_name);
        if (!isDirectory(path)) {
            continue;
        }
        WLAN_INTERFACE* wlanInterface = &result->interfaces[result->count++];
        strcpy(wlanInterface->name, entry->d_name);
        snprintf(path, sizeof(path), "%s/%s/operstate", directory, entry->d_name);
        wlanInterface->connected = operationallyUp(path);
    }
    closedir(dir);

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
    snprintf(wlanState.lastSetInterface, sizeof(wlanState.lastSetInterface), "%s", wlanInterface->name);
    wlanState.lastSetOpcode = opcode;
    wlanState.lastSetValue = 0;
    if (dataSize >= sizeof(uint32_t)) {
        memcpy(&wlanState.lastSetValue, data, sizeof(uint32_t));
    }
    pthread_mutex_unlock(&recordLock);
    coreLog("WLAN interface %s: no low latency mode on this platform, nothing changed\n", wlanInterface->name);
    return WLAN_ERROR_NOT_SUPPORTED;
}

void wlanSetInterfaceDirectory(const char* path)
{
    pthread_mutex_lock(&recordLock);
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
    qosState.openHandles--;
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
    if (destination != nullptr && destinationLength <= sizeof(qosState.lastDestination)) {
        memcpy(&qosState.lastDestination, destination, destinationLength);
    }
    *flowId = nextFlowId++;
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
