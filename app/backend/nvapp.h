#pragma once

#include <QMetaType>
#include <QString>

class QSettings;

// One app of a host's app list, with the user's own flags for it.
class NvApp {
public:
    NvApp() = default;
    // Reads the app's keys at the current position of `settings`.
    explicit NvApp(QSettings& settings);

    void serialize(QSettings& settings) const;

    // Every field but useVirtualUsb takes part.
    bool operator==(const NvApp& other) const;

    int id = 0;
    QString name;
    bool isHdrSupported = false;
    bool isAppCollectorGame = false;
    bool hidden = false;
    bool directLaunch = false;
    // Set by the app list model for its virtual-USB entry; never stored.
    bool useVirtualUsb = false;
};

Q_DECLARE_METATYPE(NvApp)
