#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Debian's sshd on 127.0.0.1 with a private configuration: its own port and
// host key, password log-in for the test account only, remote forwarding as
// asked, no gateway ports. It runs in a process group of its own so that a
// test can kill it with every connection it serves.
class TestSshd {
public:
    static constexpr char kUser[] = "kivousb";
    static constexpr char kPassword[] = "kivousb-tunnel-test";

    // Empty when sshd can run here, else why not (for GTEST_SKIP).
    static QString unavailableReason();

    // The lock that every test process on the machine (other checkouts'
    // too) holds for its server's life: the test account and the forwarded
    // USB/IP port are the machine's, not the process's.
    static constexpr char kMachineLockPath[] = "/run/lock/kivo-test-sshd.lock";
    // How long a server waits for that lock: the longest a test keeps its
    // server (the whole product's virtual-USB run, about 30 s) with room
    // for a loaded machine. A holder beyond that is stuck or failing.
    static constexpr int kMachineLockLimitMs = 90000;
    // The lock taken (a descriptor to close), waiting at most `limitMs`; -1
    // with `why` naming the lock and its holder's process (pid and command
    // line) when it stays held, or why it could not be opened.
    static int takeMachineLock(int limitMs, QString* why);

    // sshd's AllowTcpForwarding and GatewayPorts values.
    explicit TestSshd(const QString& allowTcpForwarding = QStringLiteral("remote"),
                      const QString& gatewayPorts = QStringLiteral("no"));
    ~TestSshd();

    TestSshd(const TestSshd&) = delete;
    TestSshd& operator=(const TestSshd&) = delete;

    // Whether the server listens (waited for, bounded).
    bool isReady() const { return m_ready; }
    int port() const { return m_port; }
    // SHA-256 of the host key's public blob, read from the .pub file.
    QByteArray hostKeySha256() const { return m_hostKeySha256; }
    // sshd's own log so far (-e: to standard error); for a server that did
    // not start, why not.
    QString log();
    // Empty when the tunnel can be granted the fixed USB/IP port on both
    // loopback addresses, else why not, naming the program that holds it
    // (for GTEST_SKIP in a test whose forward must take that port). Asked
    // while this server holds the machine's lock, so that no other test's
    // forward is counted.
    QString fixedPortTakenReason() const;
    // Kills sshd and every session process it forked.
    void kill();

private:
    // Gives the test account its password, or locks it again.
    static void setAccountPassword(bool unlocked);

    // kMachineLockPath, held for the server's life.
    int m_machineLock = -1;
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
    bool m_ready = false;
    QByteArray m_hostKeySha256;
    QString m_log;
};
