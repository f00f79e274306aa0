// The real `kivo stream` process at 1080p60 against the fake host, measured
// from outside; see bench_stream_session.cpp for what and why.

#include "streamprocessrounds.h"

#include "backend/fakehost.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// getloadavg returns how many samples it stored, and this asks for one. Any other result, such as
// -1 when the figure cannot be read, gives -1, so a missing load shows as -1.00 instead of a
// plausible 0.00.
double loadAverage()
{
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

namespace {

// How long a round plays on the video clock, which starts at the first video-start event, before
// the host is told to end. The control threads are measured over what is left after kSettleMs:
// 10000 - 2000 = 8000 ms.
constexpr int kPlayMs = 10000;
// Control-thread CPU counts from this long after the first video on, when
// the session's start-up is over.
constexpr int kSettleMs = 2000;
// Polling period. Each loop blocks in waitForFinished for this long, so VmHWM is read about every
// 20 ms, and a process that exits wakes the loop at once.
constexpr int kSampleMs = 20;
// A session that shows the stream renders far more than this even on a
// loaded machine; one whose pipeline broke renders (next to) nothing.
constexpr double kMinRenderedFps = 10.0;

// Matched exactly against each thread's /proc comm. The kernel cuts comm to 15 characters, so a
// longer name here would never match.
const char* const kControlThreads[] = {"ControlRecv", "LossStats", "ReqIdrFrame", "CtrlAsyncCb", "InvRefFrames"};

// kB fields of a /proc file in the "Name:   123 kB" form.
std::map<std::string, long> kbFields(const std::string& path)
{
    // A missing file gives an empty map. If a name repeats, its last line wins. atol skips the
    // spaces after the colon and stops at " kB", so "VmHWM:   123456 kB" becomes fields["VmHWM"] =
    // 123456.
    std::map<std::string, long> fields;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos || line.find(" kB") == std::string::npos) {
            continue;
        }
        fields[line.substr(0, colon)] = atol(line.c_str() + colon + 1);
    }
    return fields;
}

// Resident kB of the mappings a software rasterizer brings: the GL driver
// and its compiler, and the System V shared-memory images SDL hands the X
// server.
struct SharedMappings {
    // Sum of Rss over the mappings isRasterizerMapping accepts, except those already counted as
    // SYSV.
    long rasterizerKb = 0;
    // Sum of Rss over mappings whose name contains "SYSV". This is checked first, so such a
    // mapping never counts as rasterizer or other.
    long sysvKb = 0;
    // Sum of Shared_Clean + Shared_Dirty, not Rss, over every remaining mapping, including
    // anonymous ones.
    long otherSharedKb = 0;
    // Private kB of the GL driver's libraries (their code no other process
    // maps, their relocated data), and of the Vulkan drivers and layers the
    // Vulkan-capable window and the Vulkan renderer's try load. The drivers'
    // heap is in "[heap]" and cannot be told apart here.
    long rasterizerPrivateKb = 0;
    // Counted apart from the three-way split above. A Vulkan mapping's private kB also lands in
    // the bucket its name selects there.
    long vulkanPrivateKb = 0;
    // Private kB by mapping name ("[anon]" for anonymous memory), the
    // largest first.
    std::vector<std::pair<long, std::string>> largestPrivate;
};

// Substring test on the whole mapping path, so a library counts wherever it is installed. The
// first listed part that occurs returns true.
bool isRasterizerMapping(const std::string& name)
{
    for (const char* part : {"dri", "LLVM", "gallium", "libGLX_mesa", "libglapi", "swrast"}) {
        if (name.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The same substring rule as isRasterizerMapping, for the Vulkan loader's drivers and layers.
bool isVulkanDriverMapping(const std::string& name)
{
    return name.find("libvulkan_") != std::string::npos || name.find("VkLayer") != std::string::npos;
}

// Walks smaps one mapping at a time. A header line opens a mapping, the field lines that follow
// add to its counters, and flush files the finished mapping when the next header comes or the file
// ends. A process that is gone gives an unopened stream and an all-zero result with an empty list.
SharedMappings sharedMappings(int pid)
{
    SharedMappings result;
    std::ifstream file("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    std::string name;
    long rss = 0, shared = 0, privateKb = 0;
    std::map<std::string, long> privateByName;
    // Files the mapping just read. The name loses its leading spaces, and an anonymous mapping,
    // with nothing after the inode, is recorded as "[anon]".
    auto flush = [&] {
        const size_t begin = name.find_first_not_of(' ');
        privateByName[begin == std::string::npos ? "[anon]" : name.substr(begin)] += privateKb;
        if (name.find("SYSV") != std::string::npos) {
            result.sysvKb += rss;
        } else if (isRasterizerMapping(name)) {
            result.rasterizerKb += rss;
            result.rasterizerPrivateKb += privateKb;
        } else {
            result.otherSharedKb += shared;
        }
        if (isVulkanDriverMapping(name)) {
            result.vulkanPrivateKb += privateKb;
        }
    };
    // Stays false until the first header, so no empty mapping is flushed before any has been read.
    bool any = false;
    while (std::getline(file, line)) {
        // A mapping's header starts with its address range: hex digits and '-'.
        const size_t space = line.find(' ');
        // A header such as "7f10-7f20 r-xp 00000000 08:01 42 /lib/x.so" has its '-' before the
        // first space and its first ':' after it. A field line such as "Rss:   8 kB" has its ':'
        // before the first space, so it fails the test. A line with no '-' gets npos from find,
        // which is never below space.
        if (space != std::string::npos && line.find('-') < space && line.find(':') > space) {
            if (any) {
                flush();
            }
            any = true;
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode;
            // The five fixed columns are read word by word. getline then takes the rest of the
            // line, leading spaces included, as the path; the rest is empty for anonymous memory.
            fields >> range >> perms >> offset >> device >> inode;
            std::getline(fields, name);
            // The counters start again for each mapping. shared and privateKb add both their Clean
            // and Dirty lines.
            rss = shared = privateKb = 0;
        } else if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0) {
            // 14 is the length of both "Private_Clean:" and "Private_Dirty:", so atol starts just
            // after the colon.
            privateKb += atol(line.c_str() + 14);
        } else if (line.rfind("Rss:", 0) == 0) {
            // Skips the 4 characters of "Rss:".
            rss = atol(line.c_str() + 4);
        } else if (line.rfind("Shared_Clean:", 0) == 0 || line.rfind("Shared_Dirty:", 0) == 0) {
            // 13 is the length of both "Shared_Clean:" and "Shared_Dirty:".
            shared += atol(line.c_str() + 13);
        }
    }
    if (any) {
        flush();
    }
    // privateByName has already summed the segments of each path, such as a library's code, data
    // and relocation mappings, into one figure per name.
    for (const auto& [mapping, kb] : privateByName) {
        result.largestPrivate.emplace_back(kb, mapping);
    }
    // Sorting through reverse iterators puts the pairs in descending order, largest kB first.
    // Equal sizes fall back to the name, also descending.
    std::sort(result.largestPrivate.rbegin(), result.largestPrivate.rend());
    // Keeps at most six entries. Fewer names leave the list shorter.
    result.largestPrivate.resize(std::min<size_t>(result.largestPrivate.size(), 6));
    return result;
}

// CPU nanoseconds of the process's control-stream threads (schedstat's first
// field), by thread id so that a thread that ends or starts in between
// counts only what it ran inside the interval.
std::map<int, long long> controlThreadNanos(int pid)
{
    // A thread that has ended between the directory listing and the file reads gives an empty comm
    // or a failed read, and is left out.
    std::map<int, long long> threads;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        std::ifstream commFile(tasks.filePath(tid + QStringLiteral("/comm")).toStdString());
        std::string comm;
        std::getline(commFile, comm);
        if (std::find(std::begin(kControlThreads), std::end(kControlThreads), comm) == std::end(kControlThreads)) {
            continue;
        }
        std::ifstream stat(tasks.filePath(tid + QStringLiteral("/schedstat")).toStdString());
        long long nanos = 0;
        // The first field of schedstat is the time the thread has spent on a CPU, in nanoseconds.
        // A failed read leaves the thread out instead of recording 0.
        if (stat >> nanos) {
            threads[tid.toInt()] = nanos;
        }
    }
    return threads;
}

// Figures of one play() call, in MB (kB / 1024). Every early return leaves ok false and the
// figures it had not reached at 0.
struct Round {
    bool pulse = false;
    double peakMb = 0;
    double privateMb = 0;
    double privateDirtyMb = 0;
    double sharedMb = 0;
    double rasterizerMb = 0;
    double sysvMb = 0;
    double otherSharedMb = 0;
    double rasterizerPrivateMb = 0;
    double vulkanPrivateMb = 0;
    double controlPercent = 0;
    int controlThreads = 0;
    double renderedFps = 0;
    std::vector<std::pair<long, std::string>> largestPrivate;
    bool ok = false;
};

// A private PulseAudio daemon on a null sink, as a desktop session has one.
class PulseDaemon {
public:
    // Returns false when no pulseaudio binary is on PATH, the temporary directory could not be
    // made, the process does not start within 5 s, or its socket does not appear within 10 s. HOME
    // and XDG_RUNTIME_DIR point into the private directory so the daemon keeps its state there.
    // --daemonize=no keeps it a child this QProcess can end, and --exit-idle-time=-1 keeps it
    // alive between rounds.
    bool start()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty() || !m_dir.isValid()) {
            return false;
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_dir.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
        m_daemon.setProcessEnvironment(env);
        m_daemon.setProcessChannelMode(QProcess::MergedChannels);
        m_daemon.start(QStringLiteral("pulseaudio"),
                       {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                        QStringLiteral("--use-pid-file=no"), QStringLiteral("-L"),
                        QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=%1").arg(socket()),
                        QStringLiteral("-L"),
                        QStringLiteral("module-null-sink sink_name=bench rate=48000 channels=2 "
                                       "channel_map=front-left,front-right")});
        if (!m_daemon.waitForStarted(5000)) {
            return false;
        }
        QElapsedTimer waited;
        waited.start();
        // The daemon is ready once its native-protocol socket file exists. If the daemon exits
        // first, the loop stops and start fails.
        while (waited.elapsed() < 10000 && m_daemon.state() == QProcess::Running) {
            if (QFile::exists(socket())) {
                return true;
            }
            QThread::msleep(50);
        }
        return false;
    }
    // Asks the daemon to end and waits up to 5 s. If it is still running, kills it and waits
    // again.
    ~PulseDaemon()
    {
        if (m_daemon.state() != QProcess::NotRunning) {
            m_daemon.terminate();
            if (!m_daemon.waitForFinished(5000)) {
                m_daemon.kill();
                m_daemon.waitForFinished(5000);
            }
        }
    }
    // The PULSE_SERVER form of the socket path: "unix:" followed by the path.
    QString server() const { return QStringLiteral("unix:") + socket(); }

private:
    QString socket() const { return m_dir.filePath(QStringLiteral("native")); }
    QTemporaryDir m_dir;
    QProcess m_daemon;
};

// Owns one fake host, one private directory tree and one optional PulseAudio daemon for every
// round. setUp must succeed once before play() or environment() are used. The host is never
// restarted, so its event list grows from round to round.
class StreamRounds {
public:
    // `size`: the host's picture, `bitrate` its video's.
    explicit StreamRounds(const QString& program, const QString& size = QStringLiteral("1920x1080"),
                          const QString& bitrate = QStringLiteral("20M"))
        : m_program(program),
          m_fake({QStringLiteral("--pin"), QStringLiteral("5678"), QStringLiteral("--stream"),
                  QStringLiteral("--stream-size"), size, QStringLiteral("--stream-fps"), QStringLiteral("60"),
                  QStringLiteral("--stream-frames"), QStringLiteral("120"), QStringLiteral("--stream-pattern"),
                  QStringLiteral("testsrc2"), QStringLiteral("--stream-bitrate"), bitrate})
    {
    }

    // A directory that already exists makes mkdir fail, so a second setUp on the same object
    // returns false. The runtime directory gets mode 0700, the mode XDG requires of
    // XDG_RUNTIME_DIR.
    bool setUp()
    {
        QDir dir(m_root.path());
        for (const char* sub : {"home", "config", "data", "cache", "runtime", "tmp"}) {
            if (!dir.mkdir(QLatin1String(sub))) {
                return false;
            }
        }
        QFile::setPermissions(dir.filePath(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        m_env = QProcessEnvironment::systemEnvironment();
        // Values inherited from this process are dropped, so the child relies on its own settings
        // under the private home and picks its own renderer.
        m_env.remove(QStringLiteral("KIVO_TEST_SETTINGS_DIR"));
        m_env.remove(QStringLiteral("SDL_RENDER_DRIVER"));
        m_env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
        m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        m_env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
        m_env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
        m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("runtime")));
        m_env.insert(QStringLiteral("TMPDIR"), dir.filePath(QStringLiteral("tmp")));
        m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        m_env.insert(QStringLiteral("QT_COMMAND_LINE_PARSER_NO_GUI_MESSAGE_BOXES"), QStringLiteral("1"));
        m_env.insert(QStringLiteral("SDL_VIDEODRIVER"), QStringLiteral("x11"));
        // Points both lookups at loopback, so a round sends nothing off this machine.
        m_env.insert(QStringLiteral("KIVO_STUN_SERVER"), QStringLiteral("127.0.0.1"));
        m_env.insert(QStringLiteral("KIVO_CONNECTION_TEST_SERVER"), QStringLiteral("127.0.0.1"));
        // A daemon that fails to start is not an error here: hasPulse() reports it, and rounds
        // then use the dummy driver only.
        m_hasPulse = m_pulse.start();

        QProcess pair;
        pair.setProcessEnvironment(m_env);
        pair.setProcessChannelMode(QProcess::MergedChannels);
        // The pairing runs with m_env, so the pairing it stores lands in the same private home
        // that every stream run reads. Its PIN must match the --pin given to the fake host. The
        // merged channels put both outputs in the failure message.
        pair.start(m_program, {QStringLiteral("pair"), at(), QStringLiteral("--pin"), QStringLiteral("5678")});
        if (!pair.waitForFinished(60000) || pair.exitStatus() != QProcess::NormalExit || pair.exitCode() != 0) {
            fprintf(stderr, "pairing failed: %s\n", pair.readAll().constData());
            return false;
        }
        return true;
    }

    bool hasPulse() const { return m_hasPulse; }
    // The environment of the program's runs (a private home, this host paired).
    const QProcessEnvironment& environment() const { return m_env; }
    FakeHost& fake() { return m_fake; }
    const QString& program() const { return m_program; }

    // One round. It launches the stream, waits for video, samples peak memory, measures
    // control-thread CPU after the settle time, reads the rollup and mapping figures near the end
    // of play, ends the session through the host, and takes the rendered rate from the program's
    // final log.
    Round play(bool pulse)
    {
        Round round;
        round.pulse = pulse;
        QProcessEnvironment env = m_env;
        if (pulse) {
            env.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("pulseaudio"));
            env.insert(QStringLiteral("PULSE_SERVER"), m_pulse.server());
        } else {
            env.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
        }
        // The count is taken before launch because the host keeps the events of earlier rounds.
        // Only a video-start beyond this count belongs to this round.
        const int starts = (int)m_fake.events(QStringLiteral("video-start")).size();
        QProcess stream;
        stream.setProcessEnvironment(env);
        stream.start(m_program, {QStringLiteral("stream"), at(), QStringLiteral("Desktop"),
                                 QStringLiteral("--resolution"), QStringLiteral("1920x1080"), QStringLiteral("--fps"),
                                 QStringLiteral("60"),
                                 QStringLiteral("--video-codec"), QStringLiteral("H.264"),
                                 QStringLiteral("--video-decoder"), QStringLiteral("software"),
                                 QStringLiteral("--display-mode"), QStringLiteral("windowed"),
                                 QStringLiteral("--no-frame-pacing"), QStringLiteral("--no-vsync")});
        if (!stream.waitForStarted(10000)) {
            fprintf(stderr, "the program did not start\n");
            return round;
        }
        // Closing stdin gives the program end of input at once instead of leaving an open pipe.
        stream.closeWriteChannel();
        const int pid = (int)stream.processId();
        const std::string status = "/proc/" + std::to_string(pid) + "/status";
        long peakKb = 0;
        // VmHWM is the kernel's own high-water mark, so keeping the maximum only guards against
        // reads that fail. Once the process has gone, its status file is gone too, and peakKb
        // keeps the last value read.
        auto sample = [&] {
            const auto fields = kbFields(status);
            const auto hwm = fields.find("VmHWM");
            if (hwm != fields.end()) {
                peakKb = std::max(peakKb, hwm->second);
            }
        };

        QElapsedTimer clock;
        clock.start();
        bool playing = false;
        // Up to 90 s for the first video. waitForFinished also serves as the poll sleep and
        // returns early if the program exits.
        while (clock.elapsed() < 90000 && stream.state() == QProcess::Running) {
            sample();
            if ((int)m_fake.events(QStringLiteral("video-start")).size() > starts) {
                playing = true;
                break;
            }
            stream.waitForFinished(kSampleMs);
        }
        if (!playing) {
            fprintf(stderr, "no video started: %s\n", stream.readAllStandardError().left(3000).constData());
            stream.kill();
            stream.waitForFinished(10000);
            return round;
        }
        QElapsedTimer video;
        video.start();
        // Empty until the first sample at or after kSettleMs. controlStartNs is read right after
        // the snapshot, so the span starts where the counts do.
        std::optional<std::map<int, long long>> controlBefore;
        qint64 controlStartNs = 0;
        while (video.elapsed() < kPlayMs && stream.state() == QProcess::Running) {
            sample();
            if (!controlBefore && video.elapsed() >= kSettleMs) {
                controlBefore = controlThreadNanos(pid);
                controlStartNs = video.nsecsElapsed();
            }
            stream.waitForFinished(kSampleMs);
        }
        // The end figures need /proc of a running process and a start snapshot. A program that
        // exited early, or played less than kSettleMs, leaves them at 0 and controlThreads at 0,
        // which fails the round.
        if (stream.state() == QProcess::Running && controlBefore) {
            const auto after = controlThreadNanos(pid);
            // Example: 160 ms of control-thread CPU over an 8 s span gives 100 * 0.16 / 8 = 2 %,
            // one fiftieth of one core.
            const qint64 spanNs = video.nsecsElapsed() - controlStartNs;
            long long ran = 0;
            for (const auto& [tid, nanos] : after) {
                const auto before = controlBefore->find(tid);
                // A thread first seen in the later snapshot counts all it has run, taken from 0. A
                // thread that ended before it counts nothing.
                ran += nanos - (before != controlBefore->end() ? before->second : 0);
            }
            round.controlThreads = (int)after.size();
            round.controlPercent = spanNs > 0 ? 100.0 * (double)ran / (double)spanNs : 0;
            // smaps_rollup sums every mapping in kB. A missing field gives 0 MB.
            const auto rollup = kbFields("/proc/" + std::to_string(pid) + "/smaps_rollup");
            auto field = [&](const char* name) {
                const auto it = rollup.find(name);
                return it != rollup.end() ? (double)it->second / 1024.0 : 0.0;
            };
            round.privateMb = field("Private_Clean") + field("Private_Dirty");
            round.privateDirtyMb = field("Private_Dirty");
            round.sharedMb = field("Shared_Clean") + field("Shared_Dirty");
            const SharedMappings mappings = sharedMappings(pid);
            round.rasterizerMb = (double)mappings.rasterizerKb / 1024.0;
            round.sysvMb = (double)mappings.sysvKb / 1024.0;
            round.otherSharedMb = (double)mappings.otherSharedKb / 1024.0;
            round.rasterizerPrivateMb = (double)mappings.rasterizerPrivateKb / 1024.0;
            round.vulkanPrivateMb = (double)mappings.vulkanPrivateKb / 1024.0;
            round.largestPrivate = mappings.largestPrivate;
        }
        // Asks the host for a graceful end. A program that works exits by itself, and sampling
        // goes on until it does, so the peak covers the teardown too.
        m_fake.command(QJsonObject{{QStringLiteral("op"), QStringLiteral("end")},
                                   {QStringLiteral("how"), QStringLiteral("graceful")}});
        clock.restart();
        while (clock.elapsed() < 60000 && stream.state() == QProcess::Running) {
            sample();
            stream.waitForFinished(kSampleMs);
        }
        if (stream.state() != QProcess::NotRunning) {
            fprintf(stderr, "the program did not end after the host ended the stream\n");
            stream.kill();
            stream.waitForFinished(10000);
            return round;
        }
        // The peak is set only on this path, after a clean end within the limit. Earlier returns
        // leave it at 0.
        round.peakMb = (double)peakKb / 1024.0;
        // The session's totals, logged at its end.
        const QString log = QString::fromUtf8(stream.readAllStandardError());
        // The loop keeps the last match, so if the log reports the rate more than once, the figure
        // printed at the session's end is used.
        static const QRegularExpression rendered(QStringLiteral("Rendering frame rate: ([0-9.]+) FPS"));
        QRegularExpressionMatchIterator matches = rendered.globalMatch(log);
        while (matches.hasNext()) {
            round.renderedFps = matches.next().captured(1).toDouble();
        }
        // All three must hold. A rendered rate below kMinRenderedFps marks a pipeline that showed
        // almost nothing, even when the exit was clean.
        round.ok = stream.exitStatus() == QProcess::NormalExit && stream.exitCode() == 0 &&
                   round.renderedFps >= kMinRenderedFps && round.controlThreads > 0;
        if (!round.ok) {
            fprintf(stderr, "round failed: exit %d, %.1f FPS rendered, %d control threads\n%s\n", stream.exitCode(),
                    round.renderedFps, round.controlThreads, log.right(3000).toUtf8().constData());
        }
        return round;
    }

    // The address the pair and stream commands connect to, the fake host's HTTP port on loopback.
    QString at() const { return QStringLiteral("127.0.0.1:%1").arg(m_fake.httpPort()); }

private:

    QString m_program;
    FakeHost m_fake;
    QTemporaryDir m_root;
    QProcessEnvironment m_env;
    PulseDaemon m_pulse;
    bool m_hasPulse = false;
};

// Takes the upper middle value when the count is even: {1, 2, 3, 4} gives 3. An empty list gives
// 0.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// `field` selects which member of Round to summarise, so one function prints every row. No rounds
// prints nothing.
void printFigure(const char* name, const std::vector<Round>& rounds, double Round::*field, const char* unit)
{
    std::vector<double> values;
    for (const Round& r : rounds) {
        values.push_back(r.*field);
    }
    if (values.empty()) {
        return;
    }
    printf("    %-46s median %7.1f %s, range %7.1f - %7.1f\n", name, median(values), unit,
           *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()));
}

}

// Each round plays with PulseAudio first, when the daemon started, then with the dummy driver.
// Failed rounds are printed with FAILED but kept out of the summaries. Returns 1 if any round
// failed or setUp failed, otherwise 0.
int measureStreamProcess(const QString& program, int rounds)
{
    StreamRounds session(program);
    if (!session.setUp()) {
        return 1;
    }
    if (!session.hasPulse()) {
        printf("no PulseAudio daemon could be started: every round uses SDL's dummy audio driver\n");
    }
    // Index 1 holds the PulseAudio rounds and index 0 the dummy ones, as the push below and the
    // summary loop both assume.
    std::vector<Round> byDriver[2];
    int failed = 0;
    for (int i = 0; i < rounds; i++) {
        for (bool pulse : {true, false}) {
            if (pulse && !session.hasPulse()) {
                continue;
            }
            const Round round = session.play(pulse);
            printf("  round %d, %-10s peak %6.1f MB, private %6.1f MB, shared %6.1f MB, control threads %.3f %% "
                   "(%d), %.1f FPS rendered, load average %.2f%s\n",
                   i + 1, pulse ? "PulseAudio" : "dummy", round.peakMb, round.privateMb, round.sharedMb,
                   round.controlPercent, round.controlThreads, round.renderedFps, loadAverage(),
                   round.ok ? "" : " FAILED");
            printf("    shared: GL driver %.1f MB, SysV images %.1f MB, other %.1f MB; private of the GL driver's "
                   "libraries %.1f MB, of the Vulkan drivers %.1f MB; largest private:",
                   round.rasterizerMb, round.sysvMb, round.otherSharedMb, round.rasterizerPrivateMb,
                   round.vulkanPrivateMb);
            for (const auto& [kb, mapping] : round.largestPrivate) {
                printf(" %s %.1f MB,", mapping.c_str(), (double)kb / 1024.0);
            }
            printf("\n");
            fflush(stdout);
            if (round.ok) {
                byDriver[pulse ? 1 : 0].push_back(round);
            } else {
                failed++;
            }
        }
    }
    printf("kivo stream, 1920x1080@60 H.264, software decoding, %d rounds, load average %.2f\n", rounds, loadAverage());
    // PulseAudio is summarised first. A driver with no successful round is skipped.
    for (int pulse : {1, 0}) {
        const std::vector<Round>& done = byDriver[pulse];
        if (done.empty()) {
            continue;
        }
        printf("  audio: %s (%zu rounds)\n", pulse ? "PulseAudio (private daemon, null sink)" : "SDL dummy driver",
               done.size());
        printFigure("peak resident (VmHWM; goal 200 MB)", done, &Round::peakMb, "MB");
        printFigure("private (smaps_rollup Private_*; goal 100 MB)", done, &Round::privateMb, "MB");
        // Private_Clean counts the file pages no other process maps: the
        // program's own code (the launcher does not map it), and the code of
        // the libraries only this process has loaded.
        printFigure("  of which dirty (Private_Dirty)", done, &Round::privateDirtyMb, "MB");
        printFigure("  of which the GL driver's libraries", done, &Round::rasterizerPrivateMb, "MB");
        printFigure("  of which the Vulkan drivers and layers", done, &Round::vulkanPrivateMb, "MB");
        printFigure("shared (smaps_rollup Shared_*)", done, &Round::sharedMb, "MB");
        printFigure("GL driver mappings (resident, shared + private)", done, &Round::rasterizerMb, "MB");
        printFigure("SysV shared-memory images (resident)", done, &Round::sysvMb, "MB");
        printFigure("other shared (libraries, fonts)", done, &Round::otherSharedMb, "MB");
        printFigure("control threads, % of one core (goal 2 %)", done, &Round::controlPercent, "% ");
        printFigure("rendered frame rate over the session", done, &Round::renderedFps, "FPS");
    }
    fflush(stdout);
    return failed == 0 ? 0 : 1;
}

// The StreamRounds object lives until body returns, so the fake host, the private home and the
// daemon stay up for everything body runs.
int withPairedProgram(const QString& program, const QString& hostSize, const QString& hostBitrate,
                      const std::function<int(const QProcessEnvironment&, FakeHost&)>& body)
{
    StreamRounds rounds(program, hostSize, hostBitrate);
    if (!rounds.setUp()) {
        return 1;
    }
    return body(rounds.environment(), rounds.fake());
}
