#include "testsshd.h"

#include "core/nettestutil.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QThread>

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr char kSshd[] = "/usr/sbin/sshd";
constexpr char kKeygen[] = "/usr/bin/ssh-keygen";
constexpr int kStartLimitMs = 15000;
constexpr int kFirstSshdPort = 20000;
constexpr int kSshdPorts = 10000;
// The port the tunnel asks for first.
constexpr quint16 kUsbIpPort = 3240;

}

namespace {

// A port for sshd on 127.0.0.1 below the kernel's ephemeral range, so that no
// socket bound to port 0 (another test's server, a connection's source port)
// is ever given it between this check and sshd's own bind. Spread by process
// id; the servers of the tests that use sshd run one at a time.
int sshdPort()
{
    // Static, so a second server in the same process starts its search at a different port.
    static int next = 0;
    for (int tries = 0; tries < 200; ++tries) {
        // For pid 1000 and next 0: 20000 + (13000 + 0) % 10000 = 23000; the next try is 23001.
        const int port = kFirstSshdPort + (int(getpid()) * 13 + next++) % kSshdPorts;
        QTcpServer probe;
        // The probe closes when it goes out of scope, so the port is free again when returned.
        if (probe.listen(QHostAddress::LocalHost, quint16(port))) {
            return port;
        }
    }
    // All 200 candidates were taken.
    return 0;
}

}

QString TestSshd::unavailableReason()
{
    // Checked in order; an empty string means sshd can be run.
    if (!QFile::exists(QString::fromLatin1(kSshd))) {
        return QStringLiteral("Debian's openssh-server is not installed (scripts/setup)");
    }
    if (geteuid() != 0) {
        return QStringLiteral("sshd needs root to check passwords");
    }
    if (!getpwnam(kUser)) {
        return QStringLiteral("the test account is missing (scripts/test.d/virtual-usb-account.sh)");
    }
    return QString();
}

namespace {

// The process that holds the flock() lock on the file open as `fd`, as
// "pid 123 (program arguments)", from the kernel's lock table.
QString lockHolderOf(int fd)
{
    // The device and inode identify the file in /proc/locks, which names no paths.
    struct stat file {};
    if (fstat(fd, &file) != 0) {
        return QStringLiteral("unknown (%1)").arg(QString::fromLocal8Bit(strerror(errno)));
    }
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters have "->"
    // after the number.
    const QString device = QStringLiteral("%1:%2:%3")
                               .arg(major(file.st_dev), 2, 16, QLatin1Char('0'))
                               .arg(minor(file.st_dev), 2, 16, QLatin1Char('0'))
                               .arg(file.st_ino);
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly)) {
        return QStringLiteral("unknown (/proc/locks: %1)").arg(locks.errorString());
    }
    for (const QByteArray& line : locks.readAll().split('\n')) {
        const QStringList fields = QString::fromLatin1(line).simplified().split(QLatin1Char(' '));
        // A waiter's arrow shifts its columns, so fields[1] is not FLOCK and only the holder's
        // line matches.
        if (fields.size() < 6 || fields[1] != QLatin1String("FLOCK") || fields[5] != device) {
            continue;
        }
        const QString pid = fields[4];
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        // cmdline separates arguments with NUL bytes; an unreadable one leaves the parentheses
        // empty.
        QByteArray arguments = cmdline.open(QIODevice::ReadOnly) ? cmdline.readAll() : QByteArray();
        arguments.replace('\0', ' ');
        return QStringLiteral("pid %1 (%2)").arg(pid, QString::fromLocal8Bit(arguments.trimmed()));
    }
    return QStringLiteral("no process (the lock was let go meanwhile)");
}

}

int TestSshd::takeMachineLock(int limitMs, QString* why)
{
    // O_CLOEXEC keeps the lock's descriptor out of programs started later such as sshd, so closing
    // it here really releases the lock; O_NOFOLLOW refuses a symbolic link at the path.
    const int fd = ::open(kMachineLockPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *why = QStringLiteral("the machine's test-sshd lock %1 cannot be opened: %2")
                   .arg(QLatin1String(kMachineLockPath), QString::fromLocal8Bit(strerror(errno)));
        return -1;
    }
    const QDeadlineTimer deadline(limitMs);
    // Blocking flock() has no time limit, so a non-blocking try every 50 ms lets the deadline end
    // the wait.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Any failure other than the lock being held ends the wait at once.
        if (errno != EWOULDBLOCK) {
            *why = QStringLiteral("the machine's test-sshd lock %1 cannot be taken: %2")
                       .arg(QLatin1String(kMachineLockPath), QString::fromLocal8Bit(strerror(errno)));
            ::close(fd);
            return -1;
        }
        if (deadline.hasExpired()) {
            *why = QStringLiteral("the machine's test-sshd lock %1 is still held after %2 s, by %3")
                       .arg(QLatin1String(kMachineLockPath))
                       .arg(limitMs / 1000.0)
                       .arg(lockHolderOf(fd));
            ::close(fd);
            return -1;
        }
        QThread::msleep(50);
    }
    // The caller owns the descriptor; closing it releases the lock.
    return fd;
}

TestSshd::TestSshd(const QString& allowTcpForwarding, const QString& gatewayPorts)
{
    // Returning before m_ready is set leaves the server not ready, and the destructor sees no lock
    // to undo.
    if (!m_dir.isValid()) {
        return;
    }
    // A failure's reason lands in m_log, so log() shows it to the failing test.
    m_machineLock = takeMachineLock(kMachineLockLimitMs, &m_log);
    if (m_machineLock < 0) {
        return;
    }
    // sshd's privilege separation directory; /run does not keep it over a
    // reboot.
    QDir().mkpath(QStringLiteral("/run/sshd"));
    // The account is locked between tests: it takes the test password only
    // while a test's sshd runs.
    setAccountPassword(true);
    const QString key = m_dir.filePath(QStringLiteral("host_ed25519"));
    // An empty passphrase (-N) lets sshd read the key unattended.
    if (QProcess::execute(QString::fromLatin1(kKeygen),
                          {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-N"),
                           QString(), QStringLiteral("-f"), key})
        != 0) {
        return;
    }
    QFile pub(key + QStringLiteral(".pub"));
    if (!pub.open(QIODevice::ReadOnly)) {
        return;
    }
    // A public key line is "type base64 comment"; the SHA-256 of the decoded key blob is the
    // fingerprint the tunnel compares.
    const QList<QByteArray> fields = pub.readAll().split(' ');
    if (fields.size() < 2) {
        return;
    }
    m_hostKeySha256 = QCryptographicHash::hash(QByteArray::fromBase64(fields[1]), QCryptographicHash::Sha256);

    // The same number is written to the config and awaited in sshd's output below.
    m_port = sshdPort();
    const QString config = m_dir.filePath(QStringLiteral("sshd_config"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) {
        return;
    }
    // UsePAM no makes sshd check the password itself against the shadow file, which is why root is
    // required; StrictModes no accepts the temporary directory's permissions.
    file.write(QStringLiteral("Port %1\n"
                              "ListenAddress 127.0.0.1\n"
                              "HostKey %2\n"
                              "PidFile none\n"
                              "UsePAM no\n"
                              "PasswordAuthentication yes\n"
                              "KbdInteractiveAuthentication no\n"
                              "PubkeyAuthentication no\n"
                              "AuthorizedKeysFile none\n"
                              "PermitRootLogin no\n"
                              "AllowUsers %3\n"
                              "AllowTcpForwarding %4\n"
                              "GatewayPorts %5\n"
                              "X11Forwarding no\n"
                              "PermitTTY no\n"
                              "StrictModes no\n"
                              "MaxStartups 50\n"
                              "LogLevel VERBOSE\n")
                   .arg(m_port)
                   .arg(key, QString::fromLatin1(kUser), allowTcpForwarding, gatewayPorts)
                   .toUtf8());
    file.close();

    // setsid detaches sshd from this test process's session and process group.
    m_process.setChildProcessModifier([] { setsid(); });
    // sshd -e logs to stderr; merging it with stdout puts that log in m_log.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(QString::fromLatin1(kSshd),
                    {QStringLiteral("-D"), QStringLiteral("-e"), QStringLiteral("-f"), config});
    const QDeadlineTimer deadline(kStartLimitMs);
    // Reads in 100 ms slices until the listening line for m_port appears, sshd exits, or 15 s
    // pass; only the listening line sets m_ready.
    while (!deadline.hasExpired() && m_process.state() != QProcess::NotRunning) {
        m_process.waitForReadyRead(100);
        m_log += QString::fromUtf8(m_process.readAll());
        if (m_log.contains(QStringLiteral("Server listening on 127.0.0.1 port %1").arg(m_port))) {
            m_ready = true;
            return;
        }
    }
}

TestSshd::~TestSshd()
{
    // sshd goes first so no connection can still log in once the account is locked.
    kill();
    if (m_machineLock >= 0) {
        // Skipped without the lock, since another process's sshd may be using the account then.
        setAccountPassword(false);
        ::close(m_machineLock);
    }
}

void TestSshd::setAccountPassword(bool unlocked)
{
    if (unlocked) {
        QProcess chpasswd;
        chpasswd.start(QStringLiteral("/usr/sbin/chpasswd"), {});
        // chpasswd reads "user:password" lines from its input and ends when the input closes.
        chpasswd.write(QByteArray(kUser) + ':' + QByteArray(kPassword) + '\n');
        chpasswd.closeWriteChannel();
        chpasswd.waitForFinished(10000);
    } else {
        // Locking disables password logins until the next test unlocks the account.
        QProcess::execute(QStringLiteral("/usr/sbin/usermod"), {QStringLiteral("--lock"), QString::fromLatin1(kUser)});
    }
}

QString TestSshd::fixedPortTakenReason() const
{
    // Both loopback families are checked; the first reason found is returned.
    for (const char* address : {"127.0.0.1", "::1"}) {
        const std::string taken = tcpPortTakenReason(address, kUsbIpPort);
        if (!taken.empty()) {
            return QString::fromStdString(taken);
        }
    }
    return QString();
}

QString TestSshd::log()
{
    // Pending output is appended each call, so the log only grows.
    m_log += QString::fromUtf8(m_process.readAll());
    return m_log;
}

namespace {

// The processes forked from `root`, children before their own children.
// sshd puts each connection in a session of its own, so the process group
// does not hold them.
QList<pid_t> descendantsOf(pid_t root)
{
    QList<pid_t> found;
    QList<pid_t> parents {root};
    while (!parents.isEmpty()) {
        // Breadth first: each match is queued as a parent too, so grandchildren are found.
        const pid_t parent = parents.takeFirst();
        QDir proc(QStringLiteral("/proc"));
        for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            bool ok = false;
            const pid_t pid = pid_t(entry.toInt(&ok));
            if (!ok) {
                continue;
            }
            QFile stat(proc.filePath(entry + QStringLiteral("/stat")));
            if (!stat.open(QIODevice::ReadOnly)) {
                continue;
            }
            // "pid (comm) state ppid ...": comm may hold spaces, so read after
            // its closing parenthesis.
            const QByteArray text = stat.readAll();
            // For "123 (sshd: u) S 45 ..." the text after ") " is "S 45 ...", so rest[1] is the
            // parent pid 45.
            const QList<QByteArray> rest = text.mid(text.lastIndexOf(')') + 2).split(' ');
            if (rest.size() > 1 && rest[1].toInt() == parent) {
                found.append(pid);
                parents.append(pid);
            }
        }
    }
    return found;
}

}

void TestSshd::kill()
{
    const qint64 pid = m_process.processId();
    if (pid > 0 && m_process.state() != QProcess::NotRunning) {
        // Collected before the kill, because a dead parent's children are reparented and would no
        // longer be found.
        const QList<pid_t> sessions = descendantsOf(pid_t(pid));
        ::kill(pid_t(pid), SIGKILL);
        for (pid_t session : sessions) {
            ::kill(session, SIGKILL);
        }
        m_process.waitForFinished(5000);
    }
    // Runs even when sshd already ended, to keep its last output in the log.
    log();
}
