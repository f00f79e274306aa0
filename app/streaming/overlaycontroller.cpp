/*
 * Renders overlay text slots into SDL surfaces for an attached renderer, and keeps the host's
 * cursor shape for the loop. A writer on any thread changes a slot under that slot's recursive
 * writer lock. Rendering then stores a fresh surface in the slot's atomic and notifies the
 * renderer, which takes the surface with takeSlotSurface and owns it from then on. Text with
 * non-ASCII bytes uses the system Unicode font when one was found, and the bundled ASCII font
 * otherwise. A writer lock is always taken before m_rendererLock.
 */
#include "streaming/overlaycontroller.h"

#include "platform/fonts.h"
#include "shell/datapaths.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <limits.h>
#include <stdlib.h>
#include <string.h>

namespace Overlay {

// Loads the bundled font and searches the system for the Unicode font; the second constructor
// takes both fonts as bytes, with no file lookup.
OverlayController::OverlayController()
    : m_asciiFontData(DataPaths::loadDataFile(QStringLiteral("ModeSeven.ttf"))),
      m_unicodeFontData(findUnicodeFont())
{
    setUp();
}

OverlayController::OverlayController(QByteArray asciiFontData, QByteArray unicodeFontData)
    : m_asciiFontData(std::move(asciiFontData)), m_unicodeFontData(FontData(std::move(unicodeFontData)))
{
    setUp();
}

// The toolbar slot shows a picture, not text, so its size and color stay unused. m_ttfInitialized
// records a successful TTF_Init so the destructor calls TTF_Quit only to match one.
void OverlayController::setUp()
{
    m_slots[SlotStatistics].fontSize = 20;
    m_slots[SlotStatistics].color = {208, 208, 0, 255};
    m_slots[SlotNotice].fontSize = 36;
    m_slots[SlotNotice].color = {204, 0, 0, 255};
    m_slots[SlotToolbar].fontSize = 0;
    m_slots[SlotToolbar].color = {0, 0, 0, 0};

    if (TTF_Init() != 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "TTF_Init() failed: %s", TTF_GetError());
    } else {
        m_ttfInitialized = true;
    }
}

// Surfaces are taken out with exchange so none is freed twice. Fonts are closed before TTF_Quit,
// since closing them needs TTF still running.
OverlayController::~OverlayController()
{
    for (SlotState& slot : m_slots) {
        SDL_FreeSurface(slot.surface.exchange(nullptr));
        if (slot.font != nullptr) {
            TTF_CloseFont(slot.font);
            slot.font = nullptr;
        }
        if (slot.unicodeFont != nullptr) {
            TTF_CloseFont(slot.unicodeFont);
            slot.unicodeFont = nullptr;
        }
    }
    SDL_FreeSurface(m_toolbarPicture);
    m_toolbarPicture = nullptr;
    SDL_FreeSurface(m_pendingCursorSurface.exchange(nullptr));
    if (m_currentCursor != nullptr) {
        SDL_FreeCursor(m_currentCursor);
        m_currentCursor = nullptr;
    }
    if (m_ttfInitialized) {
        TTF_Quit();
    }
}

// Returns an empty FontData when the file cannot be opened. fromRawData does not copy, so the
// mapped bytes are valid only while the QFile stays open; the shared_ptr kept in m_file holds it
// open. When the size is 0, above INT_MAX, or the map fails, the whole file is copied with
// readAll.
FontData FontData::fromFile(const QString& path)
{
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) {
        return FontData();
    }
    const qint64 size = file->size();
    // A CJK collection runs to tens of megabytes, of which text of a few
    // lines reads little: map it rather than read it all into memory.
    if (size > 0 && size <= INT_MAX) {
        if (const uchar* mapped = file->map(0, size)) {
            FontData data;
            data.m_bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(mapped), (qsizetype)size);
            data.m_file = std::move(file);
            return data;
        }
    }
    return FontData(file->readAll());
}

// Candidates are tried in order: malgun.ttf in each standard fonts directory, then under WINDIR's
// Fonts, then the platform's extra files. The first readable non-empty file wins. An empty result
// makes every slot use the ASCII font.
FontData OverlayController::findUnicodeFont()
{
    QStringList candidates;
    for (const QString& dir : QStandardPaths::standardLocations(QStandardPaths::FontsLocation)) {
        candidates.append(QDir(dir).filePath(QStringLiteral("malgun.ttf")));
    }
    const QByteArray windir = qgetenv("WINDIR");
    if (!windir.isEmpty()) {
        candidates.append(QDir(QString::fromLocal8Bit(windir)).filePath(QStringLiteral("Fonts/malgun.ttf")));
    }
    candidates.append(platform::extraKoreanFontFiles());

    for (const QString& path : candidates) {
        FontData data = FontData::fromFile(path);
        if (!data.isEmpty()) {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Using overlay Unicode font: %s",
                        qUtf8Printable(QDir::toNativeSeparators(path)));
            return data;
        }
    }
    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Hangul overlay font not found; falling back to bundled ASCII font");
    return FontData();
}

bool OverlayController::isSlotEnabled(OverlaySlot slot)
{
    return m_slots[slot].enabled;
}

char* OverlayController::slotText(OverlaySlot slot)
{
    return m_slots[slot].text;
}

// Every slot's buffer has the same size, so the size of slot 0's buffer serves all of them.
int OverlayController::slotTextCapacity()
{
    return (int)sizeof(m_slots[0].text);
}

// The callback writes straight into the slot's buffer, up to the given capacity. The lock is
// recursive because rerenderSlot takes it again on the same thread.
void OverlayController::writeSlotText(OverlaySlot slot, const std::function<void(char*, int)>& write)
{
    std::lock_guard<std::recursive_mutex> lock(m_slots[slot].writerLock);
    write(m_slots[slot].text, slotTextCapacity());
    rerenderSlot(slot);
}

// SDL_utf8strlcpy truncates only at a UTF-8 character boundary, so an overlong text never ends in
// a partial sequence. A disabled slot keeps the text but is not rendered.
void OverlayController::setSlotText(OverlaySlot slot, const char* text)
{
    std::lock_guard<std::recursive_mutex> lock(m_slots[slot].writerLock);
    SDL_utf8strlcpy(m_slots[slot].text, text, sizeof(m_slots[slot].text));
    if (m_slots[slot].enabled) {
        renderSlotAndNotify(slot);
    }
}

// Does nothing when the state is unchanged. Disabling also clears the text, so a later enable
// starts out blank.
void OverlayController::enableSlot(OverlaySlot slot, bool enabled)
{
    std::lock_guard<std::recursive_mutex> lock(m_slots[slot].writerLock);
    if (m_slots[slot].enabled == enabled) {
        return;
    }
    m_slots[slot].enabled = enabled;
    if (!enabled) {
        m_slots[slot].text[0] = 0;
    }
    // For a disabled slot this frees the surface, so the renderer drops its texture.
    renderSlotAndNotify(slot);
}

void OverlayController::rerenderSlot(OverlaySlot slot)
{
    std::lock_guard<std::recursive_mutex> lock(m_slots[slot].writerLock);
    if (m_slots[slot].enabled) {
        renderSlotAndNotify(slot);
    }
}

// The caller takes ownership of the surface. The slot is left null, so a second take returns null
// until the next render.
SDL_Surface* OverlayController::takeSlotSurface(OverlaySlot slot)
{
    return m_slots[slot].surface.exchange(nullptr);
}

// Storing the renderer under m_rendererLock means a notifyRenderer running at the same time calls
// either the old renderer or the new one, never one half-swapped. A null renderer only detaches.
// Otherwise each enabled slot is re-rendered so the new renderer gets its current content; the
// toolbar gets a fresh copy of its picture only if the previous copy was already taken.
void OverlayController::attachRenderer(IOverlayRenderer* renderer)
{
    {
        std::lock_guard<std::mutex> lock(m_rendererLock);
        m_renderer.store(renderer);
    }
    if (renderer == nullptr) {
        return;
    }
    // Each slot under its writer lock, taken before the renderer lock as
    // everywhere: a writer on another thread changes it before or after.
    for (int i = 0; i < SlotMax; i++) {
        const OverlaySlot slot = static_cast<OverlaySlot>(i);
        SlotState& state = m_slots[slot];
        std::lock_guard<std::recursive_mutex> lock(state.writerLock);
        if (!state.enabled) {
            continue;
        }
        if (slot != SlotToolbar) {
            renderSlotAndNotify(slot);
            continue;
        }
        if (m_toolbarPicture == nullptr) {
            continue;
        }
        if (state.surface.load() == nullptr) {
            state.surface.store(SDL_DuplicateSurface(m_toolbarPicture));
        }
        notifyRenderer(slot);
    }
}

// The renderer lock is held across the callback, so attachRenderer cannot swap the renderer out in
// the middle of a call.
void OverlayController::notifyRenderer(OverlaySlot slot)
{
    std::lock_guard<std::mutex> lock(m_rendererLock);
    if (IOverlayRenderer* renderer = m_renderer.load()) {
        renderer->onOverlayChanged(slot);
    }
}

// Takes ownership of the surface and frees the previous picture. A null surface disables the slot,
// and the renderer is still notified so it drops its texture.
void OverlayController::setToolbarSurface(SDL_Surface* surface)
{
    SlotState& state = m_slots[SlotToolbar];
    std::lock_guard<std::recursive_mutex> lock(state.writerLock);
    SDL_FreeSurface(m_toolbarPicture);
    m_toolbarPicture = surface;
    // The renderer takes (and frees) the slot's copy; the picture stays here.
    SDL_FreeSurface(state.surface.exchange(surface != nullptr ? SDL_DuplicateSurface(surface) : nullptr));
    state.enabled = surface != nullptr;
    notifyRenderer(SlotToolbar);
}

// Entered with the slot's writer lock held.
void OverlayController::renderSlotAndNotify(OverlaySlot slot)
{
    // With no renderer attached nothing is rendered; attachRenderer renders the enabled slots
    // later.
    if (m_renderer.load() == nullptr) {
        return;
    }
    SlotState& state = m_slots[slot];

    // The toolbar has no text to render; its picture copy is set elsewhere, so only the notify
    // below runs for it.
    if (slot != SlotToolbar) {
        bool needsUnicode = false;
        // Any byte of 0x80 or above is part of a multi-byte UTF-8 sequence. For example, the lead
        // byte 0xC3 of "é" selects the Unicode font.
        for (const char* p = state.text; *p != 0; p++) {
            if ((unsigned char)*p >= 0x80) {
                needsUnicode = true;
                break;
            }
        }

        TTF_Font* font = nullptr;
        if (needsUnicode && !m_unicodeFontData.isEmpty()) {
            // The font is opened lazily, once per slot, at that slot's size. It reads from
            // m_unicodeFontData, which must outlive it. A single failure sets m_unicodeFontFailed,
            // so no slot retries and all of them fall back to the ASCII font.
            if (state.unicodeFont == nullptr && !m_unicodeFontFailed.load()) {
                SDL_RWops* rw = SDL_RWFromConstMem(m_unicodeFontData.bytes().constData(),
                                                    (int)m_unicodeFontData.bytes().size());
                state.unicodeFont = TTF_OpenFontRW(rw, 1, state.fontSize);
                if (state.unicodeFont == nullptr) {
                    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "TTF_OpenFont() failed for Unicode font: %s",
                                TTF_GetError());
                    m_unicodeFontFailed.store(true);
                }
            }
            if (!m_unicodeFontFailed.load()) {
                font = state.unicodeFont;
            }
        }
        // If the ASCII font data is missing or fails to open, this returns without freeing the old
        // surface or notifying the renderer.
        if (font == nullptr) {
            if (state.font == nullptr) {
                if (m_asciiFontData.isEmpty()) {
                    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL overlay font failed to load");
                    return;
                }
                SDL_RWops* rw = SDL_RWFromConstMem(m_asciiFontData.constData(), (int)m_asciiFontData.size());
                state.font = TTF_OpenFontRW(rw, 1, state.fontSize);
                if (state.font == nullptr) {
                    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "TTF_OpenFont() failed: %s", TTF_GetError());
                    return;
                }
            }
            font = state.font;
        }

        // The old surface is freed first, so a slot that is not enabled ends with a null surface;
        // enableSlot relies on this when disabling.
        SDL_FreeSurface(state.surface.exchange(nullptr));
        if (state.enabled) {
            // Lines wrap at 1024 pixels. A failed render leaves the surface null.
            state.surface.store(TTF_RenderUTF8_Blended_Wrapped(font, state.text, state.color, 1024));
        }
    }

    notifyRenderer(slot);
}

// Only the first call acts, because exchange returns the old flag. If no shape has arrived yet,
// needsSystemCursor tells the loop to show the system arrow in the meantime.
void OverlayController::setRemoteCursorActive()
{
    if (m_remoteCursorActive.exchange(true)) {
        return;
    }
    if (!m_hasCursorShape.load()) {
        // The loop shows the system arrow until the host sends a shape.
        m_needsSystemCursor.store(true);
        m_hasCursorShape.store(true);
    }
}

// For example, a 32x32 shape needs 32*32*4 = 4096 bytes. Any bytes beyond that are ignored.
void OverlayController::setCursorShape(int width, int height, int hotspotX, int hotspotY, const uint8_t* data,
                                       uint32_t length)
{
    // Computed in 64 bits: the host's 16-bit edges would overflow an int product.
    const int64_t expected = (int64_t)width * (int64_t)height * 4;
    if (width <= 0 || height <= 0 || width > kMaxCursorEdge || height > kMaxCursorEdge || data == nullptr) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Cursor shape size out of range: %dx%d", width, height);
        return;
    }
    if ((int64_t)length < expected) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Cursor shape data too small: expected %d, got %d", (int)expected,
                    (int)length);
        return;
    }

    // The view wraps the host's bytes without copying them. The converted surface is its own copy,
    // so the data need not outlive this call.
    SDL_Surface* view = SDL_CreateRGBSurfaceWithFormatFrom((void*)data, width, height, 32, width * 4,
                                                           SDL_PIXELFORMAT_ABGR8888);
    if (view == nullptr) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Failed to create cursor surface: %s", SDL_GetError());
        return;
    }
    SDL_Surface* converted = SDL_ConvertSurfaceFormat(view, SDL_PIXELFORMAT_ARGB8888, 0);
    SDL_FreeSurface(view);
    if (converted == nullptr) {
        return;
    }

    // The hotspot is stored before the surface so the loop never pairs a new
    // image with an old hotspot.
    m_cursorHotspotX.store(hotspotX);
    m_cursorHotspotY.store(hotspotY);
    m_hasCursorShape.store(true);
    // Any pending surface the loop has not taken yet is freed, so only the newest shape is kept.
    SDL_FreeSurface(m_pendingCursorSurface.exchange(converted));
}

}
