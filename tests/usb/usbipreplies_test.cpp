// Readers of the remote PC's virtual-USB replies, the device list model and
// the product rules that route mouse and keyboard input.

#include "usb/usbdevicelistmodel.h"
#include "usb/usbipmanager.h"
#include "usb/usbipreplies.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <ostream>

namespace {

// Checks the pure readers in UsbIpReplies against hand-written replies, then the device list model
// and the product-name rules of UsbIpManager. Each reader takes raw reply bytes and returns a
// plain struct. In that struct, isJson separates text that failed to parse from JSON that only
// lacks fields, and success comes from a status string equal to "success". Table cases feed one
// reply per row and compare every field; SshInfoCase is that row for parseSshInfo. The model tests
// drive setDevices and updateDeviceConnected and watch the reset and change signals they emit.
struct SshInfoCase {
    const char* name;
    const char* reply;
    bool isJson;
    bool success;
    int port;
    const char* user;
    const char* password;
};

// Test names, not bytes, in the CTest listing.
void PrintTo(const SshInfoCase& c, std::ostream* os)
{
    *os << c.name;
}


class SshInfoTest : public ::testing::TestWithParam<SshInfoCase> {};

// Parses the row's reply once and compares all five fields; an empty expected username or password
// means the reply gave no readable text for that key.
TEST_P(SshInfoTest, ReadsWhatTheReplyHolds)
{
    const SshInfoCase& c = GetParam();
    const UsbIpReplies::SshInfo info = UsbIpReplies::parseSshInfo(QByteArray(c.reply));
    EXPECT_EQ(info.isJson, c.isJson);
    EXPECT_EQ(info.success, c.success);
    EXPECT_EQ(info.port, c.port);
    EXPECT_EQ(info.username, QString::fromUtf8(c.user));
    EXPECT_EQ(info.password, QString::fromUtf8(c.password));
}

// The name generator returns each row's name, so names must be unique and use only the characters
// gtest accepts. StatusOtherThanSuccess still yields port 22: the port is read whatever the
// status. NotJson and Empty leave every field at its default.
INSTANTIATE_TEST_SUITE_P(
    Cases, SshInfoTest,
    ::testing::Values(
        SshInfoCase {"Complete", R"({"status":"success","port":"2222","username":"u","password":"p"})", true, true,
                     2222, "u", "p"},
        // The port is text; a JSON number reads as 0 (the library then keeps 22).
        SshInfoCase {"PortAsNumber", R"({"status":"success","port":2222,"username":"u","password":"p"})", true,
                     true, 0, "u", "p"},
        SshInfoCase {"PortNotDecimal", R"({"status":"success","port":"0x16"})", true, true, 0, "", ""},
        SshInfoCase {"StatusOtherThanSuccess", R"({"status":"error","port":"22"})", true, false, 22, "", ""},
        SshInfoCase {"StatusMissing", R"({"port":"22"})", true, false, 22, "", ""},
        SshInfoCase {"StatusNotAString", R"({"status":true})", true, false, 0, "", ""},
        SshInfoCase {"NotJson", "<root status_code=\"200\"/>", false, false, 0, "", ""},
        // A JSON document all the same: read as an object without members.
        SshInfoCase {"JsonArray", R"(["success"])", true, false, 0, "", ""},
        SshInfoCase {"Empty", "", false, false, 0, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// redactedSshInfo builds the log text for a reply: the keys and the username stay visible while
// the password value is withheld.
TEST(SshInfoLogTest, ThePasswordNeverAppears)
{
    const QByteArray reply = R"({"status":"success","port":"22","username":"kivo","password":"hunter2-secret"})";
    const QString logged = UsbIpReplies::redactedSshInfo(reply);
    EXPECT_FALSE(logged.contains(QStringLiteral("hunter2-secret")));
    EXPECT_TRUE(logged.contains(QStringLiteral("kivo")));
    EXPECT_TRUE(logged.contains(QStringLiteral("\"password\"")));
    // Malformed text is shown by its length only: it may hold the password.
    const QString broken = UsbIpReplies::redactedSshInfo(R"({"password":"hunter2-secret",)");
    // Only the length of the broken text is shown, so no fragment of the password value appears
    // either.
    EXPECT_FALSE(broken.contains(QStringLiteral("hunter2")));
}

// Both accepted forms decode to the raw 32-byte digest. One is SHA256: followed by unpadded
// base64, 43 characters for 32 bytes. The other is 64 hex digits in either letter case.
TEST(SshInfoHostKeyTest, AcceptsOpenSshAndHexadecimalForms)
{
    // A fixed 32-byte value, so both encodings below are derived from the same bytes.
    const QByteArray key = QByteArray::fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    const QString openSsh =
        QStringLiteral("SHA256:") + QString::fromLatin1(key.toBase64(QByteArray::OmitTrailingEquals));
    EXPECT_EQ(UsbIpReplies::hostKeyFromText(openSsh), key);
    EXPECT_EQ(UsbIpReplies::hostKeyFromText(QString::fromLatin1(key.toHex())), key);
    EXPECT_EQ(UsbIpReplies::hostKeyFromText(QString::fromLatin1(key.toHex().toUpper())), key);
    // Neither form: kept, and never 32 bytes that a real key could match.
    EXPECT_NE(UsbIpReplies::hostKeyFromText(QStringLiteral("SHA256:abc")).size(), 32);
    // A value with nothing after the prefix, or only blanks, is still a key
    // that no server can match: an empty one would accept any server.
    for (const char* blank : {"SHA256:", " ", "SHA256:  ", " SHA256: "}) {
        const QByteArray kept = UsbIpReplies::hostKeyFromText(QString::fromLatin1(blank));
        EXPECT_FALSE(kept.isEmpty()) << blank;
        EXPECT_NE(kept.size(), 32) << blank;
        // The same rule holds through parseSshInfo: a host_key_sha256 string that is present, even
        // if blank, sets hasHostKey and leaves a non-empty key.
        const auto blankInfo = UsbIpReplies::parseSshInfo(
            QStringLiteral(R"({"status":"success","host_key_sha256":"%1"})").arg(QString::fromLatin1(blank)).toUtf8());
        EXPECT_TRUE(blankInfo.hasHostKey) << blank;
        EXPECT_FALSE(blankInfo.hostKeySha256.isEmpty()) << blank;
    }

    const auto info = UsbIpReplies::parseSshInfo(
        QStringLiteral(R"({"status":"success","host_key_sha256":"%1"})").arg(openSsh).toUtf8());
    EXPECT_TRUE(info.hasHostKey);
    EXPECT_EQ(info.hostKeySha256, key);
    // An empty string and a number both leave hasHostKey false.
    EXPECT_FALSE(UsbIpReplies::parseSshInfo(R"({"status":"success","host_key_sha256":""})").hasHostKey);
    EXPECT_FALSE(UsbIpReplies::parseSshInfo(R"({"status":"success","host_key_sha256":5})").hasHostKey);
}

// parseImportReply takes port only from a JSON number: a missing key or a string port gives -1,
// while 0 is kept as a real port. The message is read from a failed reply.
TEST(ImportReplyTest, PortIsANumberOrMinusOne)
{
    struct Case {
        const char* reply;
        bool isJson;
        bool success;
        int port;
        const char* message;
    };
    const Case cases[] = {
        {R"({"status":"success","port":7})", true, true, 7, ""},
        {R"({"status":"success","port":0})", true, true, 0, ""},
        {R"({"status":"success"})", true, true, -1, ""},
        {R"({"status":"success","port":"7"})", true, true, -1, ""},
        {R"({"status":"error","message":"busy"})", true, false, -1, "busy"},
        {"not json", false, false, -1, ""},
    };
    // Each check prints the reply text so a failure names its row.
    for (const Case& c : cases) {
        const auto reply = UsbIpReplies::parseImportReply(QByteArray(c.reply));
        EXPECT_EQ(reply.isJson, c.isJson) << c.reply;
        EXPECT_EQ(reply.success, c.success) << c.reply;
        EXPECT_EQ(reply.port, c.port) << c.reply;
        EXPECT_EQ(reply.message, QString::fromUtf8(c.message)) << c.reply;
    }
}

TEST(DeviceListTest, ReadsEveryFieldAndMarksAttachedDevices)
{
    const QByteArray reply = R"({"status":"success","devices":[
        {"client_id":"c","client_ip":"10.0.0.2","busid":"3-1","path":"/sys/3-1","busnum":3,"devnum":2,
         "idVendor":1133,"idProduct":49271,"manufacturer":"Logi","product":"USB Receiver","serial":"A1"},
        {"busid":"3-2","busnum":"3","devnum":2.5},
        7
    ]})";
    // Only 3-2 is in the attached list, so the first device stays unconnected and the second is
    // marked.
    const auto list = UsbIpReplies::parseDeviceList(reply, {QStringLiteral("3-2")});
    ASSERT_TRUE(list.isJson && list.success);
    // All three array elements become rows, the bare number 7 included.
    ASSERT_EQ(list.devices.size(), 3);
    const UsbDeviceInfo& full = list.devices[0];
    EXPECT_EQ(full.clientId, QStringLiteral("c"));
    EXPECT_EQ(full.clientIp, QStringLiteral("10.0.0.2"));
    EXPECT_EQ(full.path, QStringLiteral("/sys/3-1"));
    EXPECT_EQ(full.busnum, 3);
    EXPECT_EQ(full.devnum, 2);
    EXPECT_EQ(full.idVendor, 1133);
    EXPECT_EQ(full.idProduct, 49271);
    EXPECT_EQ(full.manufacturer, QStringLiteral("Logi"));
    EXPECT_EQ(full.product, QStringLiteral("USB Receiver"));
    EXPECT_EQ(full.serial, QStringLiteral("A1"));
    EXPECT_FALSE(full.isConnected);
    // A number given as a string, or not whole, shows 0.
    EXPECT_EQ(list.devices[1].busnum, 0);
    EXPECT_EQ(list.devices[1].devnum, 0);
    EXPECT_TRUE(list.devices[1].isConnected);
    // An element that is no object is an empty device.
    EXPECT_TRUE(list.devices[2].busid.isEmpty());

    // A missing devices key yields no rows, a status other than success fails even with devices
    // present, and text that does not parse clears isJson.
    EXPECT_TRUE(UsbIpReplies::parseDeviceList(R"({"status":"success"})", {}).devices.isEmpty());
    EXPECT_FALSE(UsbIpReplies::parseDeviceList(R"({"status":"fail","devices":[{}]})", {}).success);
    EXPECT_FALSE(UsbIpReplies::parseDeviceList("[", {}).isJson);
}

// Builds the smallest record the model tests need; busnum 3 gives the busnum role a value to read
// back.
UsbDeviceInfo device(const QString& busid, const QString& product)
{
    UsbDeviceInfo info;
    info.busid = busid;
    info.product = product;
    info.busnum = 3;
    return info;
}

// The roles sit above Qt::UserRole (256): 257 is clientId and 268 isConnected. Role 256, role 269
// and Qt::DisplayRole are all unanswered.
TEST(DeviceListModelTest, RolesRowsAndInvalidIndexes)
{
    UsbDeviceListModel model;
    const QHash<int, QByteArray> roles = model.roleNames();
    EXPECT_EQ(roles.size(), 12);
    EXPECT_EQ(roles.value(257), QByteArray("clientId"));
    EXPECT_EQ(roles.value(259), QByteArray("busid"));
    EXPECT_EQ(roles.value(266), QByteArray("product"));
    EXPECT_EQ(roles.value(268), QByteArray("isConnected"));

    // setDevices replaces the whole list with a single model reset, not row inserts.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    model.setDevices({device(QStringLiteral("3-1"), QStringLiteral("Mouse")), device(QStringLiteral("3-2"), {})});
    EXPECT_EQ(resets.size(), 1);
    EXPECT_EQ(model.rowCount(), 2);
    // A list model has no children: asking with a valid parent index gives zero rows.
    EXPECT_EQ(model.rowCount(model.index(0)), 0);
    EXPECT_EQ(model.data(model.index(0), 259), QVariant(QStringLiteral("3-1")));
    EXPECT_EQ(model.data(model.index(0), 261), QVariant(3));
    EXPECT_EQ(model.data(model.index(0), 268), QVariant(false));
    // The type is checked as well as the value: isConnected comes back as a bool QVariant.
    EXPECT_EQ(model.data(model.index(0), 268).typeId(), QMetaType::Bool);
    for (int role : {256, 269, int(Qt::DisplayRole)}) {
        EXPECT_FALSE(model.data(model.index(0), role).isValid()) << role;
    }
    // Row 2 is past the two rows, and a default QModelIndex has no row; both give an invalid
    // QVariant.
    EXPECT_FALSE(model.data(model.index(2), 259).isValid());
    EXPECT_FALSE(model.data(QModelIndex(), 259).isValid());
}

// Rows 1 and 2 share busid 3-1. Only row 1, the first match, changes, and dataChanged spans that
// single row with role 268 alone.
TEST(DeviceListModelTest, UpdateDeviceConnectedChangesTheFirstMatchOnly)
{
    UsbDeviceListModel model;
    model.setDevices({device(QStringLiteral("x"), {}), device(QStringLiteral("3-1"), {}),
                      device(QStringLiteral("3-1"), {})});
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    model.updateDeviceConnected(QStringLiteral("3-1"), true);
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(changes[0][0].value<QModelIndex>().row(), 1);
    EXPECT_EQ(changes[0][1].value<QModelIndex>().row(), 1);
    EXPECT_EQ(changes[0][2].value<QList<int>>(), QList<int> {268});
    EXPECT_TRUE(model.devices()[1].isConnected);
    EXPECT_FALSE(model.devices()[2].isConnected);
    // An unknown busid changes nothing and emits no signal.
    model.updateDeviceConnected(QStringLiteral("nope"), true);
    EXPECT_EQ(changes.size(), 1);
}

// Words in the product name are matched regardless of letter case, Korean words included. Receiver
// and composite names count as both mouse and keyboard, and an empty name as neither.
TEST(ProductRulesTest, MouseAndKeyboardWords)
{
    struct Case {
        const char* product;
        bool mouse;
        bool keyboard;
    };
    const Case cases[] = {
        {"Gaming MOUSE", true, false},
        {"무선 마우스", true, false},
        {"Pointing Stick", true, false},
        {"Trackball", true, false},
        {"Apple TrackPad", true, false},
        {"Mechanical Keyboard", false, true},
        {"기계식 키보드", false, true},
        {"USB KBD", false, true},
        {"Unifying RECEIVER", true, true},
        {"Composite Device", true, true},
        {"DataTraveler", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        const QString product = QString::fromUtf8(c.product);
        EXPECT_EQ(UsbIpManager::isMouseProduct(product), c.mouse) << c.product;
        EXPECT_EQ(UsbIpManager::isKeyboardProduct(product), c.keyboard) << c.product;
    }
}

}
