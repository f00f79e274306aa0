#pragma once

#include <QList>
#include <QRect>
#include <QString>

// What SystemProperties asks of the display system: the displays, their native
// desktop mode, usable area and listed modes. SdlDisplayProvider asks SDL;
// tests give their own tables.
struct DisplayMode {
    int width = 0;
    int height = 0;
    int refreshRate = 0; // Hz, 0 when unknown
};

class DisplayProvider {
public:
    virtual ~DisplayProvider() = default;

    // Reference-counted start and stop of the video subsystem.
    virtual bool initVideo() = 0;
    virtual void quitVideo() = 0;
    virtual QString lastError() const = 0;

    virtual int displayCount() = 0;
    // The native desktop mode and the usable bounds; false for an invalid
    // display or a failure.
    virtual bool nativeDisplayMode(int display, DisplayMode* mode, QRect* usableArea) = 0;
    virtual QList<DisplayMode> displayModes(int display) = 0;
};

// The SDL video subsystem's view of the displays.
class SdlDisplayProvider : public DisplayProvider {
public:
    bool initVideo() override;
    void quitVideo() override;
    QString lastError() const override;
    int displayCount() override;
    bool nativeDisplayMode(int display, DisplayMode* mode, QRect* usableArea) override;
    QList<DisplayMode> displayModes(int display) override;
};
