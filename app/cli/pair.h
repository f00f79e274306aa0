#pragma once

#include "streaming/hostaction.h"

namespace CliPair {

// The "pair" action: finds the host, refuses one that is paired already and
// pairs with the given PIN or a random one, which the user enters on the
// host. Reports through its signals; main thread only.
class PairAction : public HostAction {
    Q_OBJECT

public:
    PairAction(const QString& computer, const QString& pin, QObject* parent = nullptr);

    static constexpr int kSeekTimeoutMs = 10000;

signals:
    void pairing(const QString& pcName, const QString& pin);
    void success();

private:
    void actOn(const NvComputerPtr& computer, const QString& hostName) override;
    void handle(const LauncherEvent& event) override;
    QString pairingRefusedText(const QString& hostName) const override;

    QString m_pin;
};

}
