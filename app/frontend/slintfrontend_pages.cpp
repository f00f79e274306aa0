// Page builders: each copies the controller's state into the window from
// scratch, replacing a model's rows in one step, and writes a scalar window
// property only when its value changed.

#include "frontend/slintfrontend.h"

#include "backend/appmodel.h"
#include "backend/computermanager.h"
#include "backend/nvcomputer.h"
#include "frontend/settingspagemodel.h"

#include <QProcess>
#include <QReadLocker>
#include <QRegularExpression>

#include <string>
#include <vector>

using kivo_launcher::ItemRow;

namespace {

// Converts a QString to std::string with QString::toStdString, which encodes UTF-8; every text
// that reaches the window or an ItemRow passes through here.
std::string utf8(const QString& text)
{
    return text.toStdString();
}

// Writes a text property when the window holds another value.
void writeText(const kivo_launcher::KiVoWindow& window, std::string_view property, const QString& value,
               kivo_ui::Status (kivo_launcher::KiVoWindow::*setter)(std::string_view) const)
{
    // The property name is used only to read the current value back, and the member-function
    // pointer does the write, so one helper serves every text property. The name and setter must
    // refer to the same property, or the comparison runs against another value and writes get
    // skipped or repeated.
    const std::string wanted = utf8(value);
    if (window.text(property) != wanted) {
        (window.*setter)(wanted);
    }
}

// Same read-compare-write as writeText, for boolean properties: the setter runs only when
// window.flag differs from value.
void writeFlag(const kivo_launcher::KiVoWindow& window, std::string_view property, bool value,
               kivo_ui::Status (kivo_launcher::KiVoWindow::*setter)(bool) const)
{
    if (window.flag(property) != value) {
        (window.*setter)(value);
    }
}

// Detail text for app rows whose model data has useVirtualUsb set; refreshAppList prefixes it with
// the running marker when the app is running.
const QString kVirtualUsbNotice = QStringLiteral("이는 베타서비스이며 보안프로그램에 의해 키보드 마우스가 필요한 경우 사용하는 "
                                                 "방법입니다. 가상 USB를 사용한 기술입니다. 사용에 주의를 요합니다.");

}

// Every text field is converted to UTF-8 and virtualUsb is always false here; refreshAppList is
// the caller that sets it afterwards on its own rows.
ItemRow SlintFrontend::makeItemRow(const QString& id, const QString& title, const QString& detail, const QString& value,
                                   const QString& action, bool enabled, bool active)
{
    ItemRow row;
    row.id = utf8(id);
    row.title = utf8(title);
    row.detail = utf8(detail);
    row.value = utf8(value);
    row.action = utf8(action);
    row.enabled = enabled;
    row.active = active;
    row.virtualUsb = false;
    return row;
}

// Dispatches on currentPage. On any other page the item rows are emptied, and only when a window
// exists, so rows from the page just left do not stay on screen. The three page builders check the
// window themselves.
void SlintFrontend::refreshPage()
{
    if (currentPage == QLatin1String("computers")) {
        refreshComputerList();
    } else if (currentPage == QLatin1String("apps")) {
        refreshAppList();
    } else if (currentPage == QLatin1String("usb")) {
        refreshUsbDevices();
    } else if (ui->window) {
        ui->window->set_item_rows({});
    }
}

// Builds either the list of all hosts or, when menuComputerId names a known host, that host's
// action menu; both replace the item rows in one set_item_rows call.
void SlintFrontend::refreshComputerList()
{
    if (!ui->window) {
        return;
    }
    std::vector<ItemRow> rows;
    NvComputerPtr menuHost;
    // A menu id whose host can no longer be found is cleared, so the page falls back to the full
    // list instead of a menu for a missing host.
    if (!menuComputerId.isEmpty()) {
        menuHost = findComputer(menuComputerId);
        if (!menuHost) {
            menuComputerId.clear();
        }
    }

    if (!menuHost) {
        // Rows follow the order of sortedComputerList.
        for (const NvComputerPtr& host : computerManager->sortedComputerList()) {
            QString name, uuid;
            NvComputer::OnlineStatus online;
            NvComputer::PairingStatus paired;
            int runningGameId;
            {
                // The shared fields are copied under the host's read lock, and the lock is
                // released before any strings are built, so it is held only for the copy.
                QReadLocker lock(&host->lock);
                name = host->name;
                uuid = host->uuid;
                online = host->onlineStatus;
                paired = host->pairState;
                runningGameId = host->runningGameId;
            }
            // The first matching case wins: unknown, offline, unpaired, running a game, then plain
            // online. Example: online, paired and runningGameId 5 gives "온라인 · 실행 중"; the same
            // host unpaired gives the pairing-needed text whatever its game id.
            QString status;
            if (online == NvComputer::OnlineStatus::Unknown) {
                status = QStringLiteral("상태 확인 중");
            } else if (online == NvComputer::OnlineStatus::Offline) {
                status = QStringLiteral("오프라인");
            } else if (paired != NvComputer::PairingStatus::Paired) {
                status = QStringLiteral("온라인 · 페어링 필요");
            } else if (runningGameId != 0) {
                status = QStringLiteral("온라인 · 실행 중");
            } else {
                status = QStringLiteral("온라인");
            }
            // The uuid is both id and value. A row is enabled only once the online status is
            // known, so hosts still being probed cannot be opened.
            rows.push_back(makeItemRow(uuid, name, status, uuid, QStringLiteral("open-computer"),
                                       online != NvComputer::OnlineStatus::Unknown, false));
        }
        ui->window->set_item_rows(rows);
        return;
    }

    QString name;
    NvComputer::OnlineStatus online;
    NvComputer::PairingStatus paired;
    {
        QReadLocker lock(&menuHost->lock);
        name = menuHost->name;
        online = menuHost->onlineStatus;
        paired = menuHost->pairState;
    }
    const QString id = menuComputerId;
    // Every menu row carries the host id as id, the operation name as value and "host-op" as
    // action, and each is enabled; the click handler tells the operations apart by value.
    auto entry = [&](const QString& title, const QString& detail, const char* operation) {
        rows.push_back(makeItemRow(id, title, detail, QLatin1String(operation), QStringLiteral("host-op"), true, false));
    };
    entry(QStringLiteral("← 목록으로"), name, "back");
    // Exactly one of wake, pair or apps is offered. Any status other than Online, Unknown
    // included, offers wake; online but unpaired offers pair; otherwise apps.
    if (online != NvComputer::OnlineStatus::Online) {
        entry(QStringLiteral("PC 깨우기"), QStringLiteral("Wake-on-LAN 신호를 보냅니다."), "wake");
    } else if (paired != NvComputer::PairingStatus::Paired) {
        entry(QStringLiteral("페어링"), QStringLiteral("PIN으로 이 PC와 페어링합니다."), "pair");
    } else {
        entry(QStringLiteral("앱 보기"), QString(), "apps");
    }
    entry(QStringLiteral("이름 변경"), QString(), "rename");
    entry(QStringLiteral("네트워크 연결 테스트"), QString(), "test");
    entry(QStringLiteral("상세 정보"), QString(), "details");
    entry(QStringLiteral("PC 삭제"), QString(), "delete");
    ui->window->set_item_rows(rows);
}

// Same two modes as the computer page, keyed on menuAppIndex: -1 shows the app list and a valid
// row index shows that app's menu.
void SlintFrontend::refreshAppList()
{
    if (!ui->window) {
        return;
    }
    std::vector<ItemRow> rows;
    // Without an app model the page is emptied rather than left showing older rows.
    if (!appModel) {
        ui->window->set_item_rows(rows);
        return;
    }
    const int count = appModel->rowCount();
    // An index that no longer fits the model resets to list mode. Example: the menu was open on
    // row 4 and the model shrinks to 3 rows, so menuAppIndex becomes -1.
    if (menuAppIndex < 0 || menuAppIndex >= count) {
        menuAppIndex = -1;
    }
    // Launching is blocked while a launch is in progress or the stream child runs; this gates both
    // the list rows and the menu's launch entry.
    const bool launchable = !launchInProgress && !isStreamProcessRunning();

    if (menuAppIndex < 0) {
        for (int i = 0; i < count; ++i) {
            const bool useVirtualUsb = appModelData(i, "useVirtualUsb").toBool();
            const bool running = appModelData(i, "running").toBool();
            const QString base = useVirtualUsb ? kVirtualUsbNotice : QString();
            // Detail cases: running with virtual USB gives "실행 중 · " plus the notice; running only
            // gives "실행 중"; virtual USB only gives the notice; neither gives empty text.
            QString detail = base;
            if (running) {
                detail = base.isEmpty() ? QStringLiteral("실행 중") : QStringLiteral("실행 중 · ") + base;
            }
            // The id is the model row as a decimal string, the value is the app name, and active
            // marks a running app.
            ItemRow row = makeItemRow(QString::number(i),
                                      useVirtualUsb ? QStringLiteral("가상 키보드 마우스로\n원격하기")
                                                    : QStringLiteral("원격하기"),
                                      detail, appModelData(i, "name").toString(), QStringLiteral("launch-app"),
                                      launchable, running);
            row.virtualUsb = useVirtualUsb;
            rows.push_back(std::move(row));
        }
        // An empty model gets a single reconnect row with an empty id and the "apps-reconnect"
        // action in place of a blank page.
        if (count == 0) {
            rows.push_back(makeItemRow(QString(), QStringLiteral("원격하기 목록을 불러오지 못했습니다. 다시 연결해주세요."),
                                       QString(), QString(), QStringLiteral("apps-reconnect"), true, false));
        }
        ui->window->set_item_rows(rows);
        return;
    }

    const QString id = QString::number(menuAppIndex);
    auto entry = [&](const QString& title, const QString& detail, const char* operation, bool enabled) {
        rows.push_back(makeItemRow(id, title, detail, QLatin1String(operation), QStringLiteral("app-op"), enabled, false));
    };
    entry(QStringLiteral("← 목록으로"), QString(), "back", true);
    entry(QStringLiteral("실행"), QString(), "launch", launchable);
    // The label follows the app's directLaunch flag, so the same entry both sets and clears
    // automatic launch.
    entry(appModelData(menuAppIndex, "directLaunch").toBool() ? QStringLiteral("자동 실행 해제")
                                                             : QStringLiteral("자동 실행 설정"),
          QStringLiteral("연결되면 이 항목을 바로 실행합니다."), "direct-launch", true);
    // The quit entry appears only while the model reports a nonzero running app id, and it shows
    // that app's name as detail.
    if (appModel->getRunningAppId() != 0) {
        entry(QStringLiteral("실행 중인 앱 종료"), appModel->getRunningAppName(), "quit", true);
    }
    ui->window->set_item_rows(rows);
}

void SlintFrontend::refreshUsbDevices()
{
    if (!ui->window) {
        return;
    }
    // One flag gates every device row: the session must be active, its state received, and neither
    // an operation nor a start pending.
    const bool enabled = usbSessionActive && usbStateReceived && !usbOperationPending && !usbStartPending;
    std::vector<ItemRow> rows;
    for (const UsbDeviceEntry& device : std::as_const(usbDevices)) {
        const QString state = device.connected ? QStringLiteral("연결됨") : QStringLiteral("대기 중");
        // The bus id serves as id, as value and inside the detail; a device with an empty product
        // name gets a fallback title, and active mirrors connected.
        rows.push_back(makeItemRow(device.busid,
                                   device.product.isEmpty() ? QStringLiteral("알 수 없는 디바이스") : device.product,
                                   QStringLiteral("버스 ID: %1 · %2").arg(device.busid, state), device.busid,
                                   QStringLiteral("usb-toggle"), enabled, device.connected));
    }
    ui->window->set_item_rows(rows);
}

// Notices go to the window's separate notice rows, so they are rebuilt independently of the
// current page; each row's id is its index in notices.
void SlintFrontend::refreshNotices()
{
    if (!ui->window) {
        return;
    }
    std::vector<ItemRow> rows;
    for (int i = 0; i < notices.size(); ++i) {
        rows.push_back(makeItemRow(QString::number(i), notices.at(i).title, notices.at(i).contents, QString(),
                                   QStringLiteral("notice"), true, false));
    }
    ui->window->set_notice_rows(rows);
}

// Strips every surrogate pair (any character outside the BMP), then variation selectors
// U+FE00–FE0F, the keycap mark U+20E3 and zero-width joiners. Runs of two or more spaces or tabs
// become one space, and the ends are trimmed. Example: "공지 🎉  안내" loses the pair to give three
// spaces between the words, which collapse to "공지 안내". The regexes are static, so they are
// compiled once.
QString SlintFrontend::cleanNoticeText(const QString& text)
{
    static const QRegularExpression joiners(QStringLiteral("[\\x{FE00}-\\x{FE0F}\\x{20E3}\\x{200D}]"));
    static const QRegularExpression blanks(QStringLiteral("[ \\t]{2,}"));

    QString kept;
    kept.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A high surrogate not followed by a low surrogate is kept, as is a lone low surrogate;
        // only a complete pair is dropped.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ++i; // outside the Basic Multilingual Plane (emoji and the like)
            continue;
        }
        kept.append(c);
    }
    // Removal runs after the pair scan, so joiners and selectors left between emoji that were
    // already removed go too; the blank-collapse then merges the spaces these removals leave next
    // to each other.
    kept.remove(joiners);
    kept.replace(blanks, QStringLiteral(" "));
    return kept.trimmed();
}

void SlintFrontend::refreshStatus()
{
    if (!ui->window) {
        return;
    }
    using W = kivo_launcher::KiVoWindow;
    const W& window = *ui->window;

    // Every write below goes through the compare helpers, so a refresh that finds nothing changed
    // writes no property.
    writeText(window, "page", currentPage, &W::set_page);
    writeFlag(window, "logged-in", loggedIn, &W::set_logged_in);
    writeText(window, "account-name", currentUserName, &W::set_account_name);
    // Remaining time and user info are blanked while logged out, so a logout clears them on the
    // next refresh.
    writeText(window, "user-name", loggedIn ? remainingTimeText : QString(), &W::set_user_name);
    writeText(window, "start-hint", loggedIn ? userInfoText : QString(), &W::set_start_hint);

    // These defaults are overwritten by the first matching case below. The order sets priority:
    // connection work, login, USB session states, cancelled stream, running stream, room session,
    // then the plain busy message.
    QString status = busyMessage;
    bool busy = busyMessageShown || loginInProgress;
    QString cancelText;
    const bool streamRunning = isStreamProcessRunning();
    if (connectionBusy) {
        status = connectionBusyText;
        busy = true;
        // Only the first active of auto-connect, reboot wait and the preparation timer names the
        // cancel button; with none active the cancel text stays empty.
        if (autoConnectActive) {
            cancelText = QStringLiteral("자동 접속 취소");
        } else if (rebootWaitActive) {
            cancelText = QStringLiteral("재부팅 대기 취소");
        } else if (preparationTimeoutTimer.isActive()) {
            cancelText = QStringLiteral("연결 준비 취소");
        }
    } else if (loginInProgress) {
        status = QStringLiteral("로그인 중입니다...");
        busy = true;
    } else if (streamRunning && usbSessionActive && usbStartPending) {
        status = QStringLiteral("원격 세션을 시작하는 중입니다...");
        busy = true;
        cancelText = QStringLiteral("연결 취소");
    } else if (streamRunning && usbSessionActive && usbStateReceived) {
        status = QStringLiteral("USB/IP 상태: %1").arg(usbStatusText.isEmpty() ? QStringLiteral("-") : usbStatusText);
        if (usbOperationPending) {
            status += QStringLiteral(" (처리 중...)");
        }
        busy = false;
    } else if (streamRunning && usbSessionActive) {
        status = QStringLiteral("원격 PC에 연결하는 중입니다...");
        busy = true;
        cancelText = QStringLiteral("연결 취소");
    } else if (streamRunning && streamStopRequested && streamStopWhileStarting && !streamReconnectRequested) {
        // Whatever the stopped child still reports, its stream is not coming.
        status = QStringLiteral("연결을 취소하는 중입니다...");
        busy = true;
    } else if (streamRunning) {
        const bool starting = streamStarting();
        if (!starting) {
            status = QStringLiteral("원격 세션이 별도 창에서 실행 중입니다.");
        } else if (streamReconnecting) {
            status = QStringLiteral("원격 세션에 다시 연결하는 중입니다...");
        } else {
            status = QStringLiteral("원격 세션을 시작하는 중입니다...");
        }
        // Busy follows the starting state, so a session that has fully started leaves the spinner
        // off even though the child is still running.
        busy = starting;
        // Once asked to stop, the child ends on its own or is killed.
        if (starting && !streamStopRequested) {
            cancelText = QStringLiteral("연결 취소");
        }
    } else if (roomSessionGeneration >= 0) {
        if (roomSessionReconnectRequested) {
            status = QStringLiteral("HalVern 원격 세션에 다시 연결하는 중입니다...");
        } else if (roomSessionRunning) {
            status = QStringLiteral("HalVern 원격 세션이 별도 창에서 실행 중입니다.");
        } else {
            status = QStringLiteral("HalVern 원격 연결 준비 중...");
        }
        busy = !roomSessionRunning;
    } else {
        // Fallback when no flow is active: busy comes from busyMessageShown alone, because
        // loginInProgress was already handled above.
        status = busyMessage;
        busy = busyMessageShown;
    }
    writeText(window, "status-text", status, &W::set_status_text);
    writeFlag(window, "busy", busy, &W::set_busy);
    writeText(window, "busy-cancel-text", cancelText, &W::set_busy_cancel_text);

    // The remember options and saved credentials are mirrored on every refresh, so the login form
    // always shows the controller's current values.
    writeFlag(window, "remember-id", rememberId, &W::set_remember_id);
    writeFlag(window, "remember-password", rememberPassword, &W::set_remember_password);
    writeText(window, "saved-id", loginUserName, &W::set_saved_id);
    writeText(window, "saved-password", loginPassword, &W::set_saved_password);
}

void SlintFrontend::refreshSettings()
{
    if (!ui->window) {
        return;
    }
    settingsPage->refreshSettings(*ui->window);
}

void SlintFrontend::applySetting(const QString& key, const QString& value)
{
    // The page model reports through its own two flags what must be rebuilt.
    settingsPage->settingsDirty = false;
    // Both flags are cleared first, so after the call they report only what this one setting
    // changed.
    settingsPage->statusDirty = false;
    settingsPage->applySetting(key.toStdString(), value.toStdString());
    // The results are ORed in, so a rebuild already pending stays pending. Example: statusDirty is
    // true and the page model reports false, so it stays true.
    settingsDirty = settingsDirty || settingsPage->settingsDirty;
    statusDirty = statusDirty || settingsPage->statusDirty;
}
