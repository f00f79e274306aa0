/*
 * Gives each frontend test a fresh network manager, a controller built on it and a probe into that
 * controller, and runs the test binary against its own settings store with service addresses that
 * refuse every connection. SetUp builds the three in dependency order, because the controller
 * takes the network manager and the probe takes the controller. TearDown destroys them in reverse.
 * The URL sink is one object for the whole process, and main registers it as the desktop's http
 * and https handler. The helpers read the window's row models and the queued dialogs through the
 * probe.
 */
#include "frontendtestsupport.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QSettings>
#include <QTemporaryDir>

#include "shell/datapaths.h"
#include "ui/bridge/kivoui.h"

UrlSink& UrlSink::instance()
{
    // A function-local static is built on first use and is the same object for every test, so the
    // pointer given to QDesktopServices in main stays valid.
    static UrlSink sink;
    return sink;
}

void FrontendTest::SetUp()
{
    // The sink outlives each test, so its list is emptied here and each test sees only the URLs it
    // opened itself.
    UrlSink::instance().opened.clear();
    network = std::make_unique<NetworkManager>();
    frontend = std::make_unique<SlintFrontend>(*network);
    probe = std::make_unique<SlintFrontendProbe>(*frontend);
    // A fatal assertion in SetUp skips the test body, so window() never dereferences a null
    // window, and the bridge's error text is shown.
    ASSERT_NE(probe->ui->window, nullptr) << probe->ui->windowError.toStdString();
}

void FrontendTest::TearDown()
{
    // Reverse order of construction: the probe holds references into the controller, and the
    // controller was given the network manager.
    probe.reset();
    frontend.reset();
    network.reset();
}

static std::vector<kivo_launcher::ItemRow> rowsOf(const kivo_ui::Model& model)
{
    std::vector<kivo_launcher::ItemRow> rows;
    for (size_t i = 0; i < model.rowCount(); ++i) {
        // An absent row becomes a default Value rather than being skipped, so index i of the
        // result still matches row i of the model.
        rows.push_back(kivo_launcher::ItemRow::fromValue(model.row(i).value_or(kivo_ui::Value())));
    }
    return rows;
}

std::vector<kivo_launcher::ItemRow> FrontendTest::itemRows() const
{
    return rowsOf(window().item_rows());
}

std::vector<kivo_launcher::ItemRow> FrontendTest::noticeRows() const
{
    return rowsOf(window().notice_rows());
}

void FrontendTest::rebuild()
{
    probe->rebuildDirtyParts();
}

QStringList FrontendTest::queuedKinds() const
{
    QStringList kinds;
    for (const DialogRequest& request : probe->dialogQueue) {
        kinds.append(request.kind);
    }
    return kinds;
}

// A Qt GUI application on the offscreen platforms (Qt's and the UI
// toolkit's), with a settings store of its own and rental service and data
// server addresses that refuse every connection.
int main(int argc, char** argv)
{
    QTemporaryDir settingsDir;
    // The temporary directory is removed when main returns; if it cannot be made, exit code 2 ends
    // the run before any test starts.
    if (!settingsDir.isValid()) {
        return 2;
    }
    // Both formats are redirected, so neither native nor INI settings reach the user's real store.
    for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        QSettings::setPath(format, QSettings::UserScope, settingsDir.filePath(QStringLiteral("user")));
        QSettings::setPath(format, QSettings::SystemScope, settingsDir.filePath(QStringLiteral("system")));
    }
    QCoreApplication::setOrganizationName(QStringLiteral("KiVoTests"));
    QCoreApplication::setApplicationName(QStringLiteral("frontend"));
    qputenv("KIVO_TEST_SETTINGS_DIR", settingsDir.path().toUtf8());
    // The box-art cache goes below the same directory.
    qputenv("XDG_CACHE_HOME", settingsDir.filePath(QStringLiteral("cache")).toUtf8());
    qputenv("KIVO_STUN_SERVER", "127.0.0.1");
    qputenv("KIVO_CONNECTION_TEST_SERVER", "127.0.0.1");
    qputenv(NetworkManager::kAllowPlainLoopbackEnv, "1");
    // Offscreen is only the default; a platform chosen by the caller's environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // A default-constructed QSettings uses the organisation and application names, so those must
    // be set before this line.
    QSettings().setValue(QLatin1String(NetworkManager::kBaseUrlKey), QStringLiteral("http://127.0.0.1:9"));
    // The data server's downloads (gamepad mappings, compatibility list) go nowhere.
    QSettings().setValue(QStringLiteral("endpoints/dataServerBase"), QStringLiteral("https://127.0.0.1:9"));

    // This runs before the QGuiApplication exists; failure ends with exit code 3, which tells it
    // apart from the directory failure.
    if (!kivo_ui::useOffscreenPlatform().ok()) {
        return 3;
    }
    QGuiApplication app(argc, argv);
    DataPaths::initialize(false);
    // Each opened URL is delivered to the sink's slot named open, which records it instead of
    // starting a browser.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &UrlSink::instance(), "open");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &UrlSink::instance(), "open");
    // QGuiApplication has already removed the options Qt recognises from argv, so gtest parses
    // what remains.
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
