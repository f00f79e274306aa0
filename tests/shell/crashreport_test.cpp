// Crash dumps and crash reports: the dump a crashing process leaves, the
// report that reaches the ingest, and the diagnostic-only start of the program.

#include "core/nettestutil.h"
#include "platform/crashdump.h"
#include "shell/crashreporting.h"
#include "shell/fakeservices.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QSet>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>

namespace {

// Each row pairs a DSN with the envelope URL it must yield and the key the auth header must carry;
// an empty url means the DSN is refused, and then both url and header must come back empty.
struct DsnCase {
    const char* dsn;
    const char* url; // empty: refused
    const char* key;
};

TEST(CrashReportDsn, EnvelopeEndpointFollowsTheDsn)
{
    const DsnCase cases[] = {
        {"https://abcdef0123456789abcdef0123456789@ingest.example.net/42",
         "https://ingest.example.net/api/42/envelope/", "abcdef0123456789abcdef0123456789"},
        {"http://k1@127.0.0.1:8123/7", "http://127.0.0.1:8123/api/7/envelope/", "k1"},
        {"http://k1@127.0.0.1:8123/7/", "http://127.0.0.1:8123/api/7/envelope/", "k1"},
        {"https://ingest.example.net/42", "", ""},          // no key
        {"https://key@ingest.example.net/", "", ""},        // no project
        {"https://key@ingest.example.net/a/b", "", ""},     // project must be one segment
        {"ftp://key@ingest.example.net/42", "", ""},        // not HTTP
        {"", "", ""},
    };
    for (const DsnCase& c : cases) {
        SCOPED_TRACE(c.dsn);
        const EnvelopeEndpoint endpoint = envelopeEndpointForDsn(QString::fromLatin1(c.dsn));
        EXPECT_EQ(endpoint.url.toStdString(), c.url);
        // Only the start of the header is checked, so anything the code appends after the key and
        // version 7 does not fail the test.
        if (*c.url != '\0') {
            EXPECT_TRUE(endpoint.authHeader.startsWith(QStringLiteral("Sentry sentry_key=%1, sentry_version=7")
                                                           .arg(QLatin1String(c.key))))
                << endpoint.authHeader.toStdString();
        } else {
            EXPECT_TRUE(endpoint.authHeader.isEmpty());
        }
    }
}

TEST(CrashReportSwitches, OnlyTheExactTextOneSwitchesOn)
{
    // Null stands for an unset variable; the three bools are the flags each row must produce.
    struct Case {
        const char* debug;
        const char* diagnostic;
        const char* only;
        bool wantDebug, wantDiagnostic, wantOnly;
    };
    // The switches imply each other downward: DIAGNOSTIC_ONLY=1 turns on all three flags,
    // DIAGNOSTIC=1 turns on debug and diagnostic, and DEBUG=1 only debug. "true", "yes", "01", "0"
    // and values padded with a space turn on nothing.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, false, false, false},
        {"1", nullptr, nullptr, true, false, false},
        {nullptr, "1", nullptr, true, true, false},
        {nullptr, nullptr, "1", true, true, true},
        {"true", "yes", "01", false, false, false},
        {" 1", "1 ", "0", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.debug ? c.debug : "-") << "/" << (c.diagnostic ? c.diagnostic : "-")
                                        << "/" << (c.only ? c.only : "-"));
        // Null unsets the variable rather than setting it empty, so each row starts from exactly
        // the state it names and not from the previous row's values.
        const auto set = [](const char* name, const char* value) {
            if (value != nullptr) {
                qputenv(name, value);
            } else {
                qunsetenv(name);
            }
        };
        set("KIVO_SENTRY_DEBUG", c.debug);
        set("KIVO_SENTRY_DIAGNOSTIC", c.diagnostic);
        set("KIVO_SENTRY_DIAGNOSTIC_ONLY", c.only);
        const CrashReportSwitches s = readCrashReportSwitches();
        EXPECT_EQ(s.debug, c.wantDebug);
        EXPECT_EQ(s.diagnostic, c.wantDiagnostic);
        EXPECT_EQ(s.diagnosticOnly, c.wantOnly);
    }
    // Cleared afterwards so the last row's values do not reach later tests in the same process.
    qunsetenv("KIVO_SENTRY_DEBUG");
    qunsetenv("KIVO_SENTRY_DIAGNOSTIC");
    qunsetenv("KIVO_SENTRY_DIAGNOSTIC_ONLY");
}

TEST(CrashReportRoot, PortableLocalAppDataAndPrivateTemp)
{
    // Portable mode roots the reports at the current directory, whatever the environment says.
    EXPECT_EQ(crashReportRoot(true), QDir::currentPath());

    // In installed mode a set LOCALAPPDATA wins, with two fixed directory levels appended below
    // it.
    qputenv("LOCALAPPDATA", "/home/someone/appdata");
    EXPECT_EQ(crashReportRoot(false), QStringLiteral("/home/someone/appdata/QuoRel/KiVOClient"));

    QTemporaryDir temp;
    // TMPDIR is put back before the first assertion can return early, so a failed check does not
    // leave the process pointed at a directory deleted with temp.
    const QByteArray savedTmp = qgetenv("TMPDIR");
    qunsetenv("LOCALAPPDATA");
    qputenv("TMPDIR", QFile::encodeName(temp.path()));
    const QString root = crashReportRoot(false);
    qputenv("TMPDIR", savedTmp);
    // Without LOCALAPPDATA the root falls under TMPDIR, in a directory whose name starts with
    // "kivo-", with KiVO below it.
    ASSERT_TRUE(root.startsWith(temp.path() + QStringLiteral("/kivo-"))) << root.toStdString();
    EXPECT_TRUE(root.endsWith(QStringLiteral("/KiVO")));
    struct stat info {};
    // The parent of the root, the "kivo-" directory, must be open to its owner only.
    ASSERT_EQ(stat(QFile::encodeName(QFileInfo(root).path()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Runs the crash child in `dir` with its settings pointing at `dsn`.
struct ChildRun {
    // Stays -1 when the child is killed after timing out; for a crash the tests below expect it to
    // equal the signal that ended the child.
    int exitCode = -1;
    // True only when QProcess reports that the child ended by a signal rather than by returning.
    bool crashed = false;
    // Standard output and standard error together, since runChild merges the channels.
    QByteArray output;
};

void writeChildSettings(const QString& dir, const QString& dsn)
{
    // The QSettings object is destroyed when the function returns, which writes the key to disk
    // before any child is started.
    QSettings settings(dir + QStringLiteral("/kivo-test/crashchild.ini"), QSettings::IniFormat);
    settings.setValue(QStringLiteral("endpoints/crashReportDsn"), dsn);
}

// `asanOptions`: more of the sanitizer's options.
ChildRun runChild(const QString& dir, const QString& mode, const QString& asanOptions = QString())
{
    QProcess child;
    child.setWorkingDirectory(dir);
    // The child gets the test's full environment plus the sanitizer options below; extra options
    // are appended right after the fixed list, so they must begin with ':'.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The sanitizer's own fault handler would end the process before ours runs.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               QStringLiteral("handle_segv=0:handle_sigbus=0:handle_abort=0:detect_leaks=0") + asanOptions);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral(KIVO_CRASH_CHILD), {mode});
    ChildRun run;
    // On a 60 s timeout the child is killed and reaped, and the returned run keeps exitCode -1 and
    // crashed false, so callers fail their crash assertions instead of hanging.
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished();
        return run;
    }
    run.crashed = child.exitStatus() == QProcess::CrashExit;
    run.exitCode = child.exitCode();
    // Read only after the child finished, so this is its complete merged output.
    run.output = child.readAll();
    return run;
}

// Runs the crash child in `dir` with an ingest nobody listens on.
ChildRun crashWithoutIngest(const QTemporaryDir& dir, const QString& mode, const QString& asanOptions = QString())
{
    // The key "k" and the single project segment form a DSN accepted by the DSN rules above, so
    // reporting is set up and only the connection fails.
    writeChildSettings(dir.path(), QStringLiteral("http://k@127.0.0.1:9/1"));
    return runChild(dir.path(), mode, asanOptions);
}

QStringList dumpsIn(const QString& dir)
{
    // The pattern matches dump names only, so the settings file and any other files a test places
    // in the directory are not counted.
    return QDir(dir).entryList({QStringLiteral("KiVO-*.dmp")}, QDir::Files);
}

TEST(CrashDump, FileNameCarriesTheSecondsAndTheProcess)
{
    // 1700000000 seconds and process 4242 give "KiVO-1700000000-4242.dmp": seconds first, process
    // id second.
    EXPECT_EQ(platform::crashDumpFileName(1700000000ULL, 4242ULL), "KiVO-1700000000-4242.dmp");
}

QByteArray fileContent(const QString& path)
{
    QFile file(path);
    // A missing or unreadable file gives an empty array, which none of the content checks match.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The number after `key` on its own line of a dump ("pid 123"), or -1.
long long dumpField(const QByteArray& content, const QByteArray& key)
{
    // Only the first line beginning with the key and a space counts: "pid 123" yields 123, while
    // "pid x" yields -1 at once without searching further lines.
    for (const QByteArray& line : content.split('\n')) {
        if (line.startsWith(key + ' ')) {
            bool ok = false;
            const long long value = line.mid(key.size() + 1).toLongLong(&ok);
            return ok ? value : -1;
        }
    }
    return -1;
}

// The parameter is the child's crash mode, "fault" or "abort", passed on as its only argument.
class CrashingChild : public testing::TestWithParam<const char*> {};

TEST_P(CrashingChild, LeavesADumpAndItsReportReachesTheIngest)
{
    // The fake ingest records each HTTP request it receives as a JSON object with its path, auth
    // header and envelope items.
    FakeServices ingest(FakeServices::Transport::Http);
    ASSERT_TRUE(ingest.started());
    QTemporaryDir dir;
    // The key and project 77 set here are what the path and auth checks further down expect.
    writeChildSettings(dir.path(), QStringLiteral("http://0123456789abcdef0123456789abcdef@127.0.0.1:%1/77").arg(ingest.port()));

    const ChildRun crash = runChild(dir.path(), QString::fromLatin1(GetParam()));
    // The crash run must end by a signal; its output is printed on failure.
    ASSERT_TRUE(crash.crashed) << crash.output.toStdString();
    EXPECT_TRUE(crash.output.contains("Unhandled exception! Minidump written to:")) << crash.output.toStdString();

    const QStringList dumps = dumpsIn(dir.path());
    ASSERT_EQ(dumps.size(), 1);
    const QString dumpPath = dir.filePath(dumps.first());
    struct stat info {};
    // lstat rather than stat, so a symbolic link at the dump path fails the regular-file check
    // instead of being followed.
    ASSERT_EQ(lstat(QFile::encodeName(dumpPath).constData(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The dump is readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    QFile dump(dumpPath);
    ASSERT_TRUE(dump.open(QIODevice::ReadOnly));
    const QByteArray content = dump.readAll();
    // "fault" must be recorded as signal 11 (SIGSEGV) and "abort" as signal 6 (SIGABRT), on the
    // line right after the format header.
    const QByteArray signalLine = QByteArray("signal ") + (QByteArray(GetParam()) == "fault" ? "11" : "6") + "\n";
    EXPECT_TRUE(content.startsWith("KIVO-CRASHDUMP 1\n" + signalLine)) << content.left(80).toStdString();
    // The dump must hold a "maps" section line and name the child executable somewhere in its
    // content.
    EXPECT_TRUE(content.contains("\nmaps\n"));
    EXPECT_TRUE(content.contains("crashchild"));

    // Nothing can be sent from inside the crash; the next start delivers it.
    const ChildRun report = runChild(dir.path(), QStringLiteral("report"));
    // The report run must return 0 after handling the dump left by the crash run.
    EXPECT_EQ(report.exitCode, 0) << report.output.toStdString();

    bool sawCrash = false;
    bool sawDiagnostic = false;
    // Every request must go to project 77's envelope path and carry the key; items whose type is
    // not "event" are skipped before their payload is checked.
    for (const QJsonObject& request : ingest.requests()) {
        EXPECT_EQ(request.value(QStringLiteral("path")).toString(), QStringLiteral("/api/77/envelope/"));
        EXPECT_TRUE(request.value(QStringLiteral("auth")).toString().contains(
            QStringLiteral("sentry_key=0123456789abcdef0123456789abcdef")));
        for (const QJsonValue& item : request.value(QStringLiteral("items")).toArray()) {
            const QJsonObject payload = item.toObject().value(QStringLiteral("payload")).toObject();
            if (item.toObject().value(QStringLiteral("type")).toString() != QStringLiteral("event")) {
                continue;
            }
            EXPECT_EQ(payload.value(QStringLiteral("release")).toString(), QStringLiteral("kivo@6.5.27"));
            EXPECT_EQ(payload.value(QStringLiteral("environment")).toString(), QStringLiteral("production"));
            // A fatal level marks the crash event, and the kivo.sentry logger marks the diagnostic
            // event; both must appear among the requests.
            if (payload.value(QStringLiteral("level")).toString() == QStringLiteral("fatal")) {
                sawCrash = true;
            }
            if (payload.value(QStringLiteral("logger")).toString() == QStringLiteral("kivo.sentry")) {
                sawDiagnostic = true;
            }
        }
    }
    EXPECT_TRUE(sawCrash);
    EXPECT_TRUE(sawDiagnostic);
    // The next crash-free start sends nothing again.
    const qsizetype before = ingest.requests().size();
    // Only requests recorded after this second report run are inspected, starting from the count
    // taken before it.
    EXPECT_EQ(runChild(dir.path(), QStringLiteral("report")).exitCode, 0);
    qsizetype fatal = 0;
    const QList<QJsonObject> after = ingest.requests();
    for (qsizetype i = before; i < after.size(); i++) {
        for (const QJsonValue& item : after[i].value(QStringLiteral("items")).toArray()) {
            // The comparison adds 0 or 1, counting fatal items across all the new requests.
            fatal += item.toObject().value(QStringLiteral("payload")).toObject().value(QStringLiteral("level")).toString()
                     == QStringLiteral("fatal");
        }
    }
    // No fatal event on the second run: the dump's report is not sent twice.
    EXPECT_EQ(fatal, 0);
}

// Every CrashingChild test runs once per mode, with the mode value as its parameter.
INSTANTIATE_TEST_SUITE_P(Signals, CrashingChild, testing::Values("fault", "abort"));

TEST(CrashDump, OnlyTheFirstOfTwoCrashingThreadsWritesADump)
{
    QTemporaryDir dir;
    // In "threads" mode the child crashes on two threads.
    const ChildRun crash = crashWithoutIngest(dir, QStringLiteral("threads"));
    ASSERT_TRUE(crash.crashed) << crash.output.toStdString();
    // Exactly one dump message and one dump file: the second crashing thread writes nothing.
    EXPECT_EQ(crash.output.count("Unhandled exception! Minidump written to:"), 1) << crash.output.toStdString();
    const QStringList dumps = dumpsIn(dir.path());
    ASSERT_EQ(dumps.size(), 1);
    // The second thread's crash did not end the process in the middle of it.
    QFile dump(dir.filePath(dumps.first()));
    ASSERT_TRUE(dump.open(QIODevice::ReadOnly));
    const QByteArray content = dump.readAll();
    EXPECT_TRUE(content.contains("\nmaps\n"));
    // The "[stack]" mapping must be present, showing the maps section was written through.
    EXPECT_TRUE(content.contains("[stack]"));
}

// Each crash leaves its dump and ends the process by its own signal: a
// stack overflow on a thread the program started (which runs the handler on
// that thread's own alternate stack; the sanitizer's stacks for its threads
// are switched off, as a release build has none), and a breakpoint
// instruction, after which the program would otherwise go on.
TEST(CrashDump, EveryCrashLeavesADumpAndEndsTheProcess)
{
    // Each row names the child mode, the signal the dump and exit must show, and whether the crash
    // happens off the main thread.
    const struct {
        const char* mode;
        int signal;
        bool otherThread;
    } cases[] = {
        {"overflow", SIGSEGV, true},
        {"int3", SIGTRAP, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        QTemporaryDir dir;
        // Both rows pass use_sigaltstack=0 so the sanitizer sets up no alternate stacks of its own
        // for threads.
        const ChildRun crash = crashWithoutIngest(dir, QString::fromLatin1(c.mode), QStringLiteral(":use_sigaltstack=0"));
        EXPECT_TRUE(crash.crashed) << "exit code " << crash.exitCode << "\n" << crash.output.toStdString();
        // The exit code must equal the ending signal: SIGSEGV for the overflow, SIGTRAP for the
        // breakpoint.
        EXPECT_EQ(crash.exitCode, c.signal) << crash.output.toStdString();
        const QStringList dumps = dumpsIn(dir.path());
        EXPECT_EQ(dumps.size(), 1) << crash.output.toStdString();
        // The row's remaining checks read dumps.first(), so they are skipped unless exactly one
        // dump exists.
        if (dumps.size() != 1) {
            continue;
        }
        const QByteArray content = fileContent(dir.filePath(dumps.first()));
        EXPECT_EQ(dumpField(content, "signal"), c.signal) << content.left(80).toStdString();
        EXPECT_TRUE(content.contains("\nmaps\n"));
        const long long pid = dumpField(content, "pid");
        // The process id recorded inside the dump must also be the one in the file name's suffix.
        EXPECT_TRUE(dumps.first().endsWith(QStringLiteral("-%1.dmp").arg(pid))) << dumps.first().toStdString();
        // On Linux the main thread's id equals the process id, so the thread field differs from
        // pid only for the crash on the started thread.
        EXPECT_EQ(dumpField(content, "thread") != pid, c.otherThread);
    }
}

// Two processes crashing in the same second (here a process and its forked
// copy) leave a dump each, named by their process ids.
TEST(CrashDump, TwoCrashesInOneSecondLeaveTwoDumps)
{
    QTemporaryDir dir;
    // In "forked" mode the process and its forked copy both crash.
    const ChildRun crash = crashWithoutIngest(dir, QStringLiteral("forked"));
    ASSERT_TRUE(crash.crashed) << crash.output.toStdString();
    EXPECT_EQ(crash.output.count("Unhandled exception! Minidump written to:"), 2) << crash.output.toStdString();
    const QStringList dumps = dumpsIn(dir.path());
    ASSERT_EQ(dumps.size(), 2) << crash.output.toStdString();
    // The set drops duplicates, so two entries mean two distinct process ids.
    QSet<long long> pids;
    for (const QString& name : dumps) {
        const QByteArray content = fileContent(dir.filePath(name));
        // Both dumps must record SIGSEGV directly after the format header.
        EXPECT_TRUE(content.startsWith("KIVO-CRASHDUMP 1\nsignal 11\n")) << content.left(80).toStdString();
        EXPECT_TRUE(content.contains("\nmaps\n"));
        const long long pid = dumpField(content, "pid");
        EXPECT_TRUE(name.endsWith(QStringLiteral("-%1.dmp").arg(pid))) << name.toStdString();
        pids.insert(pid);
    }
    EXPECT_EQ(pids.size(), 2);
}

// A dump never replaces a file nor writes through a link: with its name
// taken by a file and the next by a link, it takes the one after.
TEST(CrashDump, ADumpTakesTheNextFreeNameAndFollowsNoLink)
{
    QTemporaryDir dir;
    const ChildRun crash = crashWithoutIngest(dir, QStringLiteral("taken"));
    ASSERT_TRUE(crash.crashed) << crash.output.toStdString();
    // The file outside the dump pattern must keep its content, so the dump was not written through
    // the link.
    EXPECT_EQ(fileContent(dir.filePath(QStringLiteral("target"))), "target\n");
    int earlier = 0;
    QStringList counted;
    for (const QString& name : dumpsIn(dir.path())) {
        const QFileInfo info(dir.filePath(name));
        // Links are skipped and not read, since reading one would return the content of the file
        // it points to.
        if (info.isSymLink()) {
            continue;
        }
        const QByteArray content = fileContent(info.filePath());
        // Files holding "earlier\n" were there before the crash; both must be left as they were.
        if (content == "earlier\n") {
            earlier++;
        } else {
            EXPECT_TRUE(content.startsWith("KIVO-CRASHDUMP 1\nsignal 11\n")) << name.toStdString();
            counted << name;
        }
    }
    EXPECT_EQ(earlier, 2);
    // Exactly one new dump, whose name must end in "-2.dmp".
    ASSERT_EQ(counted.size(), 1) << crash.output.toStdString();
    EXPECT_TRUE(counted.first().endsWith(QStringLiteral("-2.dmp"))) << counted.first().toStdString();
}

TEST(CrashDump, UnopenableDumpFileIsReportedAndTheCrashGoesOn)
{
    QTemporaryDir dir;
    // In "nodir" mode the dump directory does not exist, so opening the dump file fails.
    const ChildRun crash = crashWithoutIngest(dir, QStringLiteral("nodir"));
    EXPECT_TRUE(crash.crashed) << crash.output.toStdString();
    // The message carries the full path below dir/missing, and error 2 is ENOENT, no such file or
    // directory.
    EXPECT_TRUE(crash.output.contains("Unhandled exception! Failed to open dump file: " + QFile::encodeName(dir.path())
                                      + "/missing/KiVO-"))
        << crash.output.toStdString();
    EXPECT_TRUE(crash.output.contains(" with error 2\n")) << crash.output.toStdString();
    // With the open failing, no dump appears in the test directory either.
    EXPECT_TRUE(dumpsIn(dir.path()).isEmpty());
}

// The program itself, started with the diagnostic switches.
struct KivoRun {
    // Stays -1 when the program is killed after timing out.
    int exitCode = -1;
    QByteArray output;
};

KivoRun runKivo(const QString& dir, const QString& dsn, const QMap<QString, QString>& extraEnv)
{
    QFile marker(dir + QStringLiteral("/portable.dat"));
    // The marker only has to exist; it is left empty.
    marker.open(QIODevice::WriteOnly);
    marker.close();
    {
        // The inner scope destroys the QSettings object, writing the DSN to disk before the
        // program starts.
        QSettings settings(dir + QStringLiteral("/KiVO Quorel Inc./KiVO 카노비.ini"), QSettings::IniFormat);
        settings.setValue(QStringLiteral("endpoints/crashReportDsn"), dsn);
    }
    QProcess kivo;
    kivo.setWorkingDirectory(dir);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the program start without a display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_COMMAND_LINE_PARSER_NO_GUI_MESSAGE_BOXES"), QStringLiteral("1"));
    // TMPDIR and HOME both point into dir, so files the program creates there stay inside the
    // temporary directory.
    env.insert(QStringLiteral("TMPDIR"), dir);
    env.insert(QStringLiteral("HOME"), dir);
    // Both diagnostic variables are removed from the inherited environment, and extraEnv is
    // inserted after, so only the caller decides which switch is on.
    env.remove(QStringLiteral("KIVO_SENTRY_DIAGNOSTIC"));
    env.remove(QStringLiteral("KIVO_SENTRY_DIAGNOSTIC_ONLY"));
    for (auto it = extraEnv.begin(); it != extraEnv.end(); ++it) {
        env.insert(it.key(), it.value());
    }
    kivo.setProcessEnvironment(env);
    kivo.setProcessChannelMode(QProcess::MergedChannels);
    // --version makes a normal start print its version and exit, which the tests use to tell a run
    // that went on from one that stopped early.
    kivo.start(QStringLiteral(KIVO_EXECUTABLE), {QStringLiteral("--version")});
    KivoRun run;
    if (kivo.waitForFinished(60000)) {
        run.exitCode = kivo.exitCode();
    } else {
        kivo.kill();
        kivo.waitForFinished();
    }
    // Output is read even after a kill, so whatever a hung run printed is still available.
    run.output = kivo.readAll();
    return run;
}

TEST(DiagnosticStart, SendsTheEventAndExitsZero)
{
    FakeServices ingest(FakeServices::Transport::Http);
    ASSERT_TRUE(ingest.started());
    QTemporaryDir dir;
    const KivoRun run = runKivo(dir.path(), QStringLiteral("http://feedfacefeedfacefeedfacefeedface@127.0.0.1:%1/5").arg(ingest.port()),
                                {{QStringLiteral("KIVO_SENTRY_DIAGNOSTIC_ONLY"), QStringLiteral("1")}});
    // With the ingest answering, the diagnostic-only start exits with 0.
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    // It ends before the command line is looked at: no version output.
    EXPECT_FALSE(run.output.contains(" 6.5.27\n")) << run.output.toStdString();
    // The reporting library's database directory must appear inside dir.
    EXPECT_TRUE(QDir(dir.path() + QStringLiteral("/.sentry-native")).exists());

    QJsonObject diagnostic;
    // The last payload from the kivo.sentry logger is kept; if none arrived it stays empty and the
    // next assertion stops the test.
    for (const QJsonObject& request : ingest.requests()) {
        for (const QJsonValue& item : request.value(QStringLiteral("items")).toArray()) {
            const QJsonObject payload = item.toObject().value(QStringLiteral("payload")).toObject();
            if (payload.value(QStringLiteral("logger")).toString() == QStringLiteral("kivo.sentry")) {
                diagnostic = payload;
            }
        }
    }
    ASSERT_FALSE(diagnostic.isEmpty());
    // The diagnostic event is sent at warning level, with its fixed message and a startup-test
    // tag.
    EXPECT_EQ(diagnostic.value(QStringLiteral("level")).toString(), QStringLiteral("warning"));
    EXPECT_EQ(diagnostic.value(QStringLiteral("message")).toObject().value(QStringLiteral("formatted")).toString(),
              QStringLiteral("KiVO Sentry diagnostic event"));
    EXPECT_EQ(diagnostic.value(QStringLiteral("tags")).toObject().value(QStringLiteral("diagnostic")).toString(),
              QStringLiteral("startup-test"));
}

TEST(DiagnosticStart, ExitsTwoWhenNothingAnswers)
{
    // A port held by the test that refuses every connection.
    const quint16 port = deadPort("127.0.0.1");
    ASSERT_NE(port, 0);
    QTemporaryDir dir;
    const KivoRun run = runKivo(dir.path(), QStringLiteral("http://feedfacefeedfacefeedfacefeedface@127.0.0.1:%1/5").arg(port),
                                {{QStringLiteral("KIVO_SENTRY_DIAGNOSTIC_ONLY"), QStringLiteral("1")}});
    // A refused connection makes the diagnostic-only start exit with 2.
    EXPECT_EQ(run.exitCode, 2) << run.output.toStdString();
}

TEST(DiagnosticStart, ExitsTwoWhenTheIngestNeverAnswers)
{
    // Connections are taken by the kernel but never read or answered.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    QTemporaryDir dir;
    const KivoRun run = runKivo(dir.path(), QStringLiteral("http://feedfacefeedfacefeedfacefeedface@127.0.0.1:%1/5").arg(silent.serverPort()),
                                {{QStringLiteral("KIVO_SENTRY_DIAGNOSTIC_ONLY"), QStringLiteral("1")}});
    // A listener that never answers also gives exit 2, and the output names a flush timeout.
    EXPECT_EQ(run.exitCode, 2) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains("Sentry diagnostic event flush timed out:")) << run.output.toStdString();
}

TEST(DiagnosticStart, DiagnosticSwitchSendsAndRunsOn)
{
    FakeServices ingest(FakeServices::Transport::Http);
    ASSERT_TRUE(ingest.started());
    QTemporaryDir dir;
    const KivoRun run = runKivo(dir.path(), QStringLiteral("http://feedfacefeedfacefeedfacefeedface@127.0.0.1:%1/5").arg(ingest.port()),
                                {{QStringLiteral("KIVO_SENTRY_DIAGNOSTIC"), QStringLiteral("1")}});
    // DIAGNOSTIC=1 sends the event and then runs on: the version is printed and the flush is
    // logged.
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(" 6.5.27\n")) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains("Sentry diagnostic event transport queue flushed.")) << run.output.toStdString();
}

TEST(DiagnosticStart, OtherSpellingsDoNotSwitchItOn)
{
    FakeServices ingest(FakeServices::Transport::Http);
    ASSERT_TRUE(ingest.started());
    QTemporaryDir dir;
    const KivoRun run = runKivo(dir.path(), QStringLiteral("http://feedfacefeedfacefeedfacefeedface@127.0.0.1:%1/5").arg(ingest.port()),
                                {{QStringLiteral("KIVO_SENTRY_DIAGNOSTIC_ONLY"), QStringLiteral("true")},
                                 {QStringLiteral("KIVO_SENTRY_DIAGNOSTIC"), QStringLiteral("01")}});
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(" 6.5.27\n")) << run.output.toStdString();
    EXPECT_FALSE(run.output.contains("Sentry diagnostic event queued")) << run.output.toStdString();
}

}
