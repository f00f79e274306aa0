// A paired PC whose host program starts anew at its address with the same
// uniqueid and a new certificate. An add for a PIN pairing that follows (the
// launcher's start, "kivo pair") takes it as not paired and keeps the old pin;
// only a PIN pairing that succeeds replaces the pin. Whoever holds the address
// and fails the pairing leaves the old pin, and HTTPS to it stays refused.

#include "backend/computermanager.h"
#include "backend/pinnedcertificates.h"
#include "fakehost.h"
#include "managertestutil.h"
#include "testcerts.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

const QString kFakeUuid = QStringLiteral("0123456789ABCDEF");
const QString kPin = QStringLiteral("4831");

// The PIN the user types on the host, where the fake's --pin-file waits.
bool typeOnHost(const QString& pinFile, const QString& pin)
{
    QFile file(pinFile);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(pin.toLatin1()) == pin.size();
}

// Pairs with `pin` and returns the pairing's error text (empty: paired).
QString pair(ComputerManager& manager, const NvComputerPtr& computer, const QString& pin)
{
    QSignalSpy completed(&manager, &ComputerManager::pairingCompleted);
    manager.startPairingTask(computer, pin, 0);
    if (!completed.wait(kSignalWaitMs)) {
        return QStringLiteral("<no end of the pairing>");
    }
    return completed.first().at(1).toString();
}

}

TEST(ChangedCertificate, OnlyAPinPairingReplacesThePin)
{
    struct Row {
        const char* name;
        bool laterProcess; // the add and the pairing come from a new host manager
        bool rightPin;     // the PIN typed on the host is the one paired with
    };
    const Row rows[] = {
        {"the same process pairs with the right PIN", false, true},
        {"a later process pairs with the right PIN", true, true},
        {"the same process meets a wrong PIN", false, false},
        {"a later process meets a wrong PIN", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString pinFile = dir.filePath(QStringLiteral("typed-pin"));
        ASSERT_TRUE(typeOnHost(pinFile, kPin));
        FakeHost fake({QStringLiteral("--pin-file"), pinFile});
        auto manager = std::make_unique<ComputerManager>(nullptr);
        NvComputerPtr computer = addHost(*manager, fake);
        ASSERT_TRUE(computer);
        ASSERT_EQ(pair(*manager, computer, kPin), QString());
        const QSslCertificate old = fake.certificate();
        ASSERT_EQ(certificateName(PinnedCertificates::load(kFakeUuid)), certificateName(old));

        ASSERT_TRUE(fake.restart());
        ASSERT_NE(certificateName(fake.certificate()), certificateName(old));
        if (row.laterProcess) {
            computer.reset();
            manager = std::make_unique<ComputerManager>(nullptr);
        }
        // An add for nothing that pairs refuses the PC and changes nothing.
        EXPECT_FALSE(addHost(*manager, fake));
        if (computer) {
            QReadLocker locker(&computer->lock);
            EXPECT_EQ(computer->pairState, NvComputer::PairingStatus::Paired);
            EXPECT_EQ(certificateName(computer->serverCertificate), certificateName(old));
        }

        computer = addHost(*manager, fake, ComputerManager::PinMismatch::AddUnpaired);
        ASSERT_TRUE(computer);
        {
            QReadLocker locker(&computer->lock);
            EXPECT_EQ(computer->pairState, NvComputer::PairingStatus::Unpaired);
            EXPECT_EQ(certificateName(computer->serverCertificate), certificateName(old));
        }
        EXPECT_EQ(manager->getComputerCount(), 1);
        EXPECT_EQ(certificateName(PinnedCertificates::load(kFakeUuid)), certificateName(old))
            << "the add replaced the pin";

        ASSERT_TRUE(typeOnHost(pinFile, row.rightPin ? kPin : QStringLiteral("9999")));
        const QString error = pair(*manager, computer, kPin);
        if (row.rightPin) {
            EXPECT_EQ(error, QString());
            EXPECT_EQ(certificateName(PinnedCertificates::load(kFakeUuid)), certificateName(fake.certificate()));
            {
                QReadLocker locker(&computer->lock);
                EXPECT_EQ(computer->pairState, NvComputer::PairingStatus::Paired);
                EXPECT_EQ(certificateName(computer->serverCertificate), certificateName(fake.certificate()));
            }
            // The app list comes over HTTPS with the new pin.
            EXPECT_TRUE(manager->refreshComputerState(computer, 1));
            ASSERT_FALSE(fake.requests(QStringLiteral("applist")).isEmpty());
            EXPECT_EQ(fake.requests(QStringLiteral("applist")).last().value(QStringLiteral("scheme")).toString(),
                      QStringLiteral("https"));
            EXPECT_EQ(httpsWithPin(fake.endpoint(), fake.httpsPort(), PinnedCertificates::load(kFakeUuid)), "2 apps");
        }
        else {
            // The pairing's error is the PIN that did not match.
            EXPECT_EQ(error, kPin);
            EXPECT_EQ(certificateName(PinnedCertificates::load(kFakeUuid)), certificateName(old))
                << "a failed pairing changed the pin";
            {
                QReadLocker locker(&computer->lock);
                EXPECT_EQ(computer->pairState, NvComputer::PairingStatus::Unpaired);
                EXPECT_EQ(certificateName(computer->serverCertificate), certificateName(old));
            }
            EXPECT_FALSE(manager->refreshComputerState(computer, 1));
            EXPECT_EQ(httpsWithPin(fake.endpoint(), fake.httpsPort(), PinnedCertificates::load(kFakeUuid)),
                      "not the pinned host");
        }
    }
}
