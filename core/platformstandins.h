#pragma once

// Small stand-ins for Windows facilities that the core asks for around a
// stream and that have no Linux counterpart: the system timer resolution, the
// WLAN media-streaming (low-latency) mode, qWAVE QoS flows and the system
// version test. Each one does nothing harmful on Linux and records what was
// asked (or answers what a test chose), so that callers can be checked.

#include <stdbool.h>
#include <stdint.h>
#include <sys/socket.h>

// System timer resolution. Linux timers need no raising; the stand-in counts
// the periods asked for and ended.
void timerBeginPeriod(unsigned int periodMs);
void timerEndPeriod(unsigned int periodMs);

typedef struct TIMER_PERIOD_RECORD {
    int activePeriods;          // begun and not yet ended
    unsigned int lastPeriodMs;  // period of the last begin
} TIMER_PERIOD_RECORD;
void timerPeriodRecord(TIMER_PERIOD_RECORD* record);

// WLAN client. Interfaces are the wireless network interfaces the system
// lists (those with a "wireless" folder under /sys/class/net); an interface
// counts as connected when its operational state is "up". Switching the
// media-streaming mode is recorded only. Results are 0 for success.
#define WLAN_CLIENT_VERSION_2 2
#define WLAN_OPCODE_MEDIA_STREAMING_MODE 3
#define WLAN_MAX_INTERFACES 32

typedef struct WLAN_INTERFACE {
    char name[16];
    bool connected;
} WLAN_INTERFACE;

typedef struct WLAN_INTERFACE_LIST {
    int count;
    WLAN_INTERFACE interfaces[WLAN_MAX_INTERFACES];
} WLAN_INTERFACE_LIST;

int wlanOpenHandle(uint32_t clientVersion, uintptr_t* handle);
int wlanCloseHandle(uintptr_t handle);
// Allocates the list; free it with wlanFreeMemory.
int wlanEnumInterfaces(uintptr_t handle, WLAN_INTERFACE_LIST** list);
void wlanFreeMemory(void* memory);
// This platform has no WLAN modes to set: the request is recorded, logged as
// changing nothing, and answered with WLAN_ERROR_NOT_SUPPORTED.
#define WLAN_ERROR_NOT_SUPPORTED 50
int wlanSetInterface(uintptr_t handle, const WLAN_INTERFACE* wlanInterface, int opcode,
                     uint32_t dataSize, const void* data);

// Where the interfaces are looked up (default "/sys/class/net"); tests point
// it at a folder of their own. Null restores the default.
void wlanSetInterfaceDirectory(const char* path);

typedef struct WLAN_RECORD {
    int openHandles;
    uint32_t lastClientVersion;
    int setRequests;                          // wlanSetInterface calls
    char lastSetInterface[16];
    int lastSetOpcode;
    uint32_t lastSetValue;                    // first four bytes of the data, 0 if shorter
} WLAN_RECORD;
void wlanRecord(WLAN_RECORD* record);

// qWAVE QoS flows. The stand-in library is present unless a test removed it;
// handles and flows are recorded. A socket added to a flow sends with the DSCP
// value of the flow's traffic type (its ECN bits kept) until the handle is
// closed. Results are true for success.
typedef uintptr_t QOS_HANDLE;
#define QOS_INVALID_HANDLE ((QOS_HANDLE)-1)
#define QOS_TRAFFIC_TYPE_CONTROL 5
#define QOS_NON_ADAPTIVE_FLOW 0x2

bool qosLoadLibrary(void);
void qosUnloadLibrary(void);
bool qosCreateHandle(uint16_t majorVersion, uint16_t minorVersion, QOS_HANDLE* handle);
bool qosCloseHandle(QOS_HANDLE handle);
bool qosAddSocketToFlow(QOS_HANDLE handle, int socket, const struct sockaddr* destination,
                        socklen_t destinationLength, int trafficType, uint32_t flags, uint32_t* flowId);

typedef struct QOS_RECORD {
    bool libraryLoaded;
    int openHandles;
    int flowsAdded;
    int lastSocket;
    int lastTrafficType;
    uint32_t lastFlags;
    bool lastHadDestination;
    struct sockaddr_storage lastDestination;
} QOS_RECORD;
void qosRecord(QOS_RECORD* record);
// Whether qosLoadLibrary finds the library (true unless a test said false).
void qosSetLibraryPresent(bool present);

// The system version test: whether the system is at least major.minor with
// at least the given service pack (compared in that order). The stand-in
// answers for the version a test chose, Windows 10.0 without service pack
// unless told otherwise.
bool systemVersionAtLeast(uint32_t major, uint32_t minor, uint16_t servicePackMajor);
void systemVersionSet(uint32_t major, uint32_t minor, uint16_t servicePackMajor);
