// The remote PC's virtual-USB replies ("ssh/info", "usbip/import",
// "usbip/devlist") with any bytes: each reader, the log form of the SSH
// reply, and the device list model fed with what the reader made.

#include "usb/usbdevicelistmodel.h"
#include "usb/usbipreplies.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int argc = 1;
    static char name[] = "usbip_replies";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    (void)app;

    const QByteArray reply(reinterpret_cast<const char*>(data), qsizetype(size));
    const UsbIpReplies::SshInfo info = UsbIpReplies::parseSshInfo(reply);
    // The password never reaches the log text.
    if (info.isJson) {
        const QJsonObject logged =
            QJsonDocument::fromJson(UsbIpReplies::redactedSshInfo(reply).toUtf8()).object();
        if (logged.contains(QLatin1String("password"))
            && logged.value(QLatin1String("password")).toString() != QLatin1String("<redacted>")) {
            abort();
        }
    }
    if (info.hasHostKey && info.hostKeySha256.isEmpty()) {
        abort();
    }
    const UsbIpReplies::ImportReply import = UsbIpReplies::parseImportReply(reply);
    if (!import.isJson && (import.success || import.port != -1)) {
        abort();
    }

    const UsbIpReplies::DeviceList list = UsbIpReplies::parseDeviceList(reply, {QStringLiteral("1-1")});
    UsbDeviceListModel model;
    model.setDevices(list.devices);
    for (int row = 0; row <= model.rowCount(); ++row) {
        for (int role = 256; role <= 269; ++role) {
            (void)model.data(model.index(row), role);
        }
    }
    if (!list.devices.isEmpty()) {
        model.updateDeviceConnected(list.devices.first().busid, true);
        if (!model.devices().first().isConnected) {
            abort();
        }
    }
    return 0;
}
