#pragma once

// What the video renderers draw over the stream: three overlay slots (the
// statistics text, short notices and the toolbar image) and the host-drawn
// mouse cursor. Text slots are rendered here with SDL_ttf; finished surfaces
// reach the renderer by an atomic exchange.
//
// Threads: each slot has one writer at a time (the main thread for notices
// and the toolbar, the decoding thread for statistics); a per-slot lock keeps
// a text change and its render together when two threads touch one slot.
// Renderers take surfaces on their own thread. Cursor shapes arrive on the
// core's control-stream thread and are consumed on the main thread.

#include <SDL.h>
#include <SDL_ttf.h>

#include <QByteArray>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QFile;

namespace Overlay {

enum OverlaySlot {
    SlotStatistics = 0,
    SlotNotice = 1,
    SlotToolbar = 2,
    SlotMax = 3,
};

class IOverlayRenderer {
public:
    virtual ~IOverlayRenderer() {}
    // A slot got a new surface or was disabled; take it with takeSlotSurface.
    virtual void onOverlayChanged(OverlaySlot) {}
};

struct SlotState {
    // Written under writerLock; read without it by the renderers as they draw.
    std::atomic<bool> enabled{false};
    int fontSize = 0;
    SDL_Color color{0, 0, 0, 0};
    char text[1024] = {};
    TTF_Font* font = nullptr;
    TTF_Font* unicodeFont = nullptr;
    std::atomic<SDL_Surface*> surface{nullptr};
    std::recursive_mutex writerLock;
};

// The bytes of a font file, mapped read-only so that only the parts the font
// engine reads take memory (read whole where the file cannot be mapped). The
// bytes stay valid as long as any copy of the object.
class FontData {
public:
    FontData() = default;
    explicit FontData(QByteArray bytes) : m_bytes(std::move(bytes)) {}
    // Empty when the file cannot be opened or is empty.
    static FontData fromFile(const QString& path);

    const QByteArray& bytes() const { return m_bytes; }
    bool isEmpty() const { return m_bytes.isEmpty(); }

private:
    std::shared_ptr<QFile> m_file; // holds the mapping
    QByteArray m_bytes;
};

class OverlayController {
public:
    // Reads the ASCII font "ModeSeven.ttf" through the data paths and looks
    // for a Korean-capable system font.
    OverlayController();
    // For tests: the given font bytes instead of the data file and the system search.
    OverlayController(QByteArray asciiFontData, QByteArray unicodeFontData);
    ~OverlayController();
    OverlayController(const OverlayController&) = delete;
    OverlayController& operator=(const OverlayController&) = delete;

    bool isSlotEnabled(OverlaySlot slot);
    // Writable text buffer of a slot; call rerenderSlot afterwards. Prefer
    // writeSlotText when another thread may switch the slot.
    char* slotText(OverlaySlot slot);
    int slotTextCapacity();
    // Runs `write` on the slot's text buffer and re-renders, under the slot's lock.
    void writeSlotText(OverlaySlot slot, const std::function<void(char* text, int capacity)>& write);
    void setSlotText(OverlaySlot slot, const char* text);
    void enableSlot(OverlaySlot slot, bool enabled);
    void rerenderSlot(OverlaySlot slot);
    // Hands the slot's newest surface to the caller (who frees it), or null.
    SDL_Surface* takeSlotSurface(OverlaySlot slot);
    // Makes `renderer` (null: none) the one told of changes. A renderer
    // attached is told at once of every enabled slot, with a surface waiting
    // in each: the renderer it replaces has taken the slots' surfaces with
    // it, and a text or a toolbar picture that does not change would
    // otherwise never reach the new one. Called on the thread that owns the
    // renderers (the stream window's).
    void attachRenderer(IOverlayRenderer* renderer);
    // Takes ownership of `surface`; null disables the toolbar slot. The
    // controller keeps the picture to hand a copy to the next renderer.
    void setToolbarSurface(SDL_Surface* surface);

    void setRemoteCursorActive();
    void setCursorShape(int width, int height, int hotspotX, int hotspotY, const uint8_t* data, uint32_t length);

    // A Korean-capable font from the system, or empty.
    static FontData findUnicodeFont();

    // Cursor state, consumed by the stream window's loop on the main thread.
    std::atomic<bool> m_remoteCursorActive{false};
    std::atomic<bool> m_hasCursorShape{false};
    std::atomic<bool> m_needsSystemCursor{false};
    std::atomic<int> m_cursorHotspotX{0};
    std::atomic<int> m_cursorHotspotY{0};
    std::atomic<SDL_Surface*> m_pendingCursorSurface{nullptr};
    SDL_Cursor* m_currentCursor = nullptr;

    // Window position (pixels) of the toolbar slot's image.
    std::atomic<int> m_toolbarOverlayX{10};
    std::atomic<int> m_toolbarOverlayY{10};

    // Largest cursor image edge accepted from the host.
    static constexpr int kMaxCursorEdge = 1024;

private:
    void setUp();
    void renderSlotAndNotify(OverlaySlot slot);
    // Calls the attached renderer's onOverlayChanged, if one is attached.
    void notifyRenderer(OverlaySlot slot);

    SlotState m_slots[SlotMax];
    // The newest toolbar picture (owned), under the toolbar slot's writer
    // lock: what the slot's surface is a copy of.
    SDL_Surface* m_toolbarPicture = nullptr;
    std::atomic<IOverlayRenderer*> m_renderer{nullptr};
    // Held while the renderer is called and while another is attached, so
    // that a renderer detached (before its destruction) is called no more by
    // writers on other threads. Taken after a slot's writer lock.
    std::mutex m_rendererLock;
    QByteArray m_asciiFontData;
    FontData m_unicodeFontData;
    std::atomic<bool> m_unicodeFontFailed{false};
    bool m_ttfInitialized = false;
};

}
