#include "core/platform.h"
#include "core/platformstandins.h"

#include "logcapture.h"
#include "nettestutil.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

namespace {

// A folder laid out like /sys/class/net with the given interfaces.
class FakeInterfaces {
public:
    // mkdtemp needs a writable array ending in XXXXXX and replaces those characters in place; root
    // copies the result before the array goes out of scope.
    FakeInterfaces()
    {
        char path[] = "/tmp/kivo-net-XXXXXX";
        root = mkdtemp(path);
    }
    ~FakeInterfaces()
    {
        // The interface directory is reset before the folder is removed, so no later call
        // enumerates a deleted path.
        wlanSetInterfaceDirectory(nullptr);
        // The single quotes keep the path one shell argument; the (void)! form silences the
        // unused-result warning on system.
        std::string command = "rm -rf '" + root + "'";
        (void)!system(command.c_str());
    }
    // An interface is a folder under root; a wireless subfolder marks it as wireless and the
    // operstate file holds its state text, such as "up" or "down".
    void add(const std::string& name, bool wireless, const char* operstate)
    {
        std::string folder = root + "/" + name;
        mkdir(folder.c_str(), 0700);
        if (wireless) {
            mkdir((folder + "/wireless").c_str(), 0700);
        }
        std::ofstream(folder + "/operstate") << operstate << "\n";
    }
    std::string root;
};

TEST(CoreLowLatencyMode, StreamingModeGoesOnForConnectedWirelessInterfacesOnly)
{
    FakeInterfaces interfaces;
    // The three interfaces cover each reason to skip: eth0 is up but wired, wlan0 is wireless but
    // down, and only wlan1 is both.
    interfaces.add("eth0", false, "up");
    interfaces.add("wlan0", true, "down");
    interfaces.add("wlan1", true, "up");
    wlanSetInterfaceDirectory(interfaces.root.c_str());

    coretest::LogCapture log;
    WLAN_RECORD before;
    wlanRecord(&before);
    TIMER_PERIOD_RECORD timerBefore;
    timerPeriodRecord(&timerBefore);

    ASSERT_EQ(platformStartup(), 0);
    WLAN_RECORD during;
    wlanRecord(&during);
    TIMER_PERIOD_RECORD timerDuring;
    timerPeriodRecord(&timerDuring);
    // Startup opens one WLAN handle, sends exactly one set request (streaming mode, value 1) to
    // wlan1 and begins one 1 ms timer period.
    EXPECT_EQ(during.openHandles, before.openHandles + 1);
    EXPECT_EQ(during.lastClientVersion, (uint32_t)WLAN_CLIENT_VERSION_2);
    EXPECT_EQ(during.setRequests, before.setRequests + 1);
    EXPECT_STREQ(during.lastSetInterface, "wlan1");
    EXPECT_EQ(during.lastSetOpcode, WLAN_OPCODE_MEDIA_STREAMING_MODE);
    EXPECT_EQ(during.lastSetValue, 1u);
    EXPECT_EQ(timerDuring.activePeriods, timerBefore.activePeriods + 1);
    EXPECT_EQ(timerDuring.lastPeriodMs, 1u);
    // Only the connected wireless interface is asked; this platform has no
    // such mode, which is what the log says (and not that it was set).
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WLAN interface wlan1: no low latency mode on this platform, nothing changed\n"});

    platformShutdown();
    WLAN_RECORD after;
    wlanRecord(&after);
    TIMER_PERIOD_RECORD timerAfter;
    timerPeriodRecord(&timerAfter);
    // Shutdown closes the handle and ends the timer period, bringing both counts back to the
    // readings taken before startup.
    EXPECT_EQ(after.openHandles, before.openHandles);
    EXPECT_EQ(timerAfter.activePeriods, timerBefore.activePeriods);
}

TEST(CoreLowLatencyMode, FailedEnumerationClosesTheHandleAtOnce)
{
    // A folder that does not exist makes interface enumeration fail.
    wlanSetInterfaceDirectory("/nonexistent/kivo");
    WLAN_RECORD before;
    wlanRecord(&before);
    beginWlanStreamingMode();
    WLAN_RECORD during;
    wlanRecord(&during);
    // Equal handle counts while streaming mode should be on show that the handle opened for
    // enumeration was closed again inside beginWlanStreamingMode, and no set request went out.
    EXPECT_EQ(during.openHandles, before.openHandles);
    EXPECT_EQ(during.setRequests, before.setRequests);
    // The end call must be harmless after a begin that did nothing; the directory is reset so
    // later tests do not see the bad path.
    endWlanStreamingMode();
    wlanSetInterfaceDirectory(nullptr);

    TIMER_PERIOD_RECORD timer;
    timerPeriodRecord(&timer);
    EXPECT_EQ(timer.activePeriods, 0);
}

TEST(CoreQosStandIn, RecordsHandlesAndFlows)
{
    QOS_HANDLE handle = QOS_INVALID_HANDLE;
    // Before qosLoadLibrary, creating a handle fails and leaves the output at QOS_INVALID_HANDLE.
    EXPECT_FALSE(qosCreateHandle(1, 0, &handle)) << "no handle before the library is loaded";
    EXPECT_EQ(handle, QOS_INVALID_HANDLE);

    ASSERT_TRUE(qosLoadLibrary());
    ASSERT_TRUE(qosCreateHandle(1, 0, &handle));
    EXPECT_NE(handle, QOS_INVALID_HANDLE);

    sockaddr_storage destination = addressOf("127.0.1.9", 47999);
    uint32_t flowId = 0;
    ASSERT_TRUE(qosAddSocketToFlow(handle, 42, (sockaddr*)&destination, sizeof(sockaddr_in),
                                   QOS_TRAFFIC_TYPE_CONTROL, QOS_NON_ADAPTIVE_FLOW, &flowId));
    EXPECT_NE(flowId, 0u);
    QOS_RECORD record;
    qosRecord(&record);
    EXPECT_TRUE(record.libraryLoaded);
    EXPECT_EQ(record.openHandles, 1);
    EXPECT_EQ(record.flowsAdded, 1);
    EXPECT_EQ(record.lastSocket, 42);
    EXPECT_EQ(record.lastTrafficType, QOS_TRAFFIC_TYPE_CONTROL);
    EXPECT_EQ(record.lastFlags, (uint32_t)QOS_NON_ADAPTIVE_FLOW);
    EXPECT_TRUE(record.lastHadDestination);
    EXPECT_EQ(addressText(record.lastDestination), "127.0.1.9");

    // A null destination with length 0 is accepted and recorded as having no destination.
    EXPECT_TRUE(qosAddSocketToFlow(handle, 43, nullptr, 0, QOS_TRAFFIC_TYPE_CONTROL, 0, &flowId));
    qosRecord(&record);
    EXPECT_FALSE(record.lastHadDestination);

    EXPECT_TRUE(qosCloseHandle(handle));
    EXPECT_FALSE(qosCloseHandle(QOS_INVALID_HANDLE));
    qosUnloadLibrary();
    qosRecord(&record);
    // openHandles is 0 because of the close above; unloading is what clears libraryLoaded.
    EXPECT_EQ(record.openHandles, 0);
    EXPECT_FALSE(record.libraryLoaded);
}

}
