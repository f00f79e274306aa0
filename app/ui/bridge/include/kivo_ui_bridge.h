/*
 * C interface of the UI bridge: the application's way to drive its Slint
 * designs (compiled into the library) without Slint's C++ library.
 *
 * Threads: every function must be called on the one thread that runs the UI
 * (the thread that creates the first component and runs the event loop).
 * None of the objects below may be used from another thread.
 *
 * Errors: functions return a KivoUiStatus; on failure kivo_ui_last_error()
 * tells why. No panic and no exception crosses this interface. Callback and
 * timer handlers given to the bridge must not let exceptions escape.
 *
 * Texts: UTF-8, passed as pointer and byte length (no terminating NUL
 * needed; a null pointer is allowed with length 0). Names of properties,
 * callbacks and struct fields treat '-' and '_' alike.
 *
 * Ownership: every object returned through an output pointer or as a
 * pointer result belongs to the caller, who releases it with the matching
 * _free function. Functions never take ownership of their arguments, except
 * for the value a callback handler returns.
 */
#ifndef KIVO_UI_BRIDGE_H
#define KIVO_UI_BRIDGE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum KivoUiStatus {
    KIVO_UI_OK = 0,
    KIVO_UI_NO_SUCH_NAME = 1,      /* no design, component, property, callback, global or field of that name */
    KIVO_UI_WRONG_TYPE = 2,        /* the value's type does not fit */
    KIVO_UI_ACCESS_DENIED = 3,     /* an output property cannot be set */
    KIVO_UI_INVALID_ARGUMENT = 4,  /* null pointer, name not UTF-8, index out of range */
    KIVO_UI_COMPILE_ERROR = 5,     /* a design did not compile; the message holds the diagnostics */
    KIVO_UI_PLATFORM_ERROR = 6,    /* windowing backend, renderer or event loop failure */
    KIVO_UI_PANIC = 7              /* an internal fault, caught at the boundary */
} KivoUiStatus;

typedef enum KivoUiValueType {
    KIVO_UI_VOID = 0,
    KIVO_UI_NUMBER = 1, /* int, float, length, duration and the other numeric types */
    KIVO_UI_STRING = 2,
    KIVO_UI_BOOL = 3,
    KIVO_UI_MODEL = 4,
    KIVO_UI_STRUCT = 5,
    KIVO_UI_BRUSH = 6,
    KIVO_UI_IMAGE = 7,
    KIVO_UI_OTHER = 8
} KivoUiValueType;

typedef enum KivoUiKeyEvent {
    KIVO_UI_KEY_PRESSED = 0,
    KIVO_UI_KEY_PRESS_REPEATED = 1,
    KIVO_UI_KEY_RELEASED = 2
} KivoUiKeyEvent;

typedef enum KivoUiLoopMode {
    KIVO_UI_LOOP_UNTIL_QUIT = 0,               /* only kivo_ui_quit_event_loop ends it */
    KIVO_UI_LOOP_UNTIL_LAST_WINDOW_CLOSED = 1  /* also ends when no window is visible any more */
} KivoUiLoopMode;

typedef enum KivoUiPointerEvent {
    KIVO_UI_POINTER_MOVED = 0,
    KIVO_UI_POINTER_PRESSED = 1,
    KIVO_UI_POINTER_RELEASED = 2,
    KIVO_UI_POINTER_EXITED = 3,
    KIVO_UI_POINTER_SCROLLED = 4
} KivoUiPointerEvent;

typedef enum KivoUiPointerButton {
    KIVO_UI_BUTTON_NONE = 0,
    KIVO_UI_BUTTON_LEFT = 1,
    KIVO_UI_BUTTON_RIGHT = 2,
    KIVO_UI_BUTTON_MIDDLE = 3
} KivoUiPointerButton;

typedef struct KivoUiValue KivoUiValue;           /* an owned value */
typedef struct KivoUiModel KivoUiModel;           /* a reference to a shared vector model of values */
typedef struct KivoUiDefinition KivoUiDefinition; /* a compiled component */
typedef struct KivoUiComponent KivoUiComponent;   /* a reference to a component instance and its window */
typedef struct KivoUiPixels KivoUiPixels;         /* RGBA pixels of a rendered window */
typedef struct KivoUiTimer KivoUiTimer;           /* a timer of the event loop */

/* Handler of a callback. `args` (borrowed) holds `count` arguments. Returns a
 * value created by this library, which then belongs to the bridge, or NULL
 * for no result. */
typedef KivoUiValue* (*KivoUiCallbackFn)(void* user_data, const KivoUiValue* const* args, size_t count);
/* Releases a handler's user data when the handler is replaced or dropped. */
typedef void (*KivoUiDropFn)(void* user_data);
typedef void (*KivoUiTimerFn)(void* user_data);
/* Answers a window's close request: true keeps the window shown, false lets
 * it hide. */
typedef bool (*KivoUiCloseFn)(void* user_data);

/* Message of the last failing call on this thread (NUL-terminated UTF-8),
 * valid until the next failing call on the thread. */
const char* kivo_ui_last_error(void);

/* ---- values ----------------------------------------------------------- */

KivoUiValue* kivo_ui_value_new_void(void);
KivoUiValue* kivo_ui_value_new_number(double number);
KivoUiValue* kivo_ui_value_new_bool(bool value);
/* Invalid UTF-8 sequences become U+FFFD. */
KivoUiValue* kivo_ui_value_new_string(const char* utf8, size_t len);
/* An empty struct; fields are added with kivo_ui_value_struct_set_field. */
KivoUiValue* kivo_ui_value_new_struct(void);
/* A value referring to `model` (shared, not copied). */
KivoUiValue* kivo_ui_value_new_model(const KivoUiModel* model);
KivoUiValue* kivo_ui_value_clone(const KivoUiValue* value);
void kivo_ui_value_free(KivoUiValue* value);

KivoUiValueType kivo_ui_value_type(const KivoUiValue* value);
/* Structs compare field by field, texts by content, models by identity. */
bool kivo_ui_value_equals(const KivoUiValue* a, const KivoUiValue* b);
KivoUiStatus kivo_ui_value_to_number(const KivoUiValue* value, double* out);
KivoUiStatus kivo_ui_value_to_bool(const KivoUiValue* value, bool* out);
/* The text's bytes, valid while the value lives unchanged. */
KivoUiStatus kivo_ui_value_to_string(const KivoUiValue* value, const char** utf8, size_t* len);
/* A new reference to the model a model value refers to. */
KivoUiStatus kivo_ui_value_to_model(const KivoUiValue* value, KivoUiModel** out);
KivoUiStatus kivo_ui_value_struct_set_field(KivoUiValue* value, const char* name, size_t name_len,
                                            const KivoUiValue* field);
KivoUiStatus kivo_ui_value_struct_get_field(const KivoUiValue* value, const char* name, size_t name_len,
                                            KivoUiValue** out);
/* An image from width x height RGBA pixels (not premultiplied, width * 4
 * bytes per row; `len` must be exactly that many bytes), copied. */
KivoUiStatus kivo_ui_value_new_image_rgba(uint32_t width, uint32_t height, const uint8_t* rgba, size_t len,
                                          KivoUiValue** out);
KivoUiStatus kivo_ui_value_image_size(const KivoUiValue* value, uint32_t* width, uint32_t* height);
/* An image without pixels (0 x 0), the default of an image field. */
KivoUiValue* kivo_ui_value_new_empty_image(void);
/* A brush of one colour; alpha 255 is opaque. */
KivoUiValue* kivo_ui_value_new_color(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha);
KivoUiStatus kivo_ui_value_to_color(const KivoUiValue* value, uint8_t* red, uint8_t* green, uint8_t* blue,
                                    uint8_t* alpha);

/* ---- models ----------------------------------------------------------- */

KivoUiModel* kivo_ui_model_new(void);
KivoUiModel* kivo_ui_model_clone(const KivoUiModel* model); /* another reference to the same model */
void kivo_ui_model_free(KivoUiModel* model);                /* releases this reference */
bool kivo_ui_model_same(const KivoUiModel* a, const KivoUiModel* b);
size_t kivo_ui_model_row_count(const KivoUiModel* model);
KivoUiStatus kivo_ui_model_row(const KivoUiModel* model, size_t row, KivoUiValue** out);
/* The changing functions work on models made by kivo_ui_model_new. */
KivoUiStatus kivo_ui_model_set_row(const KivoUiModel* model, size_t row, const KivoUiValue* value);
KivoUiStatus kivo_ui_model_push(const KivoUiModel* model, const KivoUiValue* value);
KivoUiStatus kivo_ui_model_remove(const KivoUiModel* model, size_t row);
/* Replaces every row at once (one reset notification). */
KivoUiStatus kivo_ui_model_set_rows(const KivoUiModel* model, const KivoUiValue* const* rows, size_t count);

/* ---- designs and definitions ------------------------------------------ */

/* The designs compiled into the library, by path below app/ui
 * ("recovery/streamrecoverywindow.slint"). The path bytes are static. */
size_t kivo_ui_design_count(void);
KivoUiStatus kivo_ui_design_path(size_t index, const char** utf8, size_t* len);
/* Compiles an embedded design; `out` receives a text value with every
 * diagnostic (errors and warnings), one per line; empty when clean. */
KivoUiStatus kivo_ui_design_diagnostics(const char* design, size_t design_len, KivoUiValue** out);
/* Starts compiling an embedded design on a worker thread, beside the rest of
 * the program's start-up; the first load of the design waits for that
 * compilation and takes its result. Callable from any thread. */
KivoUiStatus kivo_ui_design_prepare(const char* design, size_t design_len);

/* Loads a component of an embedded design (each design is compiled once per
 * thread). An empty component name picks the design's only exported
 * component. */
KivoUiStatus kivo_ui_definition_load(const char* design, size_t design_len, const char* component,
                                     size_t component_len, KivoUiDefinition** out);
/* Compiles design text given by the caller (for checks and tests), with the
 * embedded designs importable; `path` names it in diagnostics. */
KivoUiStatus kivo_ui_definition_compile(const char* source, size_t source_len, const char* path, size_t path_len,
                                        const char* component, size_t component_len, KivoUiDefinition** out);
void kivo_ui_definition_free(KivoUiDefinition* definition);
/* Public interface of the component: KIVO_UI_OK (with the type) or
 * KIVO_UI_NO_SUCH_NAME. */
KivoUiStatus kivo_ui_definition_property_type(const KivoUiDefinition* definition, const char* name, size_t name_len,
                                              KivoUiValueType* out);
KivoUiStatus kivo_ui_definition_has_callback(const KivoUiDefinition* definition, const char* name, size_t name_len);
KivoUiStatus kivo_ui_definition_global_property_type(const KivoUiDefinition* definition, const char* global,
                                                     size_t global_len, const char* name, size_t name_len,
                                                     KivoUiValueType* out);
KivoUiStatus kivo_ui_definition_global_has_callback(const KivoUiDefinition* definition, const char* global,
                                                    size_t global_len, const char* name, size_t name_len);

/* The whole public interface as a text value, one sorted line per name:
 * "property <name>", "callback <name>", "function <name>", and "global <g>
 * property <name>" (likewise callback, function) for each exported global. */
KivoUiStatus kivo_ui_definition_interface(const KivoUiDefinition* definition, KivoUiValue** out);

/* ---- components ------------------------------------------------------- */

/* Creates an instance; its (hidden) window comes from the current platform:
 * the offscreen platform when chosen, else the windowing backend named by
 * SLINT_BACKEND. */
KivoUiStatus kivo_ui_component_create(const KivoUiDefinition* definition, KivoUiComponent** out);
void kivo_ui_component_free(KivoUiComponent* component);

KivoUiStatus kivo_ui_component_set_property(const KivoUiComponent* component, const char* name, size_t name_len,
                                            const KivoUiValue* value);
KivoUiStatus kivo_ui_component_get_property(const KivoUiComponent* component, const char* name, size_t name_len,
                                            KivoUiValue** out);
/* Installs a callback's handler, releasing the previous one. On failure
 * `drop_fn` is not called and the user data stays the caller's. */
KivoUiStatus kivo_ui_component_set_callback(const KivoUiComponent* component, const char* name, size_t name_len,
                                            KivoUiCallbackFn call, void* user_data, KivoUiDropFn drop_fn);
/* Calls a callback or public function; `out` (may be NULL) gets the result. */
KivoUiStatus kivo_ui_component_invoke(const KivoUiComponent* component, const char* name, size_t name_len,
                                      const KivoUiValue* const* args, size_t count, KivoUiValue** out);

/* The same for an exported global of the component's design. */
KivoUiStatus kivo_ui_component_set_global_property(const KivoUiComponent* component, const char* global,
                                                   size_t global_len, const char* name, size_t name_len,
                                                   const KivoUiValue* value);
KivoUiStatus kivo_ui_component_get_global_property(const KivoUiComponent* component, const char* global,
                                                   size_t global_len, const char* name, size_t name_len,
                                                   KivoUiValue** out);
KivoUiStatus kivo_ui_component_set_global_callback(const KivoUiComponent* component, const char* global,
                                                   size_t global_len, const char* name, size_t name_len,
                                                   KivoUiCallbackFn call, void* user_data, KivoUiDropFn drop_fn);
KivoUiStatus kivo_ui_component_invoke_global(const KivoUiComponent* component, const char* global,
                                             size_t global_len, const char* name, size_t name_len,
                                             const KivoUiValue* const* args, size_t count, KivoUiValue** out);

/* ---- the component's window ------------------------------------------- */

KivoUiStatus kivo_ui_window_show(const KivoUiComponent* component);
KivoUiStatus kivo_ui_window_hide(const KivoUiComponent* component);
KivoUiStatus kivo_ui_window_is_visible(const KivoUiComponent* component, bool* out);
/* Shows the window and runs the event loop until the window has drawn its
 * first frame, or until timeout_ms has passed (then PlatformError): for a
 * program that puts its window up before the rest of its start-up and runs
 * the event loop again afterwards. Windows of the offscreen platform return
 * once shown. */
KivoUiStatus kivo_ui_window_show_until_drawn(const KivoUiComponent* component, uint64_t timeout_ms);
/* Logical position of the window's top-left corner on the screen. */
KivoUiStatus kivo_ui_window_set_position(const KivoUiComponent* component, float x, float y);
KivoUiStatus kivo_ui_window_set_physical_size(const KivoUiComponent* component, uint32_t width, uint32_t height);
KivoUiStatus kivo_ui_window_physical_size(const KivoUiComponent* component, uint32_t* width, uint32_t* height);
KivoUiStatus kivo_ui_window_scale_factor(const KivoUiComponent* component, float* out);
/* Delivers a key to the focused element. `text` is what the key types, or a
 * special key's character ("\x1b" Escape, "\n" Return, Slint's private-use
 * key codes). `accepted` (may be NULL) tells whether an element took it. */
KivoUiStatus kivo_ui_window_dispatch_key(const KivoUiComponent* component, KivoUiKeyEvent kind, const char* text,
                                         size_t text_len, bool* accepted);
/* Gives the shown window's native window a picture of app/ui/assets (its file
 * name without extension; SVG) as its icon. The windowing backend does not
 * apply icons embedded in a design by itself. */
KivoUiStatus kivo_ui_window_apply_icon(const KivoUiComponent* component, const char* picture, size_t picture_len);
KivoUiStatus kivo_ui_window_set_maximized(const KivoUiComponent* component, bool maximized);
KivoUiStatus kivo_ui_window_is_maximized(const KivoUiComponent* component, bool* out);
KivoUiStatus kivo_ui_window_is_minimized(const KivoUiComponent* component, bool* out);
/* Whether the window is the active (foreground) window, as the windowing
 * system last reported it. */
KivoUiStatus kivo_ui_window_is_active(const KivoUiComponent* component, bool* out);
/* Whether a shown element of the window holds the keyboard focus; false once
 * the element that held it went away or was hidden (keys then reach none). */
KivoUiStatus kivo_ui_window_has_focus_item(const KivoUiComponent* component, bool* out);
/* The place of the shown element that holds the keys (empty when none does),
 * a string value owned by the caller: it names the element's position in the
 * window's element tree, so the element made again at the same position (the
 * same row of a rebuilt list, say) has the same place. */
KivoUiStatus kivo_ui_window_focus_place(const KivoUiComponent* component, KivoUiValue** out);
/* Gives the keys to the shown element at `place`; `out` tells whether that
 * element holds them afterwards (false when none is shown there). */
KivoUiStatus kivo_ui_window_focus_place_restore(const KivoUiComponent* component, const char* place,
                                                size_t place_len, bool* out);
/* Reports an activation change to the window as the windowing system would
 * (for platforms without one, such as the offscreen platform). */
KivoUiStatus kivo_ui_window_set_active(const KivoUiComponent* component, bool active);
KivoUiStatus kivo_ui_window_set_fullscreen(const KivoUiComponent* component, bool fullscreen);
KivoUiStatus kivo_ui_window_is_fullscreen(const KivoUiComponent* component, bool* out);
/* Delivers a pointer event at a logical position of the window; `button`
 * (KivoUiPointerButton) counts for presses and releases, the deltas
 * (logical pixels) for scrolling. */
KivoUiStatus kivo_ui_window_dispatch_pointer(const KivoUiComponent* component, KivoUiPointerEvent kind, float x,
                                             float y, KivoUiPointerButton button, float delta_x, float delta_y);
/* Moves the window's pointer to where the windowing system has it when the
 * window may have missed the pointer's last move (after it was mapped under
 * the pointer), so that what is under the pointer shows it; nothing
 * otherwise. */
KivoUiStatus kivo_ui_window_sync_pointer(const KivoUiComponent* component);
/* Installs the handler of the window's close requests (the window manager's
 * close button), releasing the previous one; a NULL `call` restores the
 * default, which hides the window. */
KivoUiStatus kivo_ui_window_on_close_requested(const KivoUiComponent* component, KivoUiCloseFn call,
                                               void* user_data, KivoUiDropFn drop_fn);
/* Renders the window as it stands (its physical size) with a renderer that
 * supports snapshots, such as the offscreen platform's. */
KivoUiStatus kivo_ui_window_snapshot(const KivoUiComponent* component, KivoUiPixels** out);

/* The text as wrapped texts show it: a word joiner (U+2060) between the
 * characters of every word that holds Hangul, so that lines break at spaces
 * only. A string value owned by the caller. */
KivoUiStatus kivo_ui_keep_all(const char* utf8, size_t len, KivoUiValue** out);

/* Test-only: the window's visible items as a JSON array (a string value
 * owned by the caller), in drawing order: per item its index, the index of
 * its nearest listed ancestor ("parent"), its kind, its place on the window,
 * the part of the window its clipping ancestors leave it, its accessible
 * label and placeholder, whether it holds the keyboard focus ("focused")
 * and, for texts, the text and the room it needs. Tests find controls by
 * their labels and check that nothing is cut or covered. */
KivoUiStatus kivo_ui_window_elements(const KivoUiComponent* component, KivoUiValue** out);
/* Test-only: the items of the window's open popups that it draws itself
 * (a drop-down's list, say) in the form of kivo_ui_window_elements, each
 * popup's after the last one's, placed on the window; an empty array when
 * none is open. */
KivoUiStatus kivo_ui_window_popup_elements(const KivoUiComponent* component, KivoUiValue** out);
/* Test-only: runs the default accessible action (a button's click) of the
 * item with this index in kivo_ui_window_elements. */
KivoUiStatus kivo_ui_window_element_activate(const KivoUiComponent* component, size_t index);

uint32_t kivo_ui_pixels_width(const KivoUiPixels* pixels);
uint32_t kivo_ui_pixels_height(const KivoUiPixels* pixels);
/* R, G, B, A bytes per pixel (not premultiplied), width * 4 bytes per row. */
const uint8_t* kivo_ui_pixels_data(const KivoUiPixels* pixels);
void kivo_ui_pixels_free(KivoUiPixels* pixels);

/* ---- platform, event loop and timers ----------------------------------- */

/* Chooses the offscreen platform (windows without native window, rendered
 * in software on demand, one logical pixel per physical pixel). Its clock
 * stands still unless advanced, except while its event loop runs: then it
 * follows real time until the loop is asked to quit. Only before the first
 * window exists; the choice is final. */
KivoUiStatus kivo_ui_use_offscreen_platform(void);

/* Hands the toolkit's own messages on this thread (what it reports about the
 * desktop, such as a missing settings service) to `sink`, or drops them when
 * `sink` is null, instead of printing them on standard error. Starts the
 * windowing backend when needed: not before kivo_ui_use_offscreen_platform. */
typedef void (*KivoUiMessageFn)(const char* text, void* user_data);
KivoUiStatus kivo_ui_set_toolkit_message_sink(KivoUiMessageFn sink, void* user_data);

KivoUiStatus kivo_ui_run_event_loop(KivoUiLoopMode mode);
KivoUiStatus kivo_ui_quit_event_loop(void);

/* Runs call(user_data) soon on the UI thread, in its event loop. The one
 * function of this interface that may be called from any thread; the data
 * must be safe to hand to the UI thread. `drop_fn` (may be NULL) releases
 * the data afterwards, or at once when nothing can be queued. */
KivoUiStatus kivo_ui_post(KivoUiTimerFn call, void* user_data, KivoUiDropFn drop_fn);

/* Runs call(user_data) on the UI thread inside a future of the toolkit's
 * executor, as the bridge runs its own asynchronous work, once the event loop
 * next runs. Called on the UI thread; `drop_fn` as for kivo_ui_post. For the
 * thread checker's canary (tests/support/tsancanaries.cpp). */
KivoUiStatus kivo_ui_spawn_local(KivoUiTimerFn call, void* user_data, KivoUiDropFn drop_fn);

/* The offscreen platform's clock stands still until advanced: this moves it
 * on by `ms`, running the timers and animations that come due on the way and
 * the work posted to the UI thread. */
KivoUiStatus kivo_ui_offscreen_advance_time(uint64_t ms);
uint64_t kivo_ui_offscreen_time(void);

KivoUiTimer* kivo_ui_timer_new(void);
void kivo_ui_timer_free(KivoUiTimer* timer); /* stops it and releases its handler's data */
/* (Re)starts the timer; `call` runs after every `interval_ms` while the event
 * loop runs (or once). The previous handler is released. */
KivoUiStatus kivo_ui_timer_start(const KivoUiTimer* timer, bool repeated, uint64_t interval_ms, KivoUiTimerFn call,
                                 void* user_data, KivoUiDropFn drop_fn);
void kivo_ui_timer_stop(const KivoUiTimer* timer);
bool kivo_ui_timer_running(const KivoUiTimer* timer);

#ifdef __cplusplus
}
#endif

#endif
