// The overlay controller with a recording renderer: text limits, slot
// switching, the toolbar image, the Korean font (probed pixel by pixel
// against an independent render) and the host cursor image.

#include "shell/datapaths.h"
#include "streaming/overlaycontroller.h"

#include "videotestutil.h"

#include <QFile>

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using namespace videotest;

namespace {

const char* kKoreanFontPath = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

class RecordingOverlayRenderer : public Overlay::IOverlayRenderer {
public:
    void onOverlayChanged(Overlay::OverlaySlot slot) override { notified.push_back(slot); }
    std::vector<int> notified;
};

QByteArray fileBytes(const char* path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Pixels of two surfaces converted to one format; equal when both match exactly.
bool samePixels(SDL_Surface* a, SDL_Surface* b)
{
    if (a == nullptr || b == nullptr || a->w != b->w || a->h != b->h) {
        return false;
    }
    SDL_Surface* ca = SDL_ConvertSurfaceFormat(a, SDL_PIXELFORMAT_ARGB8888, 0);
    SDL_Surface* cb = SDL_ConvertSurfaceFormat(b, SDL_PIXELFORMAT_ARGB8888, 0);
    bool same = true;
    for (int y = 0; y < ca->h && same; y++) {
        same = memcmp((uint8_t*)ca->pixels + y * ca->pitch, (uint8_t*)cb->pixels + y * cb->pitch,
                      (size_t)ca->w * 4) == 0;
    }
    SDL_FreeSurface(ca);
    SDL_FreeSurface(cb);
    return same;
}

// Pixels whose colour is near `rgb` with some coverage.
int inkPixels(SDL_Surface* surface, uint8_t r, uint8_t g, uint8_t b)
{
    SDL_Surface* c = SDL_ConvertSurfaceFormat(surface, SDL_PIXELFORMAT_ARGB8888, 0);
    int count = 0;
    for (int y = 0; y < c->h; y++) {
        const uint32_t* row = (const uint32_t*)((uint8_t*)c->pixels + y * c->pitch);
        for (int x = 0; x < c->w; x++) {
            const uint32_t p = row[x];
            if ((p >> 24) > 128 && abs((int)((p >> 16) & 0xFF) - r) < 8 && abs((int)((p >> 8) & 0xFF) - g) < 8 &&
                abs((int)(p & 0xFF) - b) < 8) {
                count++;
            }
        }
    }
    SDL_FreeSurface(c);
    return count;
}

class OverlayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { DataPaths::initialize(false); }

    std::unique_ptr<Overlay::OverlayController> asciiOnly()
    {
        return std::make_unique<Overlay::OverlayController>(DataPaths::loadDataFile("ModeSeven.ttf"), QByteArray());
    }
};

TEST_F(OverlayTest, BuiltInAsciiFontIsAResource)
{
    EXPECT_TRUE(QFile::exists(":/data/ModeSeven.ttf"));
    EXPECT_FALSE(DataPaths::loadDataFile("ModeSeven.ttf").isEmpty());
}

TEST_F(OverlayTest, LongTextIsCutAtACharacterBoundary)
{
    auto overlay = asciiOnly();
    std::string text = "a";
    while (text.size() < 1100) {
        text += "가"; // three bytes
    }
    overlay->setSlotText(Overlay::SlotNotice, text.c_str());
    const char* stored = overlay->slotText(Overlay::SlotNotice);
    EXPECT_EQ(strlen(stored), 1021u) << "1 + 340 whole three-byte characters";
    EXPECT_EQ(std::string(stored), text.substr(0, 1021));
    EXPECT_EQ(overlay->slotTextCapacity(), 1024);
}

TEST_F(OverlayTest, EnableAndDisableSemantics)
{
    auto overlay = asciiOnly();
    RecordingOverlayRenderer renderer;

    // No renderer: the text is stored, nothing is rendered.
    overlay->enableSlot(Overlay::SlotStatistics, true);
    overlay->setSlotText(Overlay::SlotStatistics, "60 FPS");
    EXPECT_STREQ(overlay->slotText(Overlay::SlotStatistics), "60 FPS");
    EXPECT_EQ(overlay->takeSlotSurface(Overlay::SlotStatistics), nullptr);

    // Attaching renders the enabled slot's text and announces it (the
    // disabled ones and the toolbar without a picture are not announced).
    overlay->attachRenderer(&renderer);
    EXPECT_EQ(renderer.notified, (std::vector<int>{Overlay::SlotStatistics}));
    SDL_Surface* surface = overlay->takeSlotSurface(Overlay::SlotStatistics);
    ASSERT_NE(surface, nullptr);
    EXPECT_GT(inkPixels(surface, 208, 208, 0), 20) << "statistics are drawn in yellow";
    SDL_FreeSurface(surface);
    EXPECT_EQ(overlay->takeSlotSurface(Overlay::SlotStatistics), nullptr) << "a surface is handed over once";

    overlay->rerenderSlot(Overlay::SlotStatistics);
    EXPECT_EQ(renderer.notified, (std::vector<int>{0, 0}));
    SDL_FreeSurface(overlay->takeSlotSurface(Overlay::SlotStatistics));

    // Enabling an enabled slot does nothing.
    overlay->enableSlot(Overlay::SlotStatistics, true);
    EXPECT_EQ(renderer.notified.size(), 2u);

    // Disabling clears the text, frees the surface and tells the renderer.
    overlay->setSlotText(Overlay::SlotStatistics, "59 FPS");
    overlay->enableSlot(Overlay::SlotStatistics, false);
    EXPECT_EQ(renderer.notified, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_STREQ(overlay->slotText(Overlay::SlotStatistics), "");
    EXPECT_EQ(overlay->takeSlotSurface(Overlay::SlotStatistics), nullptr);
    EXPECT_FALSE(overlay->isSlotEnabled(Overlay::SlotStatistics));

    // A disabled slot keeps new text without rendering it.
    overlay->setSlotText(Overlay::SlotStatistics, "58 FPS");
    EXPECT_EQ(renderer.notified.size(), 4u);

    // writeSlotText is the decoder's way: write in place, then render.
    overlay->enableSlot(Overlay::SlotNotice, true);
    overlay->writeSlotText(Overlay::SlotNotice, [](char* text, int capacity) { snprintf(text, capacity, "notice"); });
    EXPECT_EQ(renderer.notified.back(), Overlay::SlotNotice);
    SDL_Surface* notice = overlay->takeSlotSurface(Overlay::SlotNotice);
    ASSERT_NE(notice, nullptr);
    EXPECT_GT(inkPixels(notice, 204, 0, 0), 20) << "notices are drawn in red";
    SDL_FreeSurface(notice);
}

// The decoder detaches its renderer before destroying it, on the window's
// thread, while other threads change slots (the notice timer hides the
// notice, the decoding thread writes the statistics): once attachRenderer
// returns, the renderer it replaced is called no more.
TEST_F(OverlayTest, ADetachedRendererIsCalledNoMoreByWritersOfOtherThreads)
{
    auto overlay = asciiOnly();
    struct WatchedRenderer : Overlay::IOverlayRenderer {
        void onOverlayChanged(Overlay::OverlaySlot) override
        {
            calls++;
            callsAfterDetach += detached.load() ? 1 : 0;
        }
        std::atomic<bool> detached{false};
        std::atomic<int> calls{0};
        std::atomic<int> callsAfterDetach{0};
    };
    // Lines enough that laying the text out takes a while.
    std::string text;
    for (int line = 0; line < 12; line++) {
        text += "notice line " + std::to_string(line) + ": the stream window's notice\n";
    }
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        bool enabled = false;
        while (!stop.load()) {
            overlay->setSlotText(Overlay::SlotNotice, text.c_str());
            overlay->enableSlot(Overlay::SlotNotice, enabled = !enabled);
        }
    });
    int callsAfterDetach = 0;
    int rounds = 0;
    for (; rounds < 100; rounds++) {
        auto renderer = std::make_unique<WatchedRenderer>();
        overlay->attachRenderer(renderer.get());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (renderer->calls.load() == 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        overlay->attachRenderer(nullptr);
        renderer->detached = true;
        // A call already on its way would land within the layout of one text.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        callsAfterDetach += renderer->callsAfterDetach.load();
        if (renderer->calls.load() == 0) {
            break;
        }
    }
    stop = true;
    writer.join();
    EXPECT_EQ(rounds, 100) << "the writer's changes stopped reaching an attached renderer";
    EXPECT_EQ(callsAfterDetach, 0);
}

TEST_F(OverlayTest, ToolbarSurface)
{
    auto overlay = asciiOnly();
    RecordingOverlayRenderer renderer;
    overlay->setToolbarSurface(SDL_CreateRGBSurfaceWithFormat(0, 40, 20, 32, SDL_PIXELFORMAT_ARGB8888));
    EXPECT_TRUE(overlay->isSlotEnabled(Overlay::SlotToolbar));

    overlay->attachRenderer(&renderer);
    EXPECT_EQ(renderer.notified, (std::vector<int>{Overlay::SlotToolbar}));

    overlay->setToolbarSurface(nullptr);
    EXPECT_FALSE(overlay->isSlotEnabled(Overlay::SlotToolbar));
    EXPECT_EQ(renderer.notified, (std::vector<int>{Overlay::SlotToolbar, Overlay::SlotToolbar}));
    EXPECT_EQ(overlay->takeSlotSurface(Overlay::SlotToolbar), nullptr);
    EXPECT_EQ(overlay->m_toolbarOverlayX.load(), 10);
    EXPECT_EQ(overlay->m_toolbarOverlayY.load(), 10);
}

SDL_Surface* solidSurface(int width, int height, uint32_t argb)
{
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ARGB8888);
    SDL_FillRect(surface, nullptr, argb);
    return surface;
}

// A renderer takes each slot's surface when told of it, as the real ones
// do, and keeps what it took (what it would draw).
class TakingOverlayRenderer : public Overlay::IOverlayRenderer {
public:
    explicit TakingOverlayRenderer(Overlay::OverlayController& overlay) : m_overlay(overlay) {}
    ~TakingOverlayRenderer() override
    {
        for (SDL_Surface*& surface : drawn) {
            SDL_FreeSurface(surface);
        }
    }
    void onOverlayChanged(Overlay::OverlaySlot slot) override
    {
        SDL_Surface* surface = m_overlay.takeSlotSurface(slot);
        if (surface != nullptr || !m_overlay.isSlotEnabled(slot)) {
            SDL_FreeSurface(drawn[slot]);
            drawn[slot] = surface;
        }
    }
    SDL_Surface* drawn[Overlay::SlotMax] = {};

private:
    Overlay::OverlayController& m_overlay;
};

// A resize or a full-screen switch sets the decoder up again with a new
// renderer, after the old one took every slot's surface: the new one is
// given every enabled slot at once, the toolbar's unchanged picture and the
// texts included, each as it is now.
TEST_F(OverlayTest, ARendererAttachedAfterAnotherIsGivenEveryEnabledSlotAtOnce)
{
    auto overlay = asciiOnly();
    SDL_Surface* picture = solidSurface(40, 20, 0xFF336699);
    SDL_Surface* expectedToolbar = SDL_DuplicateSurface(picture);
    auto first = std::make_unique<TakingOverlayRenderer>(*overlay);
    overlay->attachRenderer(first.get());
    overlay->enableSlot(Overlay::SlotStatistics, true);
    overlay->setSlotText(Overlay::SlotStatistics, "60 FPS");
    overlay->enableSlot(Overlay::SlotNotice, true);
    overlay->setSlotText(Overlay::SlotNotice, "notice");
    overlay->setToolbarSurface(picture);
    for (int slot = 0; slot < Overlay::SlotMax; slot++) {
        ASSERT_NE(first->drawn[slot], nullptr) << "slot " << slot;
    }
    const int firstNoticeWidth = first->drawn[Overlay::SlotNotice]->w;
    overlay->attachRenderer(nullptr);
    first.reset();
    // While no renderer is attached the notice changes; the statistics stay.
    overlay->setSlotText(Overlay::SlotNotice, "a longer notice");

    TakingOverlayRenderer second(*overlay);
    overlay->attachRenderer(&second);
    ASSERT_NE(second.drawn[Overlay::SlotToolbar], nullptr) << "the toolbar is not shown by the new renderer";
    EXPECT_TRUE(samePixels(second.drawn[Overlay::SlotToolbar], expectedToolbar));
    ASSERT_NE(second.drawn[Overlay::SlotStatistics], nullptr) << "the statistics are not shown by the new renderer";
    EXPECT_GT(inkPixels(second.drawn[Overlay::SlotStatistics], 208, 208, 0), 20);
    ASSERT_NE(second.drawn[Overlay::SlotNotice], nullptr) << "the notice is not shown by the new renderer";
    EXPECT_GT(inkPixels(second.drawn[Overlay::SlotNotice], 204, 0, 0), 20);
    EXPECT_GT(second.drawn[Overlay::SlotNotice]->w, firstNoticeWidth) << "not the notice's text as it is now";

    // A slot switched off is not given to the next one; the picture the
    // controller keeps for the next renderer is the newest.
    overlay->attachRenderer(nullptr);
    overlay->enableSlot(Overlay::SlotStatistics, false);
    overlay->setToolbarSurface(solidSurface(30, 10, 0xFF00FF00));
    TakingOverlayRenderer third(*overlay);
    overlay->attachRenderer(&third);
    EXPECT_EQ(third.drawn[Overlay::SlotStatistics], nullptr);
    ASSERT_NE(third.drawn[Overlay::SlotToolbar], nullptr);
    EXPECT_EQ(third.drawn[Overlay::SlotToolbar]->w, 30);
    EXPECT_NE(third.drawn[Overlay::SlotNotice], nullptr);
    overlay->attachRenderer(nullptr);
    SDL_FreeSurface(expectedToolbar);
}

TEST_F(OverlayTest, KoreanTextRendersWithTheKoreanFont)
{
    const QByteArray korean = fileBytes(kKoreanFontPath);
    ASSERT_FALSE(korean.isEmpty()) << "fonts-noto-cjk is missing (scripts/setup installs it)";
    EXPECT_EQ(Overlay::OverlayController::findUnicodeFont().bytes(), korean) << "the system search finds Debian's font";

    const char* text = "연결 끊김";
    SDL_Color red{204, 0, 0, 255};
    ASSERT_EQ(TTF_Init(), 0);
    TTF_Font* reference = TTF_OpenFont(kKoreanFontPath, 36);
    ASSERT_NE(reference, nullptr) << TTF_GetError();
    SDL_Surface* expected = TTF_RenderUTF8_Blended_Wrapped(reference, text, red, 1024);
    TTF_CloseFont(reference);

    RecordingOverlayRenderer renderer;
    SDL_Surface* withKorean = nullptr;
    {
        Overlay::OverlayController overlay(DataPaths::loadDataFile("ModeSeven.ttf"), korean);
        overlay.attachRenderer(&renderer);
        overlay.enableSlot(Overlay::SlotNotice, true);
        overlay.setSlotText(Overlay::SlotNotice, text);
        withKorean = overlay.takeSlotSurface(Overlay::SlotNotice);
    }
    ASSERT_NE(withKorean, nullptr);
    EXPECT_TRUE(samePixels(withKorean, expected)) << "not drawn with the Korean font at 36 points";
    EXPECT_GT(inkPixels(withKorean, 204, 0, 0), 200);

    // As a session makes it: the font found by the system search, mapped
    // rather than read, opened on the first Korean text after the search.
    SDL_Surface* fromSearch = nullptr;
    {
        Overlay::OverlayController overlay;
        overlay.attachRenderer(&renderer);
        overlay.enableSlot(Overlay::SlotNotice, true);
        overlay.setSlotText(Overlay::SlotNotice, text);
        fromSearch = overlay.takeSlotSurface(Overlay::SlotNotice);
    }
    EXPECT_TRUE(samePixels(fromSearch, expected)) << "the session's controller does not draw with the Korean font";
    SDL_FreeSurface(fromSearch);

    // A Korean font that does not open: logged once, and the ASCII font draws instead.
    SdlLogCapture log;
    SDL_Surface* fallback = nullptr;
    {
        Overlay::OverlayController overlay(DataPaths::loadDataFile("ModeSeven.ttf"), QByteArray("not a font"));
        overlay.attachRenderer(&renderer);
        overlay.enableSlot(Overlay::SlotNotice, true);
        overlay.setSlotText(Overlay::SlotNotice, text);
        overlay.setSlotText(Overlay::SlotNotice, text);
        fallback = overlay.takeSlotSurface(Overlay::SlotNotice);
    }
    EXPECT_EQ(log.count("TTF_OpenFont() failed for Unicode font"), 1);
    ASSERT_NE(fallback, nullptr);
    EXPECT_FALSE(samePixels(fallback, expected));

    SDL_FreeSurface(expected);
    SDL_FreeSurface(withKorean);
    SDL_FreeSurface(fallback);
    TTF_Quit();
}

TEST_F(OverlayTest, FontDataKeepsItsBytesWhileACopyLives)
{
    const QByteArray korean = fileBytes(kKoreanFontPath);
    ASSERT_FALSE(korean.isEmpty()) << "fonts-noto-cjk is missing (scripts/setup installs it)";
    Overlay::FontData copy;
    {
        const Overlay::FontData original = Overlay::FontData::fromFile(kKoreanFontPath);
        ASSERT_EQ(original.bytes().size(), korean.size());
        copy = original;
    }
    EXPECT_TRUE(copy.bytes() == korean) << "the bytes changed or went with the first copy";
    EXPECT_TRUE(Overlay::FontData::fromFile("/nonexistent/malgun.ttf").isEmpty());
    EXPECT_TRUE(Overlay::FontData::fromFile("/dev/null").isEmpty());
}

TEST_F(OverlayTest, MissingAsciiFontChangesNothing)
{
    SdlLogCapture log;
    Overlay::OverlayController overlay{QByteArray(), QByteArray()};
    RecordingOverlayRenderer renderer;
    overlay.attachRenderer(&renderer);
    overlay.enableSlot(Overlay::SlotNotice, true);
    EXPECT_TRUE(log.contains("SDL overlay font failed to load"));
    EXPECT_TRUE(renderer.notified.empty());
}

TEST_F(OverlayTest, CursorImageBounds)
{
    auto overlay = asciiOnly();
    SdlLogCapture log;
    std::vector<uint8_t> pixels(32 * 32 * 4, 0);

    struct ShapeCase {
        int width, height;
        uint32_t length;
        bool accepted;
        const char* log;
    };
    const ShapeCase cases[] = {
        {32, 32, 4095, false, "Cursor shape data too small: expected 4096, got 4095"},
        {0, 32, 4096, false, "Cursor shape size out of range"},
        {-4, -4, 4096, false, "Cursor shape size out of range"},
        // 65535 x 65535 x 4 overflows 32 bits; the edge cap refuses it before any product.
        {65535, 65535, 4096, false, "Cursor shape size out of range"},
        {32, 32, 4096, true, nullptr},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " with " << c.length << " bytes");
        overlay->setCursorShape(c.width, c.height, 1, 2, pixels.data(), c.length);
        SDL_Surface* pending = overlay->m_pendingCursorSurface.exchange(nullptr);
        EXPECT_EQ(pending != nullptr, c.accepted);
        SDL_FreeSurface(pending);
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log));
        }
    }
}

TEST_F(OverlayTest, NewestCursorShapeWinsAndKeepsItsColours)
{
    auto overlay = asciiOnly();
    overlay->setRemoteCursorActive();
    EXPECT_TRUE(overlay->m_needsSystemCursor.load()) << "the system arrow until a shape arrives";
    EXPECT_TRUE(overlay->m_hasCursorShape.load());

    std::vector<uint8_t> first(2 * 2 * 4, 0x10);
    std::vector<uint8_t> second{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
    overlay->setCursorShape(2, 2, 0, 0, first.data(), (uint32_t)first.size());
    overlay->setCursorShape(2, 2, 1, 1, second.data(), (uint32_t)second.size());

    SDL_Surface* pending = overlay->m_pendingCursorSurface.exchange(nullptr);
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->format->format, SDL_PIXELFORMAT_ARGB8888);
    const uint32_t* row0 = (const uint32_t*)pending->pixels;
    const uint32_t* row1 = (const uint32_t*)((uint8_t*)pending->pixels + pending->pitch);
    EXPECT_EQ(row0[0], 0xFFFF0000u); // red, green, blue, alpha bytes in
    EXPECT_EQ(row0[1], 0xFF00FF00u);
    EXPECT_EQ(row1[0], 0xFF0000FFu);
    EXPECT_EQ(row1[1], 0x80FFFFFFu);
    EXPECT_EQ(overlay->m_cursorHotspotX.load(), 1);
    EXPECT_EQ(overlay->m_cursorHotspotY.load(), 1);
    SDL_FreeSurface(pending);
}

}
