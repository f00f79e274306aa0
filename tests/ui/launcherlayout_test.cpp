// Every page and dialog of the launcher window, filled as the controller
// fills it, at the window's smallest size, at its default size and at
// 1920x1080: no text may be cut, elided or outside its container and no
// control may lie under another element (the window's element tree, walked
// through the UI bridge). Screenshots of the pages are probed where a fault
// shows in pixels only.

#include "elementtree.h"
#include "frontend/settingspagemodel.h"
#include "offscreenplatform.h"
#include "settings/streamingpreferences.h"
#include "ui/bridge/kivoui.h"
#include "ui/launcher/kivowindow.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using kivo_launcher::ItemRow;
using kivo_launcher::KiVoWindow;
using kivo_ui::Status;
using kivo_ui_test::Element;
using kivo_ui_test::elementsOf;
using kivo_ui_test::layoutFaults;

struct Size {
    int width;
    int height;
};
// The window's minimum, its default and a full-HD screen.
const Size kSizes[] = {{620, 420}, {800, 600}, {1920, 1080}};

const char kVirtualUsbNotice[] = "이는 베타서비스이며 보안프로그램에 의해 키보드 마우스가 필요한 경우 사용하는 "
                                 "방법입니다. 가상 USB를 사용한 기술입니다. 사용에 주의를 요합니다.";

// A host's name that takes several lines under its menu's "← 목록으로".
const char kLongHostName[] = "사무실 본관 삼층 개발팀 원격 작업용 데스크톱 컴퓨터";
// A host's name of more than 100 characters (111), as a user may give it.
const char kVeryLongHostName[] = "본사 3층 개발팀 원격 작업용 고성능 그래픽 워크스테이션 데스크톱 컴퓨터 (게임 빌드 서버 겸용, "
                                 "야간 자동 테스트 전용, 문의는 관리자 내선 1234번 또는 office-desk-pc-07로 연락)";
const char kPairingNeeded[] = "온라인 · 페어링 필요";
// The one row of an app list that failed to load.
const char kAppsFailedTitle[] = "원격하기 목록을 불러오지 못했습니다. 다시 연결해주세요.";

ItemRow row(std::string id, std::string title, std::string detail, std::string action, bool active = false)
{
    ItemRow r;
    r.id = std::move(id);
    r.title = std::move(title);
    r.detail = std::move(detail);
    r.action = std::move(action);
    r.enabled = true;
    r.active = active;
    return r;
}

std::vector<ItemRow> hostRows()
{
    return {row("A", "사무실 데스크톱 네트워크 연결 테스트용 컴퓨터", "온라인 · 페어링 필요", "open-computer"),
            row("B", "A-very-long-latin-host-name-for-the-grid", "온라인", "open-computer"),
            row("C", "게임용 PC", "오프라인", "open-computer")};
}

std::vector<ItemRow> hostMenuRows()
{
    return {row("A", "← 목록으로", kLongHostName, "host-op"), row("A", "앱 보기", "", "host-op"),
            row("A", "이름 변경", "", "host-op"),      row("A", "네트워크 연결 테스트", "", "host-op"),
            row("A", "상세 정보", "", "host-op"),      row("A", "PC 삭제", "", "host-op")};
}

std::vector<ItemRow> appRows()
{
    ItemRow plain = row("0", "원격하기", "", "launch-app");
    plain.value = "Desktop";
    ItemRow usb = row("1", "가상 키보드 마우스로\n원격하기", kVirtualUsbNotice, "launch-app");
    usb.value = "Desktop";
    usb.virtualUsb = true;
    return {plain, usb};
}

std::vector<ItemRow> usbRows()
{
    return {row("1-1", "Virtual Keyboard", "버스 ID: 1-1 · 연결됨", "usb-toggle", true),
            row("2-2", "Virtual Mouse", "버스 ID: 2-2 · 대기 중", "usb-toggle")};
}

std::vector<ItemRow> noticeRows()
{
    return {row("0", "서버 점검 안내", "오늘 밤 12시부터 새벽 2시까지 서버 점검이 있습니다. 이용에 참고해주세요.", "notice")};
}

// The faults but those of a host name cut on purpose (see
// ALongHostNameLeavesTheStatusLineWhole): its lines beyond its box, and the
// patch under the ellipsis over its last line.
std::vector<std::string> faultsBesideACutName(const std::vector<Element>& elements, const std::string& name)
{
    const std::vector<const Element*> named = kivo_ui_test::findByText(elements, name);
    const std::string prefix = named.size() == 1 ? "text #" + std::to_string(named[0]->index) + " " : "none";
    std::vector<std::string> faults;
    for (const std::string& fault : layoutFaults(elements)) {
        const bool ofTheCut = fault.rfind(prefix, 0) == 0 && (fault.find(" px high") != std::string::npos ||
                                                              fault.find(": under rectangle") != std::string::npos);
        if (!ofTheCut) {
            faults.push_back(fault);
        }
    }
    return faults;
}

// The faults, one a line, for a failure's message.
std::string listed(const std::vector<std::string>& faults)
{
    std::string list;
    for (const std::string& fault : faults) {
        list += "\n  " + fault;
    }
    return list;
}

class LauncherLayoutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        QCoreApplication::setOrganizationName(QStringLiteral("KivoTest"));
        QCoreApplication::setApplicationName(QStringLiteral("LauncherLayout"));
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_dir.path());
    }

    void open(const Size& size)
    {
        Status error;
        window = KiVoWindow::create(&error);
        ASSERT_TRUE(window) << error.code() << " " << error.message();
        ASSERT_TRUE(window->window().setPhysicalSize(uint32_t(size.width), uint32_t(size.height)).ok());
        ASSERT_TRUE(window->window().show().ok());
        settle();
    }

    static void settle()
    {
        const Status status = kivo_ui::advanceOffscreenTime(0);
        ASSERT_TRUE(status.ok()) << status.message();
    }

    void signedIn()
    {
        window->set_logged_in(true);
        window->set_account_name("kivo-user");
        window->set_user_name("남은 시간 12시간 30분");
    }

    // The named page as the controller shows it.
    void show(const std::string& state)
    {
        if (state == "home, signed out") {
            window->set_page("home");
        } else if (state == "home, signed in, notices") {
            signedIn();
            window->set_notice_rows(noticeRows());
            window->set_page("home");
        } else if (state == "computers") {
            window->set_item_rows(hostRows());
            window->set_page("computers");
        } else if (state == "computers, long host name") {
            window->set_item_rows({row("A", kVeryLongHostName, kPairingNeeded, "open-computer")});
            window->set_page("computers");
        } else if (state == "host menu") {
            window->set_item_rows(hostMenuRows());
            window->set_page("computers");
        } else if (state == "apps") {
            signedIn();
            window->set_item_rows(appRows());
            window->set_page("apps");
        } else if (state == "apps, list failed") {
            signedIn();
            window->set_item_rows({row("", kAppsFailedTitle, "", "apps-reconnect")});
            window->set_page("apps");
        } else if (state == "apps, remote session line") {
            signedIn();
            window->set_item_rows(appRows());
            window->set_status_text("원격 세션이 별도 창에서 실행 중입니다.");
            window->set_page("apps");
        } else if (state == "usb") {
            signedIn();
            window->set_item_rows(usbRows());
            window->set_status_text("USB/IP 상태: 가상 키보드와 마우스를 원격 PC에 연결했습니다. 스트리밍을 시작하세요.");
            window->set_page("usb");
        } else if (state == "gamepad") {
            window->set_item_rows({row("0", "Xbox Wireless Controller", "기본 매핑", "gamepad-choose")});
            window->set_page("gamepad");
        } else if (state == "stream") {
            window->set_status_text("원격 세션이 별도 창에서 실행 중입니다.");
            window->set_page("stream");
        } else if (state == "settings") {
            window->set_version_text("새 버전 6.5.27이 있습니다.");
            window->set_page("settings");
            settingsModel->refreshSettings(*window);
        } else if (state == "sign-in") {
            window->set_saved_accounts({"kivo-user"});
            window->set_login_open(true);
        } else if (state == "busy with cancel") {
            window->set_status_text("원격 PC에 연결하는 중입니다...");
            window->set_busy(true);
            window->set_busy_cancel_text("연결 취소");
            window->set_page("home");
        } else if (state == "busy over the apps page") {
            signedIn();
            window->set_item_rows(appRows());
            window->set_status_text("원격 PC에 연결하는 중입니다...");
            window->set_busy(true);
            window->set_page("apps");
        }
        settle();
    }

    // A dialog over the home page, as the dialog queue presents it.
    void dialog(const std::string& kind)
    {
        signedIn();
        window->set_page("home");
        window->set_dialog_accept_text("확인");
        if (kind == "exit") {
            window->set_dialog_title("종료");
            window->set_dialog_message("실행중인 PC가 종료됩니다. 종료하시겠습니까?");
            window->set_dialog_cancel_text("취소");
            window->set_dialog_check_text(
                "오프라인 연결 유지하기(체크시 원격 대상이 종료되지않습니다 주의! 시간 감소됩니다)");
        } else if (kind == "logout") {
            window->set_dialog_title("로그아웃 및 사용종료");
            window->set_dialog_message("원격이 실행 중이라면 PC와 프로그램이\n모두 종료됩니다.\n\nPC를 켜 둔 채 "
                                       "프로그램만 종료하려면\n취소 후 '오프라인 유지'를 선택하세요.\n(선택 시 남은 "
                                       "시간은 계속 차감됩니다.)\n\n로그아웃하시겠습니까?");
            window->set_dialog_cancel_text("취소");
        } else if (kind == "add host") {
            window->set_dialog_title("PC 추가");
            window->set_dialog_message("호스트 PC의 IP 주소를 입력하세요:");
            window->set_dialog_input_placeholder("IP 주소 또는 호스트 이름");
            window->set_dialog_accept_text("추가");
            window->set_dialog_cancel_text("취소");
        } else if (kind == "warning with help") {
            window->set_dialog_title("연결 경고");
            window->set_dialog_message("네트워크 연결 테스트에서 일부 포트가 막혀 있는 것으로 확인되었습니다. "
                                       "방화벽 설정을 확인한 뒤 다시 시도합니다...");
            window->set_dialog_help_text("도움말");
        }
        window->set_dialog_key(kind);
        settle();
    }

    // The window as it shows now; also saved in the screenshot folder.
    QImage shoot(const std::string& name, const Size& size)
    {
        kivo_ui::Pixels pixels;
        const Status status = window->window().snapshot(pixels);
        EXPECT_TRUE(status.ok()) << status.message();
        if (!status.ok() || pixels.empty()) {
            return {};
        }
        QImage image(pixels.data(), int(pixels.width()), int(pixels.height()), int(pixels.width()) * 4,
                     QImage::Format_RGBA8888);
        image = image.copy();
        const QString folder = QStringLiteral(KIVO_SCREENSHOT_DIR "/launcher-layout");
        QDir().mkpath(folder);
        QString file = QString::fromStdString(name + "-" + std::to_string(size.width) + "x" +
                                              std::to_string(size.height) + ".png");
        file.replace(QLatin1Char(' '), QLatin1Char('-')).replace(QLatin1Char(','), QString());
        image.save(folder + QLatin1Char('/') + file, "PNG", 100); // light compression: quick
        return image;
    }

    // `cutName`: a host name that the page cuts on purpose.
    void expectNoFaults(const std::string& what, const Size& size, const std::string& cutName = {})
    {
        shoot(what, size);
        const std::vector<Element> elements = elementsOf(window->window());
        ASSERT_GT(elements.size(), 10u) << what;
        const std::vector<std::string> faults =
            cutName.empty() ? layoutFaults(elements) : faultsBesideACutName(elements, cutName);
        EXPECT_TRUE(faults.empty()) << what << " at " << size.width << "x" << size.height << ":" << listed(faults);
    }

    QTemporaryDir m_dir;
    std::shared_ptr<KiVoWindow> window;
    std::unique_ptr<StreamingPreferences> prefs;
    std::unique_ptr<kivo_frontend::SettingsPageModel> settingsModel;
};

TEST_F(LauncherLayoutTest, EveryPageFitsFromTheSmallestWindowUp)
{
    prefs = std::make_unique<StreamingPreferences>();
    prefs->reload();
    settingsModel = std::make_unique<kivo_frontend::SettingsPageModel>(*prefs);
    const std::vector<std::string> states = {
        "home, signed out", "home, signed in, notices", "computers", "computers, long host name", "host menu",
        "apps", "apps, list failed", "apps, remote session line", "usb", "gamepad", "stream", "settings", "sign-in",
        "busy with cancel", "busy over the apps page"};
    for (const Size& size : kSizes) {
        for (const std::string& state : states) {
            open(size);
            show(state);
            expectNoFaults(state, size, state == "computers, long host name" ? kVeryLongHostName : "");
        }
    }
}

// The height of the PC picture in the tile of a host named `name`, alone
// on the computers page; 0 when the tile shows none.
double hostPictureHeight(const std::vector<Element>& elements, const std::string& name)
{
    const Element* tile = kivo_ui_test::controlByLabel(elements, name);
    EXPECT_TRUE(tile) << name;
    for (const Element& e : elements) {
        if (tile && e.kind == "image" && e.centreX() > tile->x && e.centreX() < tile->right() &&
            e.centreY() > tile->y && e.centreY() < tile->bottom()) {
            return e.height;
        }
    }
    return 0;
}

// A host's name of more than 100 characters: its status line shows whole
// inside the tile at every size, and the name, smaller and wrapped, stays
// above it, its first lines whole and the last one ending in an ellipsis.
// The PC picture keeps the size it has beside a name of three lines: the
// name gives way, not the picture.
TEST_F(LauncherLayoutTest, ALongHostNameLeavesTheStatusLineWhole)
{
    const std::string endless = std::string(kVeryLongHostName) + " " + kVeryLongHostName + " " + kVeryLongHostName;
    const std::string threeLines = hostRows()[0].title;
    for (const Size& size : kSizes) {
      open(size);
      window->set_item_rows({row("A", threeLines, kPairingNeeded, "open-computer")});
      window->set_page("computers");
      settle();
      const double picture = hostPictureHeight(elementsOf(window->window()), threeLines);
      EXPECT_GE(picture, 24) << "no picture beside a name of three lines";
      for (const std::string& hostName : {std::string(kVeryLongHostName), endless}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + ", " +
                     std::to_string(hostName.size()) + " bytes");
        open(size);
        window->set_item_rows({row("A", hostName, kPairingNeeded, "open-computer")});
        window->set_page("computers");
        settle();
        shoot(hostName == endless ? "endless-host-name" : "long-host-name", size);
        const std::vector<Element> elements = elementsOf(window->window());
        const Element* tile = kivo_ui_test::controlByLabel(elements, hostName);
        const std::vector<const Element*> statuses = kivo_ui_test::findByText(elements, kPairingNeeded);
        const std::vector<const Element*> names = kivo_ui_test::findByText(elements, hostName);
        ASSERT_TRUE(tile);
        ASSERT_EQ(statuses.size(), 1u);
        ASSERT_EQ(names.size(), 1u);
        const Element& status = *statuses[0];
        const Element& name = *names[0];
        EXPECT_LE(status.neededHeight, status.height + 1) << "the status line's lines are cut";
        EXPECT_GE(status.y, tile->y - 0.5);
        EXPECT_LE(status.bottom(), tile->bottom() + 0.5) << "the status line is pushed out of the tile";
        EXPECT_GT(name.height, 0);
        EXPECT_LE(name.bottom(), status.y + 0.5) << "the name runs into the status line";
        EXPECT_FALSE(name.elide);
        EXPECT_NEAR(hostPictureHeight(elements, hostName), picture, 0.5) << "the picture gave way to the name";
        EXPECT_TRUE(faultsBesideACutName(elements, hostName).empty())
            << listed(faultsBesideACutName(elements, hostName));
        // Cut: whole lines from the first one down (the box a whole number
        // of 21 px lines, the text at its top), the last one ending in an
        // ellipsis inside the box.
        const std::vector<const Element*> marks = kivo_ui_test::findByText(elements, "…");
        ASSERT_EQ(marks.size(), 1u);
        const Element& mark = *marks[0];
        const double lineHeight = mark.height; // one line at the title's size
        EXPECT_NEAR(lineHeight, 21 * 1.16, 2);
        EXPECT_EQ(name.valign, "top");
        // (less a strip for the next line's letters that rise above it)
        const double lines = std::round(name.height / lineHeight);
        EXPECT_GE(name.height, lines * lineHeight - 4) << name.height << " / " << lineHeight;
        EXPECT_LE(name.height, lines * lineHeight + 0.5) << name.height << " / " << lineHeight;
        EXPECT_LE(mark.right(), name.right() + 0.5);
        EXPECT_NEAR(mark.bottom(), name.bottom(), 0.5);
      }
    }
}

// The closed drop-downs of the settings page: each one box high (32 px),
// those of one column ending at one right edge, and the chosen entry clear
// of the arrow.
void expectChoiceBoxesInLine(const std::vector<Element>& elements, const std::vector<kivo_launcher::SettingRow>& rows,
                             const Size& size)
{
    const auto inside = [](const Element& e, const Element& box) {
        return e.centreX() > box.x && e.centreX() < box.right() && e.centreY() > box.y && e.centreY() < box.bottom();
    };
    const auto textIn = [&](const std::string& text, const Element& box) -> const Element* {
        for (const Element* e : kivo_ui_test::findByText(elements, text)) {
            if (inside(*e, box)) {
                return e;
            }
        }
        return nullptr;
    };
    double rightEdge[2] = {-1, -1}; // of the left and the right column
    for (const kivo_launcher::SettingRow& r : rows) {
        if (r.options.empty() || r.currentIndex < 0) {
            continue;
        }
        const Element* box = kivo_ui_test::controlByLabel(elements, r.label);
        ASSERT_TRUE(box) << r.label;
        EXPECT_NEAR(box->height, 32, 0.5) << r.label;
        double& right = rightEdge[box->centreX() < size.width / 2.0 ? 0 : 1];
        if (right < 0) {
            right = box->right();
        }
        EXPECT_NEAR(box->right(), right, 0.5) << r.label << " does not end where its column's other boxes end";
        const Element* arrow = textIn("▾", *box);
        const Element* chosen = textIn(r.options[size_t(r.currentIndex)], *box);
        ASSERT_TRUE(arrow && chosen) << r.label;
        EXPECT_GE(kivo_ui_test::detail::inkBox(*arrow).left - kivo_ui_test::detail::inkBox(*chosen).right, 6)
            << r.label << ": \"" << r.options[size_t(r.currentIndex)] << "\" runs up to the arrow";
    }
}

// Every entry of every drop-down of the settings page, chosen in turn,
// shows whole in the closed box; every open list shows all its entries
// whole. Also at 1280x1000.
TEST_F(LauncherLayoutTest, EveryChoiceShowsWholeInItsBoxAndItsList)
{
    prefs = std::make_unique<StreamingPreferences>();
    prefs->reload();
    settingsModel = std::make_unique<kivo_frontend::SettingsPageModel>(*prefs);
    std::vector<Size> sizes(std::begin(kSizes), std::end(kSizes));
    sizes.push_back({1280, 1000});
    for (const Size& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        open(size);
        show("settings");
        std::vector<kivo_launcher::SettingRow> rows;
        for (size_t i = 0; i < window->setting_rows().rowCount(); i++) {
            rows.push_back(kivo_launcher::SettingRow::fromValue(window->setting_rows().row(i).value_or(kivo_ui::Value())));
        }
        size_t most = 0;
        for (const kivo_launcher::SettingRow& r : rows) {
            most = r.kind == "choice" || r.kind == "select" ? std::max(most, r.options.size()) : most;
        }
        ASSERT_GT(most, 1u) << "no drop-down on the page";

        // The closed boxes with the i-th entry chosen (the last one for a
        // shorter list).
        for (size_t i = 0; i < most; i++) {
            std::vector<kivo_launcher::SettingRow> chosen = rows;
            for (kivo_launcher::SettingRow& r : chosen) {
                if (!r.options.empty()) {
                    r.currentIndex = int(std::min(i, r.options.size() - 1));
                }
            }
            ASSERT_TRUE(window->set_setting_rows(chosen).ok());
            settle();
            const std::vector<Element> elements = elementsOf(window->window());
            const std::vector<std::string> faults = layoutFaults(elements);
            EXPECT_TRUE(faults.empty()) << "entry " << i << " chosen:" << listed(faults);
            expectChoiceBoxesInLine(elements, chosen, size);
        }
        ASSERT_TRUE(window->set_setting_rows(rows).ok());
        settle();

        // Each list that is in view, open.
        int opened = 0;
        for (const kivo_launcher::SettingRow& r : rows) {
            if (r.options.empty() || r.currentIndex < 0) {
                continue;
            }
            const std::vector<Element> elements = elementsOf(window->window());
            const Element* box = kivo_ui_test::controlByLabel(elements, r.label);
            ASSERT_TRUE(box) << r.label;
            if (box->y < box->clipY || box->bottom() > box->clipY + box->clipHeight) {
                continue; // scrolled out of view
            }
            ASSERT_TRUE(window->window().click(float(box->centreX()), float(box->centreY())).ok());
            settle();
            opened++;
            const std::vector<Element> entries = kivo_ui_test::popupElementsOf(window->window());
            for (const std::string& option : r.options) {
                EXPECT_EQ(kivo_ui_test::findByText(entries, option).size(), 1u) << r.label << ": " << option;
            }
            const std::vector<std::string> faults = layoutFaults(entries);
            EXPECT_TRUE(faults.empty()) << r.label << "'s open list:" << listed(faults);
            // The chosen entry again closes the list.
            const Element* current = kivo_ui_test::controlByLabel(entries, r.options[size_t(r.currentIndex)]);
            ASSERT_TRUE(current) << r.label;
            ASSERT_TRUE(window->window().click(float(current->centreX()), float(current->centreY())).ok());
            settle();
            ASSERT_TRUE(kivo_ui_test::popupElementsOf(window->window()).empty()) << r.label;
        }
        EXPECT_GT(opened, 0) << "no drop-down in view";
    }
}

TEST_F(LauncherLayoutTest, EveryDialogFitsFromTheSmallestWindowUp)
{
    for (const Size& size : kSizes) {
        for (const std::string kind : {"exit", "logout", "add host", "warning with help"}) {
            open(size);
            dialog(kind);
            expectNoFaults("dialog " + kind, size);
        }
    }
}


bool near(QRgb pixel, QRgb colour, int tolerance = 6)
{
    return std::abs(qRed(pixel) - qRed(colour)) <= tolerance && std::abs(qGreen(pixel) - qGreen(colour)) <= tolerance &&
           std::abs(qBlue(pixel) - qBlue(colour)) <= tolerance;
}

// The bands of rows with ink (`ink` true for some pixel) in `box` of the
// image, from top to bottom: a text's lines.
int inkBands(const QImage& image, const Element& box, const std::function<bool(QRgb)>& ink)
{
    int bands = 0;
    bool previous = false;
    for (int y = int(box.y); y < int(box.bottom()); y++) {
        bool inked = false;
        for (int x = int(box.x); x < int(box.right()) && !inked; x++) {
            inked = ink(image.pixel(x, y));
        }
        bands += inked && !previous ? 1 : 0;
        previous = inked;
    }
    return bands;
}

// Mixes `over`, drawn with `alpha`, into `under`.
QRgb blend(QRgb over, double alpha, QRgb under)
{
    const auto mix = [alpha](int a, int b) { return int(std::lround(a * alpha + b * (1 - alpha))); };
    return qRgb(mix(qRed(over), qRed(under)), mix(qGreen(over), qGreen(under)), mix(qBlue(over), qBlue(under)));
}

// The apps page from the smallest window up: both tiles whole in the grid,
// the virtual-USB tile's hover text whole inside the tile, the tiles'
// corners rounded, and every app drawn with the one embedded picture even
// when its row carries box art (magenta here).
TEST_F(LauncherLayoutTest, AppTilesShowWholeWithTheirHoverTextAndRoundCorners)
{
    auto magenta = std::make_shared<std::vector<uint8_t>>();
    for (int i = 0; i < 64 * 64; i++) {
        magenta->insert(magenta->end(), {0xFF, 0x00, 0xFF, 0xFF});
    }
    // The notice as the tile shows it, and while the app runs.
    const std::string notices[] = {kVirtualUsbNotice, std::string("실행 중 · ") + kVirtualUsbNotice};
    for (const Size& size : kSizes) {
      for (const std::string& notice : notices) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + ", " + notice.substr(0, 12));
        open(size);
        signedIn();
        std::vector<ItemRow> rows = appRows();
        for (ItemRow& r : rows) {
            r.art = {64, 64, magenta};
        }
        rows[1].detail = notice;
        window->set_item_rows(rows);
        window->set_status_text("원격 세션이 별도 창에서 실행 중입니다.");
        window->set_page("apps");
        settle();

        std::vector<Element> elements = elementsOf(window->window());
        const Element* plain = kivo_ui_test::controlByLabel(elements, "원격하기");
        const Element* usb = kivo_ui_test::controlByLabel(elements, "가상 키보드 마우스로\n원격하기");
        ASSERT_TRUE(plain && usb);
        for (const Element* tile : {plain, usb}) {
            EXPECT_GE(tile->y, tile->clipY - 0.5) << "the tile's head is cut";
            EXPECT_LE(tile->bottom(), tile->clipY + tile->clipHeight + 0.5) << "the tile's foot is cut";
        }
        const Element usbTile = *usb;
        const Element plainTile = *plain;

        // Hovered, the tile shows its notice in full, inside the tile.
        ASSERT_TRUE(window->window().moveTo(float(usbTile.centreX()), float(usbTile.centreY())).ok());
        settle();
        elements = elementsOf(window->window());
        const std::vector<const Element*> shown = kivo_ui_test::findByText(elements, notice);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_LE(shown[0]->neededHeight, shown[0]->height + 1) << "the notice's last lines are cut";
        EXPECT_GE(shown[0]->y, usbTile.y);
        EXPECT_LE(shown[0]->bottom(), usbTile.bottom() + 0.5);
        // The title above the box, whole.
        const std::vector<const Element*> titles = kivo_ui_test::findByText(elements, "가상 키보드 마우스로\n원격하기");
        ASSERT_EQ(titles.size(), 1u);
        EXPECT_LE(titles[0]->neededHeight, titles[0]->height + 1) << "the title's lines are cut";
        EXPECT_LE(titles[0]->bottom(), shown[0]->y) << "the title runs under the notice";
        EXPECT_TRUE(layoutFaults(elements).empty()) << listed(layoutFaults(elements));

        // Corners: the window's background, not the picture.
        const QImage image = shoot("apps-with-box-art", size);
        ASSERT_FALSE(image.isNull());
        const QRgb background = qRgb(0x10, 0x16, 0x25);
        const int left = int(std::ceil(plainTile.x)), top = int(std::ceil(plainTile.y));
        const int right = int(plainTile.right()) - 1, bottom = int(plainTile.bottom()) - 1;
        for (const auto& [x, y] : {std::pair{left, top}, {right, top}, {left, bottom}, {right, bottom}}) {
            EXPECT_TRUE(near(image.pixel(x, y), background)) << "corner " << x << "," << y << " shows "
                                                             << std::hex << image.pixel(x, y);
        }
        // Inside, the embedded picture (its light grey field at the top
        // left, drawn at 0.85 over the window) under the blue veil; the
        // box art's magenta shows nowhere in the tile.
        const QRgb placeholder = blend(qRgb(0x27, 0x41, 0x7D), 0.85, blend(qRgb(0xD9, 0xDB, 0xE0), 0.85, background));
        const QRgb boxArt = blend(qRgb(0x27, 0x41, 0x7D), 0.85, blend(qRgb(0xFF, 0x00, 0xFF), 0.85, background));
        EXPECT_TRUE(near(image.pixel(left + 12, top + 12), placeholder, 4))
            << std::hex << image.pixel(left + 12, top + 12) << " instead of " << placeholder;
        int artPixels = 0;
        for (int y = top; y <= bottom; y++) {
            for (int x = left; x <= right; x++) {
                artPixels += near(image.pixel(x, y), boxArt, 4) ? 1 : 0;
            }
        }
        EXPECT_EQ(artPixels, 0) << "the box art shows";
      }
    }
}

// The apps page scrolled with the wheel over its help until the tiles' tops
// are under its upper edge, as a user leaves it after reading the help: the
// pointer that then comes onto the virtual-USB tile, whose hover box moves
// the title to the tile's top, finds the title whole, in view, above the
// notice, which shows whole too. The smallest window always scrolls.
TEST_F(LauncherLayoutTest, AnAppTileHoveredOnAScrolledPageShowsItsTitle)
{
    const std::string title = "가상 키보드 마우스로\n원격하기";
    const std::string notices[] = {kVirtualUsbNotice, std::string("실행 중 · ") + kVirtualUsbNotice};
    for (const Size& size : kSizes) {
      for (const std::string& notice : notices) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) +
                     (notice == kVirtualUsbNotice ? ", notice" : ", running"));
        open(size);
        signedIn();
        std::vector<ItemRow> rows = appRows();
        rows[1].detail = notice;
        window->set_item_rows(rows);
        window->set_page("apps");
        settle();
        std::vector<Element> elements = elementsOf(window->window());
        const Element* before = kivo_ui_test::controlByLabel(elements, title);
        ASSERT_TRUE(before);
        const Element tile = *before;

        // 45 px of the tile under the area's edge, the wheel turned below
        // the tiles.
        const float wheelX = float(tile.centreX());
        const float wheelY = float(tile.bottom() + 30);
        const float scroll = float(tile.y - tile.clipY + 45);
        ASSERT_TRUE(window->window()
                        .dispatchPointer(KIVO_UI_POINTER_SCROLLED, wheelX, wheelY, KIVO_UI_BUTTON_NONE, 0, -scroll)
                        .ok());
        settle();
        elements = elementsOf(window->window());
        const Element* scrolled = kivo_ui_test::controlByLabel(elements, title);
        ASSERT_TRUE(scrolled);
        if (scrolled->y > scrolled->clipY - 20) {
            ASSERT_NE(size.width, 620) << "the smallest window's apps page did not scroll";
            continue; // the page is not long enough to hide the tile's top
        }

        // The pointer onto the part of the tile in view.
        const double visibleTop = std::max(scrolled->y, scrolled->clipY);
        ASSERT_TRUE(window->window().moveTo(float(scrolled->centreX()), float((visibleTop + scrolled->bottom()) / 2)).ok());
        settle();
        elements = elementsOf(window->window());
        const std::vector<const Element*> titles = kivo_ui_test::findByText(elements, title);
        const std::vector<const Element*> shown = kivo_ui_test::findByText(elements, notice);
        ASSERT_EQ(titles.size(), 1u);
        ASSERT_EQ(shown.size(), 1u) << "the hover box does not show";
        // The title's lines, centred in their box.
        const Element& t = *titles[0];
        const double linesTop = t.y + (t.height - t.neededHeight) / 2;
        EXPECT_GE(linesTop, t.clipY - 0.5) << "the title's head is out of view: lines from " << linesTop
                                           << ", shown from " << t.clipY;
        EXPECT_LE(linesTop + t.neededHeight, t.clipY + t.clipHeight + 0.5) << "the title's foot is cut";
        EXPECT_LE(linesTop + t.neededHeight, shown[0]->y) << "the title runs under the notice";
        EXPECT_GE(shown[0]->y, shown[0]->clipY - 0.5) << "the notice's head is out of view";
        EXPECT_LE(shown[0]->bottom(), shown[0]->clipY + shown[0]->clipHeight + 0.5) << "the notice's foot is cut";
        EXPECT_LE(shown[0]->neededHeight, shown[0]->height + 1) << "the notice's last lines are cut";
      }
    }
}

// Host and menu tiles: a long title, and a long host name on the menu's
// way back, grow downwards over whole lines, spaces and all, never elided;
// Korean and Latin names alike.
TEST_F(LauncherLayoutTest, LongTileTitlesAndHostNamesWrapDownwards)
{
    struct Case {
        std::vector<ItemRow> rows;
        const char* text;
        int lines;
        double lineHeight; // 32 px titles, 14 px host names
    };
    const std::vector<Case> cases = {
        {hostMenuRows(), "네트워크 연결 테스트", 2, 40},
        {hostRows(), "사무실 데스크톱 네트워크 연결 테스트용 컴퓨터", 3, 40},
        {{row("B", "Office desktop network test", "온라인", "open-computer")}, "Office desktop network test", 2, 40},
        {hostMenuRows(), kLongHostName, 2, 16.5},
    };
    // Tall enough that every row of the grid is in view.
    for (const Size& size : {Size{800, 1080}, kSizes[2]}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(size.width));
            open(size);
            window->set_item_rows(c.rows);
            window->set_page("computers");
            settle();
            const std::vector<Element> elements = elementsOf(window->window());
            const std::vector<const Element*> texts = kivo_ui_test::findByText(elements, c.text);
            ASSERT_EQ(texts.size(), 1u);
            const Element& title = *texts[0];
            EXPECT_FALSE(title.elide);
            EXPECT_EQ(title.wrap, "word");
            EXPECT_LE(title.neededHeight, title.height + 1);
            EXPECT_LE(title.longestWord, title.width + 1) << "a word is split";
            EXPECT_NEAR(title.height / c.lineHeight, c.lines, 0.4);
            EXPECT_TRUE(layoutFaults(elements).empty());

            // The ink of every line, and nothing else, in the text's box:
            // the rows between the lines are empty (no dots over letters).
            const QImage image = shoot("title", size);
            const QRgb background = qRgb(0x10, 0x16, 0x25);
            const int bands = inkBands(image, title, [background](QRgb p) { return !near(p, background, 40); });
            EXPECT_EQ(bands, c.lines) << "lines of ink in the text";
        }
    }
}

// App tiles: a title takes the small size (that of the virtual-USB title)
// only when it does not fit its box at the large one, from the smallest
// window up.
TEST_F(LauncherLayoutTest, AppTitlesShrinkOnlyWhenTheLargeSizeDoesNotFit)
{
    struct Case {
        ItemRow row;
        bool large;
    };
    ItemRow usb = appRows()[1];
    usb.detail.clear();
    const std::vector<Case> cases = {
        {row("0", "원격하기", "", "launch-app"), true},
        {row("0", "실행 중인 앱 종료", "Desktop", "app-op"), true},
        {row("", kAppsFailedTitle, "", "apps-reconnect"), false},
        {usb, false},
    };
    for (const Size& size : kSizes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.row.title + " at " + std::to_string(size.width) + "x" + std::to_string(size.height));
            open(size);
            window->set_item_rows({c.row});
            window->set_page("apps");
            settle();
            const std::vector<Element> elements = elementsOf(window->window());
            EXPECT_TRUE(layoutFaults(elements).empty());
            const std::vector<const Element*> titles = kivo_ui_test::findByText(elements, c.row.title);
            ASSERT_EQ(titles.size(), 1u);
            const Element& title = *titles[0];
            const QImage image = shoot("app-title", size);
            const int lines = inkBands(image, title, [](QRgb p) { return near(p, qRgb(0xF2, 0xF5, 0xFD), 60); });
            ASSERT_GT(lines, 0);
            const double lineHeight = title.neededHeight / lines;
            // A line is about 1.16 times the font size high.
            EXPECT_NEAR(lineHeight, (c.large ? 35 : 21) * 1.16, 2) << lines << " lines";
        }
    }
}

}
