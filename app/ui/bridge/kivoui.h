#pragma once

// C++ layer over the UI bridge (kivo_ui_bridge.h): values, models, compiled
// designs, components with their windows, the event loop and timers.
//
// Every object here belongs to the UI thread: create, use and destroy it on
// the thread that runs the UI, never on another one. Handlers given to
// components and timers run on that thread; exceptions thrown by a handler
// are caught and reported (kivo_ui::setErrorReporter) instead of crossing the
// bridge.

#include "kivo_ui_bridge.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_ui {

enum class ValueType {
    Void = KIVO_UI_VOID,
    Number = KIVO_UI_NUMBER,
    String = KIVO_UI_STRING,
    Bool = KIVO_UI_BOOL,
    Model = KIVO_UI_MODEL,
    Struct = KIVO_UI_STRUCT,
    Brush = KIVO_UI_BRUSH,
    Image = KIVO_UI_IMAGE,
    Other = KIVO_UI_OTHER,
};

// Outcome of a bridge call: ok, or a code with the bridge's message.
class Status {
public:
    Status() = default;
    // Takes the message of the thread's last failure when `code` is one.
    static Status fromCode(KivoUiStatus code);
    static Status failure(KivoUiStatus code, std::string message);

    bool ok() const { return m_code == KIVO_UI_OK; }
    explicit operator bool() const { return ok(); }
    KivoUiStatus code() const { return m_code; }
    const std::string& message() const { return m_message; }

private:
    KivoUiStatus m_code = KIVO_UI_OK;
    std::string m_message;
};

// Receives failures that have no caller to return to: an exception escaping
// a handler, a failed setter of a typed window. By default they are written
// to standard error.
void setErrorReporter(std::function<void(const std::string&)> reporter);
void reportError(const std::string& message);

class Model;

// An owned value of the UI's type system.
class Value {
public:
    Value(); // void
    static Value number(double number);
    static Value boolean(bool value);
    static Value string(std::string_view utf8);
    static Value structure(); // empty struct; see setField
    static Value model(const Model& model);
    // A picture from RGBA pixels (not premultiplied, width * 4 bytes per
    // row); void when the bytes do not match the size.
    static Value image(uint32_t width, uint32_t height, std::span<const uint8_t> rgba);
    // A picture without pixels (0 x 0), the default of an image field.
    static Value emptyImage();
    // A one-colour brush.
    static Value color(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha = 255);
    // Takes ownership of a bridge value (null becomes void).
    static Value adopt(KivoUiValue* raw);

    Value(const Value& other);
    Value(Value&& other) noexcept = default;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept = default;

    ValueType type() const;
    std::optional<double> toNumber() const;
    std::optional<bool> toBool() const;
    std::optional<std::string> toString() const;
    std::optional<Model> toModel() const;
    // 0xAARRGGBB of a one-colour brush.
    std::optional<uint32_t> toColor() const;
    // Width and height of a picture.
    std::optional<std::pair<uint32_t, uint32_t>> imageSize() const;

    Status setField(std::string_view name, const Value& field);
    std::optional<Value> field(std::string_view name) const;
    Value& with(std::string_view name, const Value& field); // setField for building literals

    bool operator==(const Value& other) const;

    const KivoUiValue* raw() const { return m_value.get(); }
    KivoUiValue* release() { return m_value.release(); } // ownership to the caller

private:
    struct Free {
        void operator()(KivoUiValue* value) const { kivo_ui_value_free(value); }
    };
    std::unique_ptr<KivoUiValue, Free> m_value;
};

// A shared vector model: copies of a Model designate the same rows.
class Model {
public:
    Model(); // a new, empty model
    static Model adopt(KivoUiModel* raw);

    Model(const Model& other);
    Model(Model&& other) noexcept = default;
    Model& operator=(const Model& other);
    Model& operator=(Model&& other) noexcept = default;

    size_t rowCount() const;
    std::optional<Value> row(size_t index) const;
    Status setRow(size_t index, const Value& value);
    Status push(const Value& value);
    Status remove(size_t index);
    Status setRows(const std::vector<Value>& rows); // one reset

    bool sameAs(const Model& other) const;
    const KivoUiModel* raw() const { return m_model.get(); }

private:
    struct Free {
        void operator()(KivoUiModel* model) const { kivo_ui_model_free(model); }
    };
    std::unique_ptr<KivoUiModel, Free> m_model;
};

class Component;

// A compiled component, from a design embedded in the program.
class Definition {
public:
    static Status load(std::string_view design, std::string_view component, Definition& out);
    // Compiles design text of the caller (checks and tests).
    static Status compile(std::string_view source, std::string_view path, std::string_view component,
                          Definition& out);

    bool valid() const { return m_definition != nullptr; }
    Status propertyType(std::string_view name, ValueType& type) const;
    Status hasCallback(std::string_view name) const;
    Status globalPropertyType(std::string_view global, std::string_view name, ValueType& type) const;
    Status globalHasCallback(std::string_view global, std::string_view name) const;
    // Every public name, one sorted line each ("property page", "callback
    // action", "global HoverTooltip property key", ...).
    std::vector<std::string> interfaceLines() const;

    Status create(Component& out) const;

private:
    struct Free {
        void operator()(KivoUiDefinition* definition) const { kivo_ui_definition_free(definition); }
    };
    std::shared_ptr<KivoUiDefinition> m_definition;
};

// Every design compiled into the program, and its diagnostics (empty text
// when it compiles cleanly).
std::vector<std::string> embeddedDesigns();
Status designDiagnostics(std::string_view design, std::string& diagnostics);
// Compiles an embedded design on a worker thread while the caller goes on;
// its first load waits for the result instead of compiling. Any thread.
Status prepareDesign(std::string_view design);

using Callback = std::function<Value(std::span<const Value> args)>;

enum class KeyEvent { Pressed = KIVO_UI_KEY_PRESSED, PressRepeated = KIVO_UI_KEY_PRESS_REPEATED, Released = KIVO_UI_KEY_RELEASED };

// RGBA pixels (8 bits per channel, not premultiplied) of a rendered window.
class Pixels {
public:
    Pixels() = default;
    uint32_t width() const;
    uint32_t height() const;
    const uint8_t* data() const; // width * 4 bytes per row
    bool empty() const { return m_pixels == nullptr; }

private:
    friend class Component;
    struct Free {
        void operator()(KivoUiPixels* pixels) const { kivo_ui_pixels_free(pixels); }
    };
    std::unique_ptr<KivoUiPixels, Free> m_pixels;
};

// A component instance and its window. Copies refer to the same instance;
// the last one destroys it.
class Component {
public:
    Component() = default;
    bool valid() const { return m_component != nullptr; }

    Status set(std::string_view property, const Value& value) const;
    Status get(std::string_view property, Value& out) const;
    Status on(std::string_view callback, Callback handler) const;
    Status invoke(std::string_view callback, std::span<const Value> args, Value* result = nullptr) const;

    Status setGlobal(std::string_view global, std::string_view property, const Value& value) const;
    Status getGlobal(std::string_view global, std::string_view property, Value& out) const;
    Status onGlobal(std::string_view global, std::string_view callback, Callback handler) const;
    Status invokeGlobal(std::string_view global, std::string_view callback, std::span<const Value> args,
                        Value* result = nullptr) const;

    // The window.
    Status show() const;
    // Shows the window and runs the event loop until it has drawn its first
    // frame (an error after timeoutMs without one); the caller runs the event
    // loop again later.
    Status showUntilDrawn(uint64_t timeoutMs) const;
    Status hide() const;
    bool isVisible() const;
    Status setPosition(float x, float y) const; // logical, top-left corner
    Status setPhysicalSize(uint32_t width, uint32_t height) const;
    Status physicalSize(uint32_t& width, uint32_t& height) const;
    float scaleFactor() const;
    Status dispatchKey(KeyEvent kind, std::string_view text, bool* accepted = nullptr) const;
    // Native icon of the shown window from a picture of app/ui/assets.
    Status applyIcon(std::string_view picture) const;
    Status snapshot(Pixels& out) const;
    Status setMaximized(bool maximized) const;
    bool isMaximized() const;
    bool isMinimized() const;
    // Whether the window is the active (foreground) window, as the windowing
    // system last reported it; setActive reports a change the way the
    // windowing system does (platforms without one).
    bool isActive() const;
    Status setActive(bool active) const;
    // Whether a shown element of the window holds the keyboard focus; false
    // once the one that held it went away or was hidden.
    bool hasFocusItem() const;
    // The place of the shown element that holds the keys, empty when none
    // does. restoreFocusPlace gives the keys to the shown element at that
    // place again (the same row of a list rebuilt since, say) and tells
    // whether it took them.
    std::string focusPlace() const;
    bool restoreFocusPlace(std::string_view place) const;
    Status setFullscreen(bool fullscreen) const;
    bool isFullscreen() const;
    // A pointer event at a logical position of the window.
    Status dispatchPointer(KivoUiPointerEvent kind, float x, float y, KivoUiPointerButton button = KIVO_UI_BUTTON_NONE,
                           float deltaX = 0, float deltaY = 0) const;
    // Moves the pointer to where the windowing system has it when the window
    // may have missed its last move (after the window was mapped under it).
    Status syncPointer() const;
    // Pointer helpers: move there, then press and release the left button.
    Status moveTo(float x, float y) const;
    Status click(float x, float y, KivoUiPointerButton button = KIVO_UI_BUTTON_LEFT) const;
    // Test-only: the visible items of the window as JSON (see
    // kivo_ui_window_elements), and the click of one of them by its index
    // there (its default accessible action).
    Status elementsJson(std::string& out) const;
    // The same for the open popups the window draws (see
    // kivo_ui_window_popup_elements).
    Status popupElementsJson(std::string& out) const;
    Status activateElement(size_t index) const;
    // Answers the window manager's close requests: true keeps the window
    // shown. An empty handler restores the default (the window hides).
    Status onCloseRequested(std::function<bool()> handler) const;

private:
    friend class Definition;
    struct Free {
        void operator()(KivoUiComponent* component) const { kivo_ui_component_free(component); }
    };
    std::shared_ptr<KivoUiComponent> m_component;
};

// The text as wrapped texts of the designs show it (the KeepAll global):
// a word joiner between the characters of every word that holds Hangul.
std::string keepAll(std::string_view text);

// Chooses the offscreen platform for this process (before any window).
Status useOffscreenPlatform();

// Runs `work` soon on the UI thread, in its event loop. The one call here
// that may be made from any thread.
Status post(std::function<void()> work);

// Has `hook(userData)` run on the UI thread each time a handler given
// through this interface (a callback, timer, posted work or close request)
// has returned; null removes it. For a host whose own event sources may have
// gained work that its event loop has to look at.
void setHandlerReturnHook(void (*hook)(void*), void* userData);

// The offscreen platform's clock: advancing it runs the timers and
// animations that come due and the work posted to the UI thread.
Status advanceOffscreenTime(uint64_t ms);
uint64_t offscreenTime();

enum class LoopMode { UntilQuit = KIVO_UI_LOOP_UNTIL_QUIT, UntilLastWindowClosed = KIVO_UI_LOOP_UNTIL_LAST_WINDOW_CLOSED };
Status runEventLoop(LoopMode mode);
Status quitEventLoop();

// The toolkit's own messages on this thread (what it reports about the
// desktop) go to `sink`, or are dropped when it is null, instead of standard
// error. Starts the windowing backend: not before useOffscreenPlatform.
Status setToolkitMessageSink(KivoUiMessageFn sink, void* userData);

// A timer of the event loop; destroying it stops it.
class Timer {
public:
    Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    Status start(bool repeated, uint64_t intervalMs, std::function<void()> handler);
    void stop();
    bool running() const;

private:
    struct Free {
        void operator()(KivoUiTimer* timer) const { kivo_ui_timer_free(timer); }
    };
    std::unique_ptr<KivoUiTimer, Free> m_timer;
};

// The public interface that a typed window expects of its design: checked
// when the window is created and by the design tests.
struct PropertyContract {
    std::string_view name;
    ValueType type;
};

struct GlobalPropertyContract {
    std::string_view global;
    std::string_view name;
    ValueType type;
};

struct DesignContract {
    std::string_view design;    // embedded design path
    std::string_view component; // exported component
    std::vector<PropertyContract> properties;
    std::vector<std::string_view> callbacks;
    std::vector<GlobalPropertyContract> globalProperties;
};

// Loads the contract's component and checks that every name exists with its
// type; the first mismatch is the failure.
Status loadChecked(const DesignContract& contract, Definition& out);

}
