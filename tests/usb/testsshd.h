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
    // sshd's own log so far (-e: to standard error).
    QString log();
    // Kills sshd and every session process it forked.
    void kill();

private:
    // Gives the test account its password, or locks it again.
    static void setAccountPassword(bool unlocked);

    // A lock held for the server's life, shared by every test process on the
    // machine (other checkouts' too): the test account and the forwarded
    // USB/IP port 3240 are the machine's, not the process's.
    int m_machineLock = -1;
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
    bool m_ready = false;
    QByteArray m_hostKeySha256;
    QString m_log;
};
