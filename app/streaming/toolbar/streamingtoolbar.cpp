/*
 * Models the streaming toolbar's geometry and menu state and turns them into rows and a status
 * line for the toolbar window. Two tables hold the main menu and the reboot-confirmation menu.
 * rowCount, rowHeight and opensUpward decide which table is shown, how tall its rows are and
 * whether the band sits above or below the handle. contains, rowAt and actionAt reuse those same
 * figures for hit testing, so all of them must change together. The setters keep the confirmation
 * menu only while the menu is open and reboot is available.
 */
#include "streaming/toolbar/streamingtoolbar.h"
#include "shell/utf8text.h"

#include "ui/toolbar/streamtoolbarwindow.h"

#include <QCoreApplication>

#include <algorithm>
#include <iterator>

namespace stream_toolbar {

// A row's index is what rowAt returns and actionAt maps, so reordering rows changes which action a
// click gives. The reboot row, index 14, is the one a count of 14 leaves out.
const ToolbarMenuRow kToolbarMenuRows[15] = {
    {nullptr, ToolbarAction::kText},
    {utf8(u8"저비트레이트  30fps / 5Mbps"), ToolbarAction::kPresetLow},
    {utf8(u8"중비트레이트  60fps / 10Mbps"), ToolbarAction::kPresetMedium},
    {utf8(u8"고비트레이트  60fps / 15Mbps"), ToolbarAction::kPresetHigh},
    {utf8(u8"H.264(코덱)"), ToolbarAction::kCodecH264},
    {utf8(u8"H.265(코덱,끊길시 변경)"), ToolbarAction::kCodecH265},
    {utf8(u8"전체화면(창모드) 전환"), ToolbarAction::kToggleFullScreen},
    {utf8(u8"소리 켜기/끄기"), ToolbarAction::kToggleSound},
    {utf8(u8"텍스트 붙여넣기"), ToolbarAction::kPasteText},
    {utf8(u8"Alt+Tab 전송"), ToolbarAction::kSendAltTab},
    {utf8(u8"Ctrl+Shift+Esc(작업관리자) 전송"), ToolbarAction::kSendTaskManager},
    {utf8(u8"숨기기"), ToolbarAction::kHide},
    {utf8(u8"재연결"), ToolbarAction::kReconnect},
    {utf8(u8"종료"), ToolbarAction::kQuit},
    {utf8(u8"재부팅 시도"), ToolbarAction::kRebootAsk},
};

const ToolbarMenuRow kToolbarRebootConfirmRows[5] = {
    {utf8(u8"원격 PC를 재부팅할까요?"), ToolbarAction::kText},
    {utf8(u8"진행 중인 작업이 종료됩니다."), ToolbarAction::kText},
    {utf8(u8"이용 시간은 계속 차감됩니다."), ToolbarAction::kText},
    {utf8(u8"재부팅 확인"), ToolbarAction::kRebootConfirm},
    {utf8(u8"취소"), ToolbarAction::kRebootCancel},
};

// Indices of rows followed by a separator. menuRows draws a separator above row r when r - 1 is
// listed, for example above rows 1 and 4.
const int kToolbarSeparatorRows[7] = {0, 3, 5, 10, 11, 12, 13};

namespace {

constexpr int kMainRowsWithReboot = 15;
constexpr int kMainRowsWithoutReboot = 14;
constexpr int kConfirmRows = 5;
constexpr int kMinRowHeight = 14;
// Added to y and compared with half the window height to decide whether the toolbar sits in the
// lower half.
constexpr int kHalfHandle = 26;

bool isAccent(int id)
{
    using namespace ToolbarAction;
    return id == kRebootConfirm || id == kRebootAsk || id == kReconnect || id == kQuit;
}

int codecMark(int id)
{
    using namespace ToolbarAction;
    switch (id) {
    case kCodecH264:
        return 1;
    case kCodecH265:
        return 2;
    case kCodecAv1:
        return 3;
    default:
        return 0;
    }
}

}

// Frame rate and bitrate in kbps for the three preset rows; any other action has no preset.
std::optional<ToolbarPreset> toolbarPreset(int actionId)
{
    switch (actionId) {
    case ToolbarAction::kPresetLow:
        return ToolbarPreset{30, 5000};
    case ToolbarAction::kPresetMedium:
        return ToolbarPreset{60, 10000};
    case ToolbarAction::kPresetHigh:
        return ToolbarPreset{60, 15000};
    default:
        return std::nullopt;
    }
}

int StreamingToolbar::rowCount() const
{
    if (m_rebootConfirmation) {
        return kConfirmRows;
    }
    return m_rebootAvailable ? kMainRowsWithReboot : kMainRowsWithoutReboot;
}

int StreamingToolbar::rowHeight() const
{
    // Without reboot the rows keep the default height. Otherwise they shrink to fit the space on
    // the side the menu opens to.
    if (!m_rebootAvailable || windowHeight <= 0) {
        return kDefaultRowHeight;
    }
    const int rows = m_rebootConfirmation ? kConfirmRows : kMainRowsWithReboot;
    // Uses the space above the handle when it sits low, else the space below it. Example:
    // windowHeight 600 and y 400 give 426 > 300, so space is 400 and 15 rows get 26 each, clamped
    // to between 14 and kDefaultRowHeight.
    const int space = y + kHalfHandle > windowHeight / 2 ? y : windowHeight - y - kHandleSize;
    return std::clamp(space / rows, kMinRowHeight, kDefaultRowHeight);
}

bool StreamingToolbar::opensUpward() const
{
    // A closed menu reports false, so overlayTop stays at y.
    return m_menuOpen && windowHeight > 0 && y + kHalfHandle > windowHeight / 2;
}

bool StreamingToolbar::handleContains(int px, int py) const
{
    const int width = collapsed ? kCollapsedWidth : kHandleSize;
    return py >= y && py < y + kHandleSize && px >= x && px < x + width;
}

bool StreamingToolbar::contains(int px, int py) const
{
    if (handleContains(px, py)) {
        return true;
    }
    if (!m_menuOpen || collapsed) {
        return false;
    }
    if (px < x || px >= x + kMenuWidth) {
        return false;
    }
    const int band = rowCount() * rowHeight();
    // The band sits directly above the handle when the menu opens upward, else directly below it.
    const int top = opensUpward() ? y - band : y + kHandleSize;
    return py >= top && py < top + band;
}

int StreamingToolbar::rowAt(int px, int py) const
{
    if (!m_menuOpen || collapsed || px < x || px >= x + kMenuWidth) {
        return -1;
    }
    const int height = rowHeight();
    const int band = rowCount() * height;
    const int top = opensUpward() ? y - band : y + kHandleSize;
    const int offset = py - top;
    if (offset < 0 || offset >= band) {
        return -1;
    }
    // Example: with rowHeight 20, a point 45 pixels into the band gives row 2.
    return offset / height;
}

int StreamingToolbar::actionAt(int row) const
{
    if (row < 0 || row >= rowCount()) {
        return -1;
    }
    // The table follows the confirmation flag, as rowCount does, so a row index that passed the
    // bound check is always inside the chosen array.
    return m_rebootConfirmation ? kToolbarRebootConfirmRows[row].actionId : kToolbarMenuRows[row].actionId;
}

int StreamingToolbar::overlayTop() const
{
    // A collapsed bar is drawn alone at the handle's place, whatever the
    // menu flag says.
    return opensUpward() && !collapsed ? y - rowCount() * rowHeight() : y;
}

void StreamingToolbar::setScale(float scale)
{
    // Scales below 0.5, including 0 and negative values, reset to 1.
    m_scale = scale < 0.5f ? 1.0f : scale;
}

void StreamingToolbar::setMenuOpen(bool open)
{
    m_menuOpen = open;
    // Closing the menu leaves confirmation. The hover index is reset because the same index names
    // a different row in the other table.
    if (!open && m_rebootConfirmation) {
        m_rebootConfirmation = false;
        hoveredRow = -1;
    }
}

void StreamingToolbar::setRebootAvailable(bool available)
{
    m_rebootAvailable = available;
    if (!available && m_rebootConfirmation) {
        m_rebootConfirmation = false;
        hoveredRow = -1;
    }
}

void StreamingToolbar::setRebootConfirmation(bool confirmation)
{
    // Confirmation is entered only while reboot is available and the menu is open; a refused
    // request also clears an active confirmation.
    const bool wanted = confirmation && m_rebootAvailable && m_menuOpen;
    if (wanted != m_rebootConfirmation) {
        m_rebootConfirmation = wanted;
        hoveredRow = -1;
    }
}

void StreamingToolbar::setStreamStats(int bitrateKbps, int bitrateCapKbps, int fps)
{
    m_bitrateKbps = bitrateKbps;
    m_bitrateCapKbps = bitrateCapKbps;
    m_fps = fps;
}

std::string StreamingToolbar::statusText() const
{
    if (disconnected) {
        return utf8(u8"연결 끊김 - 재연결 필요");
    }
    // A negative remainingMinutes is left out of the text; with no other figure either, a generic
    // label is shown.
    if (remainingMinutes < 0 && m_fps <= 0 && m_bitrateKbps <= 0) {
        return utf8(u8"스트림 정보");
    }
    std::string text;
    const auto part = [&text](const std::string& next) {
        if (!text.empty()) {
            text += "  |  ";
        }
        text += next;
    };
    if (remainingMinutes >= 0) {
        part(utf8(u8"남은시간 ") + std::to_string(remainingMinutes) + utf8(u8"분"));
    }
    if (m_fps > 0) {
        part(std::to_string(m_fps) + " fps");
    }
    if (m_bitrateKbps > 0) {
        // Below 1000 kbps the value stays in kbps; from 1000 up it gets one truncated decimal, for
        // example 12345 becomes 12.3 Mbps.
        if (m_bitrateKbps < 1000) {
            part(std::to_string(m_bitrateKbps) + " kbps");
        } else {
            part(std::to_string(m_bitrateKbps / 1000) + "." + std::to_string(m_bitrateKbps % 1000 / 100) + " Mbps");
        }
        // The cap is joined to the bitrate part with " / " rather than the part separator, in
        // whole Mbps, for example "12.3 Mbps / 15 Mbps max" before translation.
        if (m_bitrateCapKbps > 0 && m_bitrateCapKbps != m_bitrateKbps) {
            text += " / ";
            text += QCoreApplication::translate("StreamingToolbar", "%1 Mbps max")
                        .arg(m_bitrateCapKbps / 1000)
                        .toStdString();
        }
    }
    if (codec >= 1) {
        // Any value from 3 up reads as AV1.
        part(codec == 1 ? "H264" : codec == 2 ? "H265" : "AV1");
    }
    return text;
}

std::vector<kivo_toolbar::StreamToolbarRow> StreamingToolbar::menuRows() const
{
    const int count = rowCount();
    std::vector<kivo_toolbar::StreamToolbarRow> rows;
    rows.reserve(count);
    for (int row = 0; row < count; ++row) {
        const ToolbarMenuRow& entry = m_rebootConfirmation ? kToolbarRebootConfirmRows[row] : kToolbarMenuRows[row];
        kivo_toolbar::StreamToolbarRow out;
        // A null label becomes an empty string; the main menu's first row has one.
        out.label = entry.label != nullptr ? entry.label : "";
        out.header = entry.actionId == ToolbarAction::kText;
        out.accent = isAccent(entry.actionId);
        if (m_rebootConfirmation) {
            // In the confirmation table only the confirm row gets a separator above it.
            out.separatorAbove = entry.actionId == ToolbarAction::kRebootConfirm;
        } else {
            out.separatorAbove = std::find(std::begin(kToolbarSeparatorRows), std::end(kToolbarSeparatorRows),
                                           row - 1) != std::end(kToolbarSeparatorRows);
        }
        out.codec = codecMark(entry.actionId);
        rows.push_back(std::move(out));
    }
    return rows;
}

}
