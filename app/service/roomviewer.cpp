// Supervision of the room viewer, the sibling program that plays a room
// session in place of our own stream: its start with the user's preferences
// and the service token, its ready and reboot markers, its stop and its end.
// Runs on the thread of the NetworkManager.

#include "service/networkmanager.h"

#include "service/roomviewermarkers.h"

#include "settings/streamingpreferences.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>

#include <memory>

namespace {

// The digit pattern allows 16 digits, up to 9999999999999999, so this bound still rejects values
// such as 9007199254740992 that a double could not hold exactly.
constexpr quint64 kLargestComputerId = 9007199254740991ULL;  // 2^53 - 1, exact as a JSON number
// The time stopHalVernRoomSession waits after terminate before it kills a viewer that is still
// running.
constexpr int kStopKillDelayMs = 1500;

const QRegularExpression& computerIdPattern()
{
    // \A and \z anchor the whole string, unlike $, which would let a trailing newline through. A
    // leading zero is refused.
    static const QRegularExpression pattern(QStringLiteral("\\A[1-9][0-9]{0,15}\\z"));
    return pattern;
}

const QRegularExpression& hostIdPattern()
{
    // Between 1 and 128 characters, starting with a letter or digit.
    static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9][A-Za-z0-9_-]{0,127}\\z"));
    return pattern;
}

QString flag(bool on)
{
    return on ? QStringLiteral("1") : QStringLiteral("0");
}

}

QString NetworkManager::halVernRoomViewerPath()
{
    // Resolved next to the running executable, not against the working directory.
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("halvern/HalVernRoomViewer.exe"));
}

QString NetworkManager::halVernRoomViewerOptions(const StreamingPreferences& preferences)
{
    QString windowMode;
    switch (preferences.windowMode) {
    case StreamingPreferences::WM_FULLSCREEN:
        windowMode = QStringLiteral("fullscreen");
        break;
    case StreamingPreferences::WM_FULLSCREEN_DESKTOP:
        windowMode = QStringLiteral("borderless");
        break;
    case StreamingPreferences::WM_WINDOWED:
        windowMode = QStringLiteral("windowed");
        break;
    default:
        // An unknown window mode gives an empty string; startHalVernRoomSession then removes the
        // variable from the inherited environment.
        return QString();
    }
    const auto inRange = [](int value, int low, int high) { return value >= low && value <= high; };
    if (!inRange(preferences.width, 256, 8192) || !inRange(preferences.height, 256, 8192) ||
        !inRange(preferences.fps, 1, 9999)) {
        return QString();
    }
    // For example, 1920x1080 at 60 fps in full screen without always-on-top gives
    // "1920,1080,60,fullscreen,0".
    return QStringLiteral("%1,%2,%3,%4,%5")
        .arg(preferences.width)
        .arg(preferences.height)
        .arg(preferences.fps)
        .arg(windowMode, flag(preferences.alwaysOnTop));
}

bool NetworkManager::hasHalVernRoomViewer() const
{
    const QFileInfo info(halVernRoomViewerPath());
    return info.isFile() && info.isExecutable();
}

bool NetworkManager::isHalVernRoomAssignmentValid(const QString& computerId, const QString& hostId) const
{
    if (!computerIdPattern().match(computerId).hasMatch()) {
        return false;
    }
    bool ok = false;
    const quint64 value = computerId.toULongLong(&ok, 10);
    if (!ok || value > kLargestComputerId) {
        return false;
    }
    return hostIdPattern().match(hostId).hasMatch();
}

bool NetworkManager::startHalVernRoomSession(const QString& computerId, const QString& hostId, int generation)
{
    const QString token = s_jwt.get();
    // Refused while a viewer is still tracked, without a token, or for a computer id other than
    // m_computerId.
    if (m_roomViewerProcess != nullptr || token.isEmpty() || computerId != m_computerId ||
        !isHalVernRoomAssignmentValid(computerId, hostId)) {
        return false;
    }
    const QFileInfo program(halVernRoomViewerPath());
    if (!program.isFile() || !program.isExecutable()) {
        qWarning() << "HalVern Room viewer is missing or not executable:" << program.absoluteFilePath();
        return false;
    }
    const QString dataLocation = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (dataLocation.isEmpty()) {
        return false;
    }
    const QString stateDir = QDir(dataLocation).filePath(QStringLiteral("KiVo/RoomV2"));
    if (!QDir().mkpath(stateDir)) {
        return false;
    }

    auto* process = new QProcess(this);
    // State is set before any signal is connected. From here on, every failure is reported through
    // endHalVernRoomRun, not through the return value.
    m_roomViewerProcess = process;
    m_roomViewerGeneration = generation;
    m_roomViewerReady = false;
    m_roomViewerStopRequested = false;

    process->setStandardErrorFile(QProcess::nullDevice());
    process->setProgram(program.absoluteFilePath());
    process->setWorkingDirectory(program.absolutePath());

    const StreamingPreferences& preferences = *StreamingPreferences::get();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KIVO_STATE_DIR"), stateDir);
    environment.insert(QStringLiteral("KIVO_ROOM_REBOOT_AVAILABLE"), QStringLiteral("1"));
    const QString options = halVernRoomViewerOptions(preferences);
    if (options.isEmpty()) {
        // Removed so that an inherited value cannot reach the viewer when the preferences are out
        // of range.
        environment.remove(QStringLiteral("KIVO_ROOM_VIEWER_OPTIONS_V1"));
    }
    else {
        environment.insert(QStringLiteral("KIVO_ROOM_VIEWER_OPTIONS_V1"), options);
    }
    environment.insert(QStringLiteral("KIVO_ROOM_VIEWER_INPUT_V1"),
                       QStringLiteral("%1,%2,%3,%4")
                           .arg(flag(preferences.enableVsync), flag(preferences.absoluteMouseMode),
                                flag(preferences.swapMouseButtons), flag(preferences.reverseScrollDirection)));
    environment.insert(QStringLiteral("KIVO_ROOM_VIEWER_MUTE_ON_FOCUS_LOSS"), flag(preferences.muteOnFocusLoss));
    environment.insert(QStringLiteral("KIVO_ROOM_VIEWER_SWAP_FACE_BUTTONS"), flag(preferences.swapFaceButtons));
    environment.insert(QStringLiteral("KIVO_ROOM_VIEWER_GAMEPAD_MOUSE_ON_LONG_START"),
                       flag(preferences.gamepadMouse));
    process->setProcessEnvironment(environment);
    process->setArguments({QStringLiteral("--room-v2-stream-session"), QStringLiteral("--host-id"), hostId});

    QJsonObject input;
    // Exact as a double, because isHalVernRoomAssignmentValid has already capped the id at 2^53 -
    // 1.
    input.insert(QLatin1String("computerId"), double(computerId.toULongLong()));
    input.insert(QLatin1String("roomToken"), token);
    auto inputBytes = std::make_shared<QByteArray>(QJsonDocument(input).toJson(QJsonDocument::Compact));

    connect(process, &QProcess::started, this, [this, process, inputBytes] {
        // The shared buffer is emptied on first use, so the token does not stay in the lambda's
        // capture.
        const QByteArray bytes = std::exchange(*inputBytes, QByteArray());
        if (m_roomViewerStopRequested) {
            // A stop requested before the process started makes the viewer end without ever
            // receiving the input.
            process->terminate();
            return;
        }
        const qint64 written = process->write(bytes);
        process->closeWriteChannel();
        if (written != bytes.size()) {
            // A short write leaves the viewer without its full input, so it is killed, and
            // finished then reports an unexpected end.
            process->kill();
        }
    });
    auto reader = std::make_shared<roomviewer::MarkerReader>();
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process, reader] {
        // The output is always drained, even when it is ignored below.
        const QByteArray data = process->readAllStandardOutput();
        if (process != m_roomViewerProcess || m_roomViewerStopRequested) {
            return;
        }
        for (const char byte : data) {
            const roomviewer::Marker marker = reader->take(byte);
            // Ready is reported at most once per run; Reboot counts only after Ready.
            if (marker == roomviewer::Marker::Ready && !m_roomViewerReady) {
                m_roomViewerReady = true;
                emit halVernRoomSessionReady(m_roomViewerGeneration);
            }
            else if (marker == roomviewer::Marker::Reboot && m_roomViewerReady) {
                emit halVernRoomRebootRequested(m_roomViewerGeneration);
            }
            // A receiver may have stopped this viewer or started another.
            if (byte == '\n' && (process != m_roomViewerProcess || m_roomViewerStopRequested)) {
                return;
            }
        }
    });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        // Other errors are followed by finished, which ends the run there.
        if (error != QProcess::FailedToStart) {
            return;
        }
        qWarning() << "HalVern Room viewer failed to start:" << process->errorString();
        endHalVernRoomRun(process, false);
    });
    connect(process, &QProcess::finished, this, [this, process](int exitCode, QProcess::ExitStatus status) {
        // Clean only for the current viewer that reached Ready and exited normally with code 0.
        endHalVernRoomRun(process, process == m_roomViewerProcess && m_roomViewerReady &&
                                       status == QProcess::NormalExit && exitCode == 0);
    });

    process->start(QIODevice::ReadWrite);
    return true;
}

void NetworkManager::endHalVernRoomRun(QProcess* process, bool clean)
{
    // Ignores a process that has already been replaced or ended, since both errorOccurred and
    // finished can lead here.
    if (process != m_roomViewerProcess) {
        return;
    }
    bool expected = true;
    // A requested stop counts as expected even when the exit itself was not clean.
    if (!clean && !m_roomViewerStopRequested) {
        qWarning() << "HalVern Room viewer exited unexpectedly. Exit code:" << process->exitCode();
        expected = false;
    }
    const int generation = m_roomViewerGeneration;
    m_roomViewerProcess = nullptr;
    m_roomViewerGeneration = -1;
    m_roomViewerReady = false;
    m_roomViewerStopRequested = false;
    // Deferred, because this runs inside the process's own signal.
    process->deleteLater();
    // State is reset before the signal, so a receiver may start a new viewer at once.
    emit halVernRoomSessionEnded(generation, expected);
}

void NetworkManager::stopHalVernRoomSession()
{
    // Repeated calls while a stop is pending do nothing, so only one kill timer is armed.
    if (m_roomViewerProcess == nullptr || m_roomViewerStopRequested) {
        return;
    }
    m_roomViewerStopRequested = true;
    QProcess* process = m_roomViewerProcess;
    process->terminate();
    // The timer is bound to the process, so it is dropped if the process object is deleted first.
    QTimer::singleShot(kStopKillDelayMs, process, [process] {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
        }
    });
}
