/*
 * Wraps the C bridge in C++ objects. Each bridge result code becomes a Status that carries the
 * bridge's last-error text, and each raw handle returned on success goes into a smart pointer with
 * its matching free function. C++ handlers (callbacks, timers, posted work, close requests) are
 * put in heap boxes and handed to the bridge with a trampoline and a drop function. The trampoline
 * turns exceptions into reportError calls and then runs the handler-return hook; the drop function
 * deletes the box. Two function-local statics hold the shared state: the error reporter and the
 * return hook. loadChecked builds on the rest by loading a definition and checking each name the
 * contract declares before handing the definition over.
 */
#include "kivoui.h"
#include "kivoui_internal.h"

#include <cstdio>
#include <exception>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace kivo_ui {

namespace {

// The reporter is a function-local static, so it is constructed on first use. An empty function
// means no reporter is set, and reportError then writes to standard error.
std::function<void(const std::string&)>& errorReporter()
{
    static std::function<void(const std::string&)> reporter;
    return reporter;
}

// Gives the type names used in loadChecked's mismatch messages. Other, or any value cast from a
// bridge code that has no case here, falls out of the switch and yields "other".
std::string valueTypeName(ValueType type)
{
    switch (type) {
    case ValueType::Void:
        return "void";
    case ValueType::Number:
        return "number";
    case ValueType::String:
        return "string";
    case ValueType::Bool:
        return "bool";
    case ValueType::Model:
        return "model";
    case ValueType::Struct:
        return "struct";
    case ValueType::Brush:
        return "brush";
    case ValueType::Image:
        return "image";
    case ValueType::Other:
        break;
    }
    return "other";
}

// A null hook means none is installed, and AfterHandler then does nothing.
struct ReturnHook {
    void (*hook)(void*) = nullptr;
    void* userData = nullptr;
};

ReturnHook& returnHook()
{
    static ReturnHook hook;
    return hook;
}

// Runs the handler-return hook when the handler's scope ends, however it ends.
struct AfterHandler {
    AfterHandler() = default;
    AfterHandler(const AfterHandler&) = delete;
    AfterHandler& operator=(const AfterHandler&) = delete;
    ~AfterHandler()
    {
        // The hook is copied before it is called, so a hook that calls setHandlerReturnHook
        // changes the stored hook without changing the one that is running.
        const ReturnHook hook = returnHook();
        if (hook.hook != nullptr) {
            hook.hook(hook.userData);
        }
    }
};

// Handler state handed to the bridge: released by the bridge's drop call.
struct CallbackBox {
    Callback handler;
    std::string name;
};

// The bridge lends the arguments as const pointers, so each one is cloned and the clone adopted;
// the clones are freed when the vector goes out of scope. On success, ownership of the handler's
// result passes to the bridge. When the handler throws, the error is reported with the box's name
// and null is returned.
KivoUiValue* callbackTrampoline(void* userData, const KivoUiValue* const* args, size_t count)
{
    auto* box = static_cast<CallbackBox*>(userData);
    // Declared before the try, so the hook runs after the result is released or the exception is
    // reported, on every way out of the function.
    const AfterHandler after;
    try {
        std::vector<Value> values;
        values.reserve(count);
        for (size_t i = 0; i < count; i++) {
            values.push_back(Value::adopt(kivo_ui_value_clone(args[i])));
        }
        return box->handler(values).release();
    } catch (const std::exception& e) {
        reportError("handler of " + box->name + " failed: " + e.what());
    } catch (...) {
        reportError("handler of " + box->name + " failed");
    }
    return nullptr;
}

void dropCallbackBox(void* userData)
{
    delete static_cast<CallbackBox*>(userData);
}

struct TimerBox {
    std::function<void()> handler;
};

// Work posted from another thread reaches the UI thread through the bridge's
// queue, whose locks are in the (uninstrumented) Rust code: the thread
// checker is told of the hand-over, or what the posting thread wrote would
// look unordered with the run on the UI thread.
void reportHandOver([[maybe_unused]] void* box)
{
#if defined(__SANITIZE_THREAD__)
    // Pairs with the acquire in takeHandOver. Both are keyed on the box's address, so the
    // sanitizer orders the poster's writes before the UI thread's use of the box. Without the
    // thread sanitizer, both functions compile to nothing.
    __tsan_release(box);
#endif
}

// Called first by both timerTrampoline and dropTimerBox, because either one can be the first code
// on the UI thread to touch the box; the drop can be first when the work never runs.
void takeHandOver([[maybe_unused]] void* box)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(box);
#endif
}

// Shared by timers and posted work; it returns nothing, so a failure can only be reported.
void timerTrampoline(void* userData)
{
    takeHandOver(userData);
    const AfterHandler after;
    try {
        static_cast<TimerBox*>(userData)->handler();
    } catch (const std::exception& e) {
        reportError(std::string("timer handler failed: ") + e.what());
    } catch (...) {
        reportError("timer handler failed");
    }
}

void dropTimerBox(void* userData)
{
    // The drop acquires too, so deleting a posted box that was never run is ordered after the
    // writes of the posting thread.
    takeHandOver(userData);
    delete static_cast<TimerBox*>(userData);
}

// Installs `handler` through `install`, which hands the box to the bridge.
template<typename Install>
Status installCallback(std::string name, Callback handler, Install install)
{
    // The box belongs to the bridge only if the install succeeds. On failure it is deleted here,
    // so the box always has exactly one owner. The install lambda runs before this returns, so
    // views captured by reference in the callers stay valid.
    auto* box = new CallbackBox{std::move(handler), std::move(name)};
    const Status status = Status::fromCode(install(box));
    if (!status.ok()) {
        delete box; // the bridge did not take it
    }
    return status;
}

}

// ---- status --------------------------------------------------------------

Status Status::fromCode(KivoUiStatus code)
{
    // The message is fetched only for a failure, and a null message becomes empty. Because it is
    // the thread's last error, fromCode has to wrap the bridge call directly, before any other
    // bridge call can replace the message.
    Status status;
    status.m_code = code;
    if (code != KIVO_UI_OK) {
        const char* message = kivo_ui_last_error();
        status.m_message = message != nullptr ? message : "";
    }
    return status;
}

// Builds a failure without asking the bridge; used for errors found on this side, such as the type
// mismatches in loadChecked and listingText.
Status Status::failure(KivoUiStatus code, std::string message)
{
    Status status;
    status.m_code = code;
    status.m_message = std::move(message);
    return status;
}

void setErrorReporter(std::function<void(const std::string&)> reporter)
{
    errorReporter() = std::move(reporter);
}

void reportError(const std::string& message)
{
    if (errorReporter()) {
        errorReporter()(message);
    } else {
        // The fallback output is flushed at once so the line is not held in a buffer.
        fprintf(stderr, "KiVo: UI: %s\n", message.c_str());
        fflush(stderr);
    }
}

// ---- definitions -------------------------------------------------------------

Status Definition::load(std::string_view design, std::string_view component, Definition& out)
{
    KivoUiDefinition* raw = nullptr;
    const Status status = Status::fromCode(
        kivo_ui_definition_load(data(design), design.size(), data(component), component.size(), &raw));
    if (status.ok()) {
        // The caller's Definition changes only on success. Copies of the Definition share the
        // handle, which is freed when the last copy goes away.
        out.m_definition.reset(raw, Free());
    }
    return status;
}

Status Definition::compile(std::string_view source, std::string_view path, std::string_view component,
                           Definition& out)
{
    KivoUiDefinition* raw = nullptr;
    const Status status = Status::fromCode(kivo_ui_definition_compile(
        data(source), source.size(), data(path), path.size(), data(component), component.size(), &raw));
    if (status.ok()) {
        out.m_definition.reset(raw, Free());
    }
    return status;
}

Status Definition::propertyType(std::string_view name, ValueType& type) const
{
    KivoUiValueType raw = KIVO_UI_OTHER;
    const Status status =
        Status::fromCode(kivo_ui_definition_property_type(m_definition.get(), data(name), name.size(), &raw));
    // type is written on every path. When the call fails, it holds whatever raw holds, which
    // starts as Other.
    type = static_cast<ValueType>(raw);
    return status;
}

Status Definition::hasCallback(std::string_view name) const
{
    // The answer is the status itself: a failure means the check failed and carries the bridge's
    // text explaining why.
    return Status::fromCode(kivo_ui_definition_has_callback(m_definition.get(), data(name), name.size()));
}

Status Definition::globalPropertyType(std::string_view global, std::string_view name, ValueType& type) const
{
    KivoUiValueType raw = KIVO_UI_OTHER;
    const Status status = Status::fromCode(kivo_ui_definition_global_property_type(
        m_definition.get(), data(global), global.size(), data(name), name.size(), &raw));
    type = static_cast<ValueType>(raw);
    return status;
}

Status Definition::globalHasCallback(std::string_view global, std::string_view name) const
{
    return Status::fromCode(kivo_ui_definition_global_has_callback(m_definition.get(), data(global), global.size(),
                                                                   data(name), name.size()));
}

// A failed call gives an empty list, with no status. A value that is not a string also gives no
// lines.
std::vector<std::string> Definition::interfaceLines() const
{
    KivoUiValue* out = nullptr;
    std::vector<std::string> lines;
    if (kivo_ui_definition_interface(m_definition.get(), &out) != KIVO_UI_OK) {
        return lines;
    }
    const std::string text = Value::adopt(out).toString().value_or("");
    size_t start = 0;
    // The text is split on newlines: "a\nb\n" yields "a" and "b", because the final newline moves
    // start to the end of the text. "a\n\nb" yields "a", "" and "b".
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

Status Definition::create(Component& out) const
{
    KivoUiComponent* raw = nullptr;
    const Status status = Status::fromCode(kivo_ui_component_create(m_definition.get(), &raw));
    if (status.ok()) {
        // As with load, out is replaced only when creation succeeds, and copies of the Component
        // share the instance.
        out.m_component.reset(raw, Component::Free());
    }
    return status;
}

std::vector<std::string> embeddedDesigns()
{
    std::vector<std::string> designs;
    const size_t count = kivo_ui_design_count();
    for (size_t i = 0; i < count; i++) {
        const char* utf8 = nullptr;
        size_t len = 0;
        // Indexes whose lookup fails are skipped, so the list can hold fewer than count entries.
        if (kivo_ui_design_path(i, &utf8, &len) == KIVO_UI_OK) {
            designs.emplace_back(utf8, len);
        }
    }
    return designs;
}

Status designDiagnostics(std::string_view design, std::string& diagnostics)
{
    KivoUiValue* raw = nullptr;
    const Status status = Status::fromCode(kivo_ui_design_diagnostics(data(design), design.size(), &raw));
    if (status.ok()) {
        // A result that is not a string reads as empty text, the same as a design with no
        // diagnostics.
        diagnostics = Value::adopt(raw).toString().value_or(std::string());
    }
    return status;
}

Status prepareDesign(std::string_view design)
{
    return Status::fromCode(kivo_ui_design_prepare(data(design), design.size()));
}

// ---- components --------------------------------------------------------------

Status Component::set(std::string_view property, const Value& value) const
{
    // The value is only lent through its raw pointer; this Value keeps ownership.
    return Status::fromCode(
        kivo_ui_component_set_property(m_component.get(), data(property), property.size(), value.raw()));
}

Status Component::get(std::string_view property, Value& out) const
{
    KivoUiValue* raw = nullptr;
    const Status status =
        Status::fromCode(kivo_ui_component_get_property(m_component.get(), data(property), property.size(), &raw));
    if (status.ok()) {
        // out is left untouched on failure.
        out = Value::adopt(raw);
    }
    return status;
}

Status Component::on(std::string_view callback, Callback handler) const
{
    // The box is named after the callback; that name is what the trampoline's error messages show.
    return installCallback(std::string(callback), std::move(handler), [&](CallbackBox* box) {
        return kivo_ui_component_set_callback(m_component.get(), data(callback), callback.size(),
                                              callbackTrampoline, box, dropCallbackBox);
    });
}

Status Component::invoke(std::string_view callback, std::span<const Value> args, Value* result) const
{
    // The raw pointers are borrowed from args, so args must outlive the invoke call.
    const std::vector<const KivoUiValue*> raw = rawArguments(args);
    KivoUiValue* out = nullptr;
    const Status status = Status::fromCode(kivo_ui_component_invoke(m_component.get(), data(callback),
                                                                    callback.size(), raw.data(), raw.size(), &out));
    // The output is adopted even on failure or when result is null, so whatever the bridge
    // returned gets freed; a null output becomes void.
    Value value = Value::adopt(out);
    if (status.ok() && result != nullptr) {
        *result = std::move(value);
    }
    return status;
}

Status Component::setGlobal(std::string_view global, std::string_view property, const Value& value) const
{
    return Status::fromCode(kivo_ui_component_set_global_property(m_component.get(), data(global), global.size(),
                                                                  data(property), property.size(), value.raw()));
}

Status Component::getGlobal(std::string_view global, std::string_view property, Value& out) const
{
    KivoUiValue* raw = nullptr;
    const Status status = Status::fromCode(kivo_ui_component_get_global_property(
        m_component.get(), data(global), global.size(), data(property), property.size(), &raw));
    if (status.ok()) {
        out = Value::adopt(raw);
    }
    return status;
}

Status Component::onGlobal(std::string_view global, std::string_view callback, Callback handler) const
{
    // The box name joins the global and the callback with a dot, so an error reads, for example,
    // "handler of Theme.changed failed: ...".
    return installCallback(std::string(global) + "." + std::string(callback), std::move(handler),
                           [&](CallbackBox* box) {
                               return kivo_ui_component_set_global_callback(
                                   m_component.get(), data(global), global.size(), data(callback), callback.size(),
                                   callbackTrampoline, box, dropCallbackBox);
                           });
}

Status Component::invokeGlobal(std::string_view global, std::string_view callback, std::span<const Value> args,
                               Value* result) const
{
    const std::vector<const KivoUiValue*> raw = rawArguments(args);
    KivoUiValue* out = nullptr;
    const Status status = Status::fromCode(kivo_ui_component_invoke_global(
        m_component.get(), data(global), global.size(), data(callback), callback.size(), raw.data(), raw.size(), &out));
    Value value = Value::adopt(out);
    if (status.ok() && result != nullptr) {
        *result = std::move(value);
    }
    return status;
}

Status Component::show() const
{
    return Status::fromCode(kivo_ui_window_show(m_component.get()));
}

Status Component::showUntilDrawn(uint64_t timeoutMs) const
{
    return Status::fromCode(kivo_ui_window_show_until_drawn(m_component.get(), timeoutMs));
}

Status Component::hide() const
{
    return Status::fromCode(kivo_ui_window_hide(m_component.get()));
}

bool Component::isVisible() const
{
    bool visible = false;
    // A failed query also reads as false, so callers cannot tell an error from a hidden window.
    // The other bool queries below behave the same way.
    return kivo_ui_window_is_visible(m_component.get(), &visible) == KIVO_UI_OK && visible;
}

Status Component::setPosition(float x, float y) const
{
    return Status::fromCode(kivo_ui_window_set_position(m_component.get(), x, y));
}

Status Component::setPhysicalSize(uint32_t width, uint32_t height) const
{
    return Status::fromCode(kivo_ui_window_set_physical_size(m_component.get(), width, height));
}

Status Component::physicalSize(uint32_t& width, uint32_t& height) const
{
    return Status::fromCode(kivo_ui_window_physical_size(m_component.get(), &width, &height));
}

float Component::scaleFactor() const
{
    float factor = 1.0f;
    if (kivo_ui_window_scale_factor(m_component.get(), &factor) != KIVO_UI_OK) {
        // Returns 1.0 explicitly on failure rather than trusting whatever the bridge left in
        // factor.
        return 1.0f;
    }
    return factor;
}

Status Component::dispatchKey(KeyEvent kind, std::string_view text, bool* accepted) const
{
    // The cast works because the header defines each KeyEvent enumerator from the bridge's own
    // constant. accepted may be null and is passed through as it is.
    return Status::fromCode(kivo_ui_window_dispatch_key(m_component.get(), static_cast<KivoUiKeyEvent>(kind),
                                                        data(text), text.size(), accepted));
}

Status Component::applyIcon(std::string_view picture) const
{
    return Status::fromCode(kivo_ui_window_apply_icon(m_component.get(), data(picture), picture.size()));
}

Status Component::snapshot(Pixels& out) const
{
    KivoUiPixels* raw = nullptr;
    const Status status = Status::fromCode(kivo_ui_window_snapshot(m_component.get(), &raw));
    if (status.ok()) {
        // Pixels holds the snapshot as its sole owner; an earlier image in out is freed by the
        // reset.
        out.m_pixels.reset(raw);
    }
    return status;
}

namespace {

// A string value handed over by a listing call, into `out`.
Status listingText(KivoUiStatus code, KivoUiValue* raw, std::string& out)
{
    // The code is checked first; raw is adopted only when the call succeeded. A value that is not
    // a string gives a WRONG_TYPE failure and leaves out empty.
    const Status status = Status::fromCode(code);
    if (!status.ok()) {
        return status;
    }
    const std::optional<std::string> text = Value::adopt(raw).toString();
    out = text.value_or(std::string());
    return text ? Status() : Status::failure(KIVO_UI_WRONG_TYPE, "the element list is not a string");
}

}

Status Component::elementsJson(std::string& out) const
{
    KivoUiValue* raw = nullptr;
    const KivoUiStatus code = kivo_ui_window_elements(m_component.get(), &raw);
    return listingText(code, raw, out);
}

Status Component::popupElementsJson(std::string& out) const
{
    KivoUiValue* raw = nullptr;
    const KivoUiStatus code = kivo_ui_window_popup_elements(m_component.get(), &raw);
    return listingText(code, raw, out);
}

Status Component::activateElement(size_t index) const
{
    return Status::fromCode(kivo_ui_window_element_activate(m_component.get(), index));
}

std::string keepAll(std::string_view text)
{
    KivoUiValue* raw = nullptr;
    // Falls back to the input unchanged when the call fails or the result is not a string, so
    // callers always get text.
    if (kivo_ui_keep_all(text.data(), text.size(), &raw) != KIVO_UI_OK) {
        return std::string(text);
    }
    return Value::adopt(raw).toString().value_or(std::string(text));
}

Status Component::setMaximized(bool maximized) const
{
    return Status::fromCode(kivo_ui_window_set_maximized(m_component.get(), maximized));
}

bool Component::isMaximized() const
{
    bool out = false;
    return kivo_ui_window_is_maximized(m_component.get(), &out) == KIVO_UI_OK && out;
}

bool Component::isMinimized() const
{
    bool out = false;
    return kivo_ui_window_is_minimized(m_component.get(), &out) == KIVO_UI_OK && out;
}

bool Component::isActive() const
{
    bool out = false;
    return kivo_ui_window_is_active(m_component.get(), &out) == KIVO_UI_OK && out;
}

bool Component::hasFocusItem() const
{
    bool out = false;
    return kivo_ui_window_has_focus_item(m_component.get(), &out) == KIVO_UI_OK && out;
}

std::string Component::focusPlace() const
{
    KivoUiValue* raw = nullptr;
    // Empty both when the call fails and when it gives no value, the same as when no element holds
    // the keys.
    if (kivo_ui_window_focus_place(m_component.get(), &raw) != KIVO_UI_OK || raw == nullptr) {
        return {};
    }
    const Value place = Value::adopt(raw);
    return place.toString().value_or("");
}

bool Component::restoreFocusPlace(std::string_view place) const
{
    bool out = false;
    // True only when the call succeeds and the bridge reports that the element took the keys.
    return kivo_ui_window_focus_place_restore(m_component.get(), place.data(), place.size(), &out) == KIVO_UI_OK &&
           out;
}

Status Component::setActive(bool active) const
{
    return Status::fromCode(kivo_ui_window_set_active(m_component.get(), active));
}

Status Component::setFullscreen(bool fullscreen) const
{
    return Status::fromCode(kivo_ui_window_set_fullscreen(m_component.get(), fullscreen));
}

bool Component::isFullscreen() const
{
    bool out = false;
    return kivo_ui_window_is_fullscreen(m_component.get(), &out) == KIVO_UI_OK && out;
}

Status Component::dispatchPointer(KivoUiPointerEvent kind, float x, float y, KivoUiPointerButton button,
                                  float deltaX, float deltaY) const
{
    return Status::fromCode(
        kivo_ui_window_dispatch_pointer(m_component.get(), kind, x, y, button, deltaX, deltaY));
}

Status Component::syncPointer() const
{
    return Status::fromCode(kivo_ui_window_sync_pointer(m_component.get()));
}

Status Component::moveTo(float x, float y) const
{
    return dispatchPointer(KIVO_UI_POINTER_MOVED, x, y);
}

Status Component::click(float x, float y, KivoUiPointerButton button) const
{
    // Sends move, press and release in that order and stops at the first failure, returning it. A
    // failed press therefore never sends a release.
    Status status = moveTo(x, y);
    if (status.ok()) {
        status = dispatchPointer(KIVO_UI_POINTER_PRESSED, x, y, button);
    }
    if (status.ok()) {
        status = dispatchPointer(KIVO_UI_POINTER_RELEASED, x, y, button);
    }
    return status;
}

namespace {

struct CloseBox {
    std::function<bool()> handler;
};

// An exception answers false, as if the handler had let the window close.
bool closeTrampoline(void* userData)
{
    const AfterHandler after;
    try {
        return static_cast<CloseBox*>(userData)->handler();
    } catch (const std::exception& e) {
        reportError(std::string("close handler failed: ") + e.what());
    } catch (...) {
        reportError("close handler failed");
    }
    return false;
}

void dropCloseBox(void* userData)
{
    delete static_cast<CloseBox*>(userData);
}

}

Status Component::onCloseRequested(std::function<bool()> handler) const
{
    // An empty handler clears the bridge's hook with three nulls, so no box is made.
    if (!handler) {
        return Status::fromCode(kivo_ui_window_on_close_requested(m_component.get(), nullptr, nullptr, nullptr));
    }
    // Same ownership rule as installCallback: the bridge owns the box on success, and it is
    // deleted here on failure.
    auto* box = new CloseBox{std::move(handler)};
    const Status status = Status::fromCode(
        kivo_ui_window_on_close_requested(m_component.get(), closeTrampoline, box, dropCloseBox));
    if (!status.ok()) {
        delete box;
    }
    return status;
}

uint32_t Pixels::width() const
{
    return kivo_ui_pixels_width(m_pixels.get());
}

uint32_t Pixels::height() const
{
    return kivo_ui_pixels_height(m_pixels.get());
}

const uint8_t* Pixels::data() const
{
    return kivo_ui_pixels_data(m_pixels.get());
}

// ---- platform, loop, timers ----------------------------------------------------

Status useOffscreenPlatform()
{
    return Status::fromCode(kivo_ui_use_offscreen_platform());
}

Status post(std::function<void()> work)
{
    // The same box and trampoline as a timer's handler; the bridge releases
    // the box after running it, or at once when nothing can be queued.
    auto* box = new TimerBox{std::move(work)};
    // The release must come before kivo_ui_post. Once queued, the work can run on the UI thread at
    // any moment, and its acquire has to find the release already made.
    reportHandOver(box);
    return Status::fromCode(kivo_ui_post(timerTrampoline, box, dropTimerBox));
}

void setHandlerReturnHook(void (*hook)(void*), void* userData)
{
    // Replaces the hook and its data together; a null hook makes AfterHandler skip the call.
    returnHook() = ReturnHook{hook, userData};
}

Status advanceOffscreenTime(uint64_t ms)
{
    return Status::fromCode(kivo_ui_offscreen_advance_time(ms));
}

uint64_t offscreenTime()
{
    return kivo_ui_offscreen_time();
}

Status runEventLoop(LoopMode mode)
{
    return Status::fromCode(kivo_ui_run_event_loop(static_cast<KivoUiLoopMode>(mode)));
}

Status quitEventLoop()
{
    return Status::fromCode(kivo_ui_quit_event_loop());
}

Status setToolkitMessageSink(KivoUiMessageFn sink, void* userData)
{
    return Status::fromCode(kivo_ui_set_toolkit_message_sink(sink, userData));
}

Timer::Timer() : m_timer(kivo_ui_timer_new()) {}

Status Timer::start(bool repeated, uint64_t intervalMs, std::function<void()> handler)
{
    // Each start makes a new box. On failure the box is deleted here; on success it is released
    // through dropTimerBox.
    auto* box = new TimerBox{std::move(handler)};
    const Status status = Status::fromCode(
        kivo_ui_timer_start(m_timer.get(), repeated, intervalMs, timerTrampoline, box, dropTimerBox));
    if (!status.ok()) {
        delete box;
    }
    return status;
}

void Timer::stop()
{
    kivo_ui_timer_stop(m_timer.get());
}

bool Timer::running() const
{
    return kivo_ui_timer_running(m_timer.get());
}

// ---- contracts -------------------------------------------------------------------

Status loadChecked(const DesignContract& contract, Definition& out)
{
    // Loads into a local so out is assigned only after every check passes. The checks run in
    // order: properties, then callbacks, then global properties, and the first failure is
    // returned. Every message is prefixed with the design and component separated by a space.
    Definition definition;
    Status status = Definition::load(contract.design, contract.component, definition);
    if (!status.ok()) {
        return status;
    }
    const std::string where = std::string(contract.design) + " " + std::string(contract.component);
    for (const PropertyContract& property : contract.properties) {
        ValueType type = ValueType::Other;
        status = definition.propertyType(property.name, type);
        if (!status.ok()) {
            // Bridge failures keep their code, and the bridge's message is prefixed with where.
            return Status::failure(status.code(), where + ": " + status.message());
        }
        if (type != property.type) {
            // A mismatch names both types, for example "<design> <component>: property page is
            // string, expected number".
            return Status::failure(KIVO_UI_WRONG_TYPE, where + ": property " + std::string(property.name) + " is " +
                                                           valueTypeName(type) + ", expected " +
                                                           valueTypeName(property.type));
        }
    }
    // Callbacks are checked only for existence, not for their argument or result types.
    for (std::string_view callback : contract.callbacks) {
        status = definition.hasCallback(callback);
        if (!status.ok()) {
            return Status::failure(status.code(), where + ": " + status.message());
        }
    }
    for (const GlobalPropertyContract& property : contract.globalProperties) {
        ValueType type = ValueType::Other;
        status = definition.globalPropertyType(property.global, property.name, type);
        if (!status.ok()) {
            return Status::failure(status.code(), where + ": " + status.message());
        }
        if (type != property.type) {
            return Status::failure(KIVO_UI_WRONG_TYPE, where + ": " + std::string(property.global) + "." +
                                                           std::string(property.name) + " is " +
                                                           valueTypeName(type) + ", expected " +
                                                           valueTypeName(property.type));
        }
    }
    // Moving in the checked definition replaces whatever out held before.
    out = std::move(definition);
    return Status();
}

}
