// The server read by a second, unrelated client: PyPI's pure-Python `usbip`
// package (tests/fakes/usbip_libclient drives its host API). It lists, imports
// each device the way its libusb-shaped open does (device descriptor, then
// SET_CONFIGURATION), reads the descriptors and one interrupt report each.

#include "usbipfixture.h"

#include "support/qt_printers.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>

namespace {

// Runs the Python client as a child process and returns its stdout one JSON line at a time. The
// test can release the client at each step with go(). The child's stderr goes to the test's own.
class LineProcess {
public:
    explicit LineProcess(quint16 port)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The two directories are joined with ':' by literal concatenation at compile time, so
        // `python3 -m` finds both usbip_libclient and the usbip package.
        environment.insert("PYTHONPATH", QStringLiteral(KIVO_FAKES_DIR ":" KIVO_PYTHON_USBIP_DIR));
        // This keeps the child from writing .pyc files into those directories.
        environment.insert("PYTHONDONTWRITEBYTECODE", "1");
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // start() does not wait for the process. A launch that fails shows up later, when next()
        // sees NotRunning and returns "no answer".
        m_process.start("/usr/bin/python3", {"-m", "usbip_libclient", "--port", QString::number(port)});
    }

    ~LineProcess()
    {
        // Closing stdin ends the child's input. If it does not exit within 5 s it is killed, and
        // the second wait lets it end before m_process is destroyed.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // The next line as JSON, serving this thread's event loop meanwhile.
    QJsonObject next()
    {
        QDeadlineTimer deadline(15000);
        while (!m_output.contains('\n')) {
            // Output written just before a timeout or an exit is read once more here. A complete
            // line still counts as an answer.
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning) {
                m_output.append(m_process.readAllStandardOutput());
                if (!m_output.contains('\n')) {
                    // No step of the test expects this event, so the ASSERT that follows fails and
                    // prints it.
                    return {{"event", "no answer"}};
                }
                break;
            }
            // This keeps work queued on this thread's event loop running while the test waits on
            // the child.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            m_output.append(m_process.readAllStandardOutput());
            QThread::usleep(500);
        }
        // Only the first line is consumed. Any lines after it stay in m_output for later calls. A
        // line that is not a JSON object yields an empty object, which fails the event check.
        const qsizetype end = m_output.indexOf('\n');
        const QByteArray line = m_output.left(end);
        m_output.remove(0, end + 1);
        return QJsonDocument::fromJson(line).object();
    }

    // The script waits for this line before it reads a report, which lets the test make its input
    // first.
    void go() { m_process.write("go\n"); }

private:
    QProcess m_process;
    QByteArray m_output;
};

using UsbIpLibraryClient = UsbIpFixture;

TEST_F(UsbIpLibraryClient, ImportsBothDevicesAndReadsTheirReports)
{
    // Without the package's host module the child could not run, so the test is skipped rather
    // than failed.
    if (!QFileInfo::exists(QStringLiteral(KIVO_PYTHON_USBIP_DIR "/usbip/host.py"))) {
        GTEST_SKIP() << "PyPI's usbip package is not installed (scripts/setup.d/usb-pyclient.sh)";
    }
    LineProcess library(server->serverPort());

    QJsonObject list = library.next();
    ASSERT_EQ(list.value("event").toString(), "list") << QJsonDocument(list).toJson().toStdString();
    // The comparison uses compact JSON, so the key order, the device order and the spacing must
    // all match exactly.
    EXPECT_EQ(QJsonDocument(list.value("devices").toArray()).toJson(QJsonDocument::Compact),
              R"([{"busid":"1-1","idProduct":49948,"idVendor":1133,"interfaces":[[3,1,1]]},)"
              R"({"busid":"1-2","idProduct":49734,"idVendor":1133,"interfaces":[[3,1,2]]}])");

    // There is one row per device, in the order the script reports them. The descriptor fields are
    // compared as hex text, and reportLength is given in bytes.
    struct Expected {
        const char* device;
        const char* deviceDescriptor;
        const char* configuration;
        const char* product;
        int reportLength;
        std::function<void()> input;
        const char* report;
    };
    const std::vector<Expected> devices = {
        {"keyboard", "12010002000000086d041cc3006401020001", "09022200010100a032090400000103010100092111010001222e000705810308" "0020",
         "1a0355005300420020004b006500790062006f00610072006400", 46,
         [this] { server->sendKeyboardReport(0x02, "\x1d", 1); },
         "02001d0000000000"},
        {"mouse", "12010002000000086d0446c2014901020001", "090222000101008064090400000103010200092111010001224000070581030700" "10",
         "260347006100" "6d0069006e00670020004d006f007500730065002000470033003000300073" "00", 64,
         [this] { server->sendMouseMotion(-300, 2, -1); }, "00d4fe0200ff"},
    };
    // The script emits descriptors, ready and report for the keyboard before it starts on the
    // mouse, so next() here follows the table's order.
    for (const Expected& expected : devices) {
        // Failures inside the loop are labelled with the device name.
        SCOPED_TRACE(expected.device);
        QJsonObject read = library.next();
        ASSERT_EQ(read.value("event").toString(), "descriptors") << QJsonDocument(read).toJson().toStdString();
        EXPECT_EQ(read.value("device").toString(), expected.device);
        EXPECT_EQ(read.value("idVendor").toInt(), 0x046D);
        EXPECT_EQ(read.value("device_descriptor").toString(), expected.deviceDescriptor);
        EXPECT_EQ(read.value("configuration").toString(), expected.configuration);
        EXPECT_EQ(read.value("manufacturer").toString(), "12034c006f006700690074006500630068" "00");
        EXPECT_EQ(read.value("product").toString(), expected.product);
        // The hex text has two digits per byte, so a 46-byte report descriptor must be 92
        // characters long.
        EXPECT_EQ(read.value("report").toString().size(), expected.reportLength * 2);

        QJsonObject ready = library.next();
        ASSERT_EQ(ready.value("event").toString(), "ready");
        // The input is made between "ready" and go(), so it comes after the library's open and is
        // the report the script reads.
        expected.input();
        library.go();
        QJsonObject report = library.next();
        ASSERT_EQ(report.value("event").toString(), "report") << QJsonDocument(report).toJson().toStdString();
        // The library's open() sent SET_CONFIGURATION, which dropped the
        // import's report: the first report is the input made afterwards.
        EXPECT_EQ(report.value("data").toString(), expected.report);
    }
    // After both devices the script ends with "done". Any other event, or "no answer", fails here.
    EXPECT_EQ(library.next().value("event").toString(), "done");
}

}
