//! Component instances: properties, callbacks, globals and their window.

use crate::ahead::{AheadDesign, AheadInstance, HandlerFn, dashed};
use crate::designs::{Definition, KivoUiDefinition};
use crate::status::*;
use crate::values::*;
use slint::platform::WindowEvent;
use slint::{ComponentHandle, LogicalPosition, PhysicalSize, Rgba8Pixel, SharedPixelBuffer};
use slint_interpreter::{ComponentInstance, GetPropertyError, InvokeError, SetCallbackError, SetPropertyError, Value};
use std::ffi::{c_char, c_void};
use std::rc::Rc;

/// A strong reference to a component instance (`KivoUiComponent`).
pub struct KivoUiComponent(pub(crate) Instance);

/// A window made from an interpreted design or from one compiled ahead.
pub(crate) enum Instance {
    Interpreted(ComponentInstance),
    Ahead(Rc<dyn AheadInstance>, &'static AheadDesign),
}

/// A reference to an instance that does not keep it alive.
pub(crate) enum WeakInstance {
    Interpreted(slint::Weak<ComponentInstance>),
    Ahead(std::rc::Weak<dyn AheadInstance>, &'static AheadDesign),
}

impl WeakInstance {
    pub fn upgrade(&self) -> Option<Instance> {
        match self {
            Self::Interpreted(weak) => weak.upgrade().map(Instance::Interpreted),
            Self::Ahead(weak, design) => weak.upgrade().map(|instance| Instance::Ahead(instance, design)),
        }
    }
}

fn same_callback_name(a: &str, b: &str) -> bool {
    dashed(a) == dashed(b)
}

impl Instance {
    pub fn window(&self) -> &slint::Window {
        match self {
            Self::Interpreted(instance) => instance.window(),
            Self::Ahead(instance, _) => instance.window(),
        }
    }

    pub fn as_weak(&self) -> WeakInstance {
        match self {
            Self::Interpreted(instance) => WeakInstance::Interpreted(instance.as_weak()),
            Self::Ahead(instance, design) => WeakInstance::Ahead(Rc::downgrade(instance), design),
        }
    }

    fn set_property(&self, name: &str, value: Value) -> Outcome {
        match self {
            Self::Interpreted(instance) => instance.set_property(name, value).map_err(|e| set_error(e, name)),
            Self::Ahead(instance, _) => instance.set_property(name, value),
        }
    }

    fn get_property(&self, name: &str) -> Result<Value, Failure> {
        match self {
            Self::Interpreted(instance) => instance.get_property(name).map_err(|e| get_error(e, name)),
            Self::Ahead(instance, _) => instance.get_property(name),
        }
    }

    fn has_callback(&self, name: &str) -> bool {
        match self {
            Self::Interpreted(instance) => instance.definition().callbacks().any(|n| same_callback_name(&n, name)),
            Self::Ahead(_, design) => design.callbacks.iter().any(|n| same_callback_name(n, name)),
        }
    }

    fn set_callback(&self, name: &str, handler: HandlerFn) -> Outcome {
        match self {
            Self::Interpreted(instance) => instance.set_callback(name, handler).map_err(|e| callback_error(e, name)),
            Self::Ahead(instance, _) => instance.set_callback(name, handler),
        }
    }

    fn invoke(&self, name: &str, args: &[Value]) -> Result<Value, Failure> {
        match self {
            Self::Interpreted(instance) => instance.invoke(name, args).map_err(|e| invoke_error(e, name)),
            Self::Ahead(instance, _) => instance.invoke(name, args),
        }
    }

    fn has_global(&self, global: &str) -> bool {
        match self {
            Self::Interpreted(instance) => instance.definition().globals().any(|g| g == global),
            Self::Ahead(_, design) => design.global_names().any(|g| g == global),
        }
    }

    fn has_global_callback(&self, global: &str, name: &str) -> bool {
        match self {
            Self::Interpreted(instance) => instance
                .definition()
                .global_callbacks(global)
                .is_some_and(|mut names| names.any(|n| same_callback_name(&n, name))),
            Self::Ahead(_, design) => {
                design.global(global).is_some_and(|g| g.callbacks.iter().any(|n| same_callback_name(n, name)))
            }
        }
    }

    fn set_global_property(&self, global: &str, name: &str, value: Value) -> Outcome {
        match self {
            Self::Interpreted(instance) => {
                instance.set_global_property(global, name, value).map_err(|e| set_error(e, name))
            }
            Self::Ahead(instance, _) => instance.set_property_global(global, name, value),
        }
    }

    fn get_global_property(&self, global: &str, name: &str) -> Result<Value, Failure> {
        match self {
            Self::Interpreted(instance) => instance.get_global_property(global, name).map_err(|e| get_error(e, name)),
            Self::Ahead(instance, _) => instance.get_property_global(global, name),
        }
    }

    fn set_global_callback(&self, global: &str, name: &str, handler: HandlerFn) -> Outcome {
        match self {
            Self::Interpreted(instance) => {
                instance.set_global_callback(global, name, handler).map_err(|e| callback_error(e, name))
            }
            Self::Ahead(instance, _) => instance.set_callback_global(global, name, handler),
        }
    }

    fn invoke_global(&self, global: &str, name: &str, args: &[Value]) -> Result<Value, Failure> {
        match self {
            Self::Interpreted(instance) => instance.invoke_global(global, name, args).map_err(|e| invoke_error(e, name)),
            Self::Ahead(instance, _) => instance.invoke_global(global, name, args),
        }
    }
}

/// Pixels of a rendered window (`KivoUiPixels`): RGBA, 8 bits per channel,
/// not premultiplied, rows without padding.
pub struct KivoUiPixels(SharedPixelBuffer<Rgba8Pixel>);

/// Handler of a callback: receives the arguments (borrowed for the call) and
/// returns a value created by the bridge, whose ownership passes to the
/// bridge, or null for no result. It must not unwind (no C++ exception may
/// leave it).
pub type KivoUiCallbackFn =
    Option<unsafe extern "C" fn(user_data: *mut c_void, args: *const *const KivoUiValue, count: usize) -> *mut KivoUiValue>;
/// Releases a handler's `user_data` when the handler is replaced or its
/// component goes away.
pub type KivoUiDropFn = Option<unsafe extern "C" fn(user_data: *mut c_void)>;

/// Kind of a key event.
#[repr(C)]
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub enum KivoUiKeyEvent {
    Pressed = 0,
    PressRepeated = 1,
    Released = 2,
}

struct Handler {
    call: unsafe extern "C" fn(*mut c_void, *const *const KivoUiValue, usize) -> *mut KivoUiValue,
    user_data: *mut c_void,
    drop_fn: KivoUiDropFn,
}

impl Handler {
    fn invoke(&self, args: &[Value]) -> Value {
        let pointers: Vec<*const KivoUiValue> = args.iter().map(|v| (v as *const Value).cast::<KivoUiValue>()).collect();
        // SAFETY: `KivoUiValue` is a transparent wrapper of `Value`; the
        // handler was given by the caller together with its data.
        let result = unsafe { (self.call)(self.user_data, pointers.as_ptr(), pointers.len()) };
        if result.is_null() {
            Value::Void
        } else {
            // SAFETY: the handler hands over a value created by this library.
            unsafe { Box::from_raw(result) }.0
        }
    }
}

impl Drop for Handler {
    fn drop(&mut self) {
        if let Some(drop_fn) = self.drop_fn {
            // SAFETY: the caller's release function for its own data.
            unsafe { drop_fn(self.user_data) };
        }
    }
}

// Installs a handler through `install`. When installing fails the handler's
// data is left to the caller: its release function is not run.
fn install_handler(
    call: KivoUiCallbackFn,
    user_data: *mut c_void,
    drop_fn: KivoUiDropFn,
    install: impl FnOnce(HandlerFn) -> Result<(), Failure>,
) -> Outcome {
    let call = call.ok_or_else(|| Failure::new(KivoUiStatus::InvalidArgument, "handler: null"))?;
    let handler = Rc::new(Handler { call, user_data, drop_fn });
    let installed = handler.clone();
    let result = install(Box::new(move |args| installed.invoke(args)));
    if result.is_err()
        && let Ok(mut unused) = Rc::try_unwrap(handler)
    {
        unused.drop_fn = None;
    }
    result
}

pub(crate) fn set_error(error: SetPropertyError, name: &str) -> Failure {
    match error {
        SetPropertyError::NoSuchProperty => Failure::new(KivoUiStatus::NoSuchName, format!("no property \"{name}\"")),
        SetPropertyError::WrongType => {
            Failure::new(KivoUiStatus::WrongType, format!("the value does not fit the type of property \"{name}\""))
        }
        SetPropertyError::AccessDenied => {
            Failure::new(KivoUiStatus::AccessDenied, format!("property \"{name}\" cannot be set from outside"))
        }
        _ => Failure::new(KivoUiStatus::InvalidArgument, format!("property \"{name}\": {error}")),
    }
}

pub(crate) fn get_error(error: GetPropertyError, name: &str) -> Failure {
    match error {
        GetPropertyError::NoSuchProperty => Failure::new(KivoUiStatus::NoSuchName, format!("no property \"{name}\"")),
        _ => Failure::new(KivoUiStatus::InvalidArgument, format!("property \"{name}\": {error}")),
    }
}

pub(crate) fn callback_error(error: SetCallbackError, name: &str) -> Failure {
    match error {
        SetCallbackError::NoSuchCallback => Failure::new(KivoUiStatus::NoSuchName, format!("no callback \"{name}\"")),
        _ => Failure::new(KivoUiStatus::InvalidArgument, format!("callback \"{name}\": {error}")),
    }
}

pub(crate) fn invoke_error(error: InvokeError, name: &str) -> Failure {
    match error {
        InvokeError::NoSuchCallable => {
            Failure::new(KivoUiStatus::NoSuchName, format!("no callback or function \"{name}\""))
        }
        _ => Failure::new(KivoUiStatus::InvalidArgument, format!("\"{name}\": {error}")),
    }
}

fn platform_error(what: &str, error: impl std::fmt::Display) -> Failure {
    Failure::new(KivoUiStatus::PlatformError, format!("{what}: {error}"))
}

fn argument_values(args: *const *const KivoUiValue, count: usize) -> Result<Vec<Value>, Failure> {
    if count == 0 {
        return Ok(Vec::new());
    }
    // SAFETY: the caller passes `count` argument pointers.
    let pointers = unsafe { std::slice::from_raw_parts(ref_arg(args, "args")?, count) };
    pointers.iter().map(|&p| ref_arg(p, "argument").map(|v| v.0.clone())).collect()
}

/// Creates an instance of a compiled component. Its window is created by the
/// current platform (the offscreen one when it was chosen, else the windowing
/// backend) and stays hidden until shown.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_component_create(
    definition: *const KivoUiDefinition,
    out: *mut *mut KivoUiComponent,
) -> KivoUiStatus {
    guard(|| {
        let definition = ref_arg(definition, "definition")?;
        let out = out_arg(out, "out")?;
        let instance = match &definition.0 {
            Definition::Interpreted(definition) => {
                Instance::Interpreted(definition.create().map_err(|e| platform_error("create the component", e))?)
            }
            Definition::Ahead(design) => Instance::Ahead(
                Rc::from((design.create)().map_err(|e| platform_error("create the component", e))?),
                design,
            ),
        };
        install_keep_all(&instance)?;
        if !crate::offscreen::in_use() {
            crate::pointer::install(instance.window(), None);
        }
        *out = Box::into_raw(Box::new(KivoUiComponent(instance)));
        Ok(())
    })
}

// The global through which wrapped texts join the letters of each word.
const KEEP_ALL_GLOBAL: &str = "KeepAll";

// Gives a window that exports the keep-all global its handler.
fn install_keep_all(instance: &Instance) -> Outcome {
    if !instance.has_global(KEEP_ALL_GLOBAL) || !instance.has_global_callback(KEEP_ALL_GLOBAL, "text") {
        return Ok(());
    }
    instance.set_global_callback(
        KEEP_ALL_GLOBAL,
        "text",
        Box::new(|args: &[Value]| match args.first() {
            Some(Value::String(text)) => Value::String(crate::keepall::join_words(text).into()),
            _ => Value::String(Default::default()),
        }),
    )
}

/// Releases this reference. The last reference destroys the component and
/// its window, and releases the data of its handlers.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_component_free(component: *mut KivoUiComponent) {
    guard_value((), || {
        if !component.is_null() {
            // SAFETY: created by this library and released once.
            let component = unsafe { Box::from_raw(component) };
            // A shown window keeps its component alive; the last reference
            // takes the window down with it, as for an interpreted design.
            if let Instance::Ahead(instance, _) = &component.0
                && Rc::strong_count(instance) == 1
            {
                let _ = instance.window().hide();
            }
            drop(component);
        }
    })
}

#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_component_set_property(
    component: *const KivoUiComponent,
    name: *const c_char,
    name_len: usize,
    value: *const KivoUiValue,
) -> KivoUiStatus {
    guard(|| {
        let component = ref_arg(component, "component")?;
        let name = text_arg(name, name_len, "property")?;
        let value = ref_arg(value, "value")?;
        component.0.set_property(name, value.0.clone())
    })
}

#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_component_get_property(
    component: *const KivoUiComponent,
    name: *const c_char,
    name_len: usize,
    out: *mut *mut KivoUiValue,
) -> KivoUiStatus {
    guard(|| {
        let component = ref_arg(component, "component")?;
        let name = text_arg(name, name_len, "property")?;
        let out = out_arg(out, "out")?;
        *out = boxed(component.0.get_property(name)?);
        Ok(())
    })
}

/// Installs the handler of a callback, replacing (and releasing) the one
/// before. On failure `drop_fn` is not called; the caller keeps its data.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_component_set_callback(
    component: *const KivoUiComponent,
    name: *const c_char,
    name_len: usize,
    call: KivoUiCallbackFn,
    user_data: *mut c_void,
    drop_fn: KivoUiDropFn,
) -> KivoUiStatus {
    guard(|| {
        let component = ref_arg(component, "component")?;
        let name = text_arg(name, name_len, "callback")?;
        if !component.0.has_callback(name) {
            return Err(callback_error(SetCallbackError::NoSuchCallback, name));
        }
        install_handler(call, user_data, drop_fn, |f| {
            component.0.set_callback(name, f)
        })
    })
}

/// Calls a callback or a public function with `count` arguments; the result
/// (void for none) goes to `out` when it is not null.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_component_invoke(
    component: *const KivoUiComponent,
    name: *const c_char,
    name_len: usize,
    args: *const *const KivoUiValue,
    count: usize,
    out: *mut *mut KivoUiValue,
) -> KivoUiStatus {
    guard(|| {
        let component = ref_arg(component, "component")?;
        let name = text_arg(name, name_len, "callback")?;
        let args = argument_values(args, count)?;
        let result = component.0.invoke(name, &args)?;
        if !out.is_null() {
            // SAFETY: checked non-null; the caller's output slot.
            unsafe { *out = boxed(result) };
        }
        Ok(())
    })
}

fn no_such_global(component: &KivoUiComponent, global: &str) -> Option<Failure> {
    if component.0.has_global(global) {
        None
    } else {
        Some(Failure::new(KivoUiStatus::NoSuchName, format!("no exported global \"{global}\"")))
    }
}

#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_component_set_global_property(
    component: *const KivoUiComponent,
    global: *const c_char,
    global_len: usize,
    name: *const c_char,
    name_len: usize,
    value: *const KivoUiValue,
) -> KivoUiStatus {
    guard(|| {
        let component = ref_arg(component, "component")?;
        let global = text_arg(global, global_len, "global")?;
        let name = text_arg(name, name_len, "property")?;
        let value = ref_arg(value, "value")?;
        if let Some(failure) = no_such_global(component, global) {
            return Err(failure);
        }
        component.0.set_global_property(global, name, value.0.clone())
    })
}

#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_component_get_global_property(
    component: *const KivoUiComponent,
    global: *const c_char,
    global_len: usize,
    name: *const c_char,
    name_len: usize,
    out: *mut *mut KivoUiValue,
) -> KivoUiStatus {
    guard(|| {
        let component = ref_arg(component, "component")?;
        let global = text_arg(global, global_len, "global")?;
        let name = text_arg(name, name_len, "property")?;
        let out = out_arg(out, "out")?;
        if let Some(failure) = no_such_global(component, global) {
            return Err(failure);
        }
        *out = boxed(component.0.get_global_property(global, name)?);
        Ok(())
    })
}

/// Installs the handler of a callback of an exported global; as
/// `kivo_ui_component_set_callback` otherwise.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_component_set_global_callback(
    component: *const KivoUiComponent,
    global: *const c_char,
    global_len: usize,
    name: *const c_char,
    name_len: usize,
    call: KivoUiCallbackFn,
    user_data: *mut c_void,
    drop_fn: KivoUiDropFn,
) -> KivoUiStatus {
    guard(|| {
        let component = ref_arg(component, "component")?;
        let global = text_arg(global, global_len, "global")?;
        let name = text_arg(name, name_len, "callback")?;
        if let Some(failure) = no_such_global(component, global) {
            return Err(failure);
        }
        if !component.0.has_global_callback(global, name) {
            return Err(callback_error(SetCallbackError::NoSuchCallback, name));
        }
        install_handler(call, user_data, drop_fn, |f| {
            component.0.set_global_callback(global, name, f)
        })
    })
}

/// Calls a callback or public function of an exported global.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_component_invoke_global(
    component: *const KivoUiComponent,
    global: *const c_char,
    global_len: usize,
    name: *const c_char,
    name_len: usize,
    args: *const *const KivoUiValue,
    count: usize,
    out: *mut *mut KivoUiValue,
) -> KivoUiStatus {
    guard(|| {
        let component = ref_arg(component, "component")?;
        let global = text_arg(global, global_len, "global")?;
        let name = text_arg(name, name_len, "callback")?;
        let args = argument_values(args, count)?;
        if let Some(failure) = no_such_global(component, global) {
            return Err(failure);
        }
        let result = component.0.invoke_global(global, name, &args)?;
        if !out.is_null() {
            // SAFETY: checked non-null; the caller's output slot.
            unsafe { *out = boxed(result) };
        }
        Ok(())
    })
}

// ---- the component's window --------------------------------------------

// Runs `body` with the component behind a checked pointer.
fn with_component(component: *const KivoUiComponent, body: impl FnOnce(&Instance) -> Outcome) -> KivoUiStatus {
    guard(|| body(&ref_arg(component, "component")?.0))
}

// Like `with_component` for functions that answer through `out`.
fn answer<T>(
    component: *const KivoUiComponent,
    out: *mut T,
    body: impl FnOnce(&Instance) -> T,
) -> KivoUiStatus {
    with_component(component, |instance| {
        *out_arg(out, "out")? = body(instance);
        Ok(())
    })
}

#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_window_show(component: *const KivoUiComponent) -> KivoUiStatus {
    with_component(component, |c| c.window().show().map_err(|e| platform_error("show the window", e)))
}

#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_window_hide(component: *const KivoUiComponent) -> KivoUiStatus {
    with_component(component, |c| c.window().hide().map_err(|e| platform_error("hide the window", e)))
}

#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_window_is_visible(component: *const KivoUiComponent, out: *mut bool) -> KivoUiStatus {
    answer(component, out, |c| c.window().is_visible())
}

/// Moves the window's top-left corner to a logical position on the screen.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_window_set_position(component: *const KivoUiComponent, x: f32, y: f32) -> KivoUiStatus {
    with_component(component, |c| {
        c.window().set_position(LogicalPosition::new(x, y));
        Ok(())
    })
}

/// Resizes the window to a size in physical pixels.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_window_set_physical_size(
    component: *const KivoUiComponent,
    width: u32,
    height: u32,
) -> KivoUiStatus {
    with_component(component, |c| {
        c.window().set_size(PhysicalSize::new(width, height));
        Ok(())
    })
}

/// The window's size in physical pixels.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_window_physical_size(
    component: *const KivoUiComponent,
    width: *mut u32,
    height: *mut u32,
) -> KivoUiStatus {
    with_component(component, |c| {
        let size = c.window().size();
        *out_arg(width, "width")? = size.width;
        *out_arg(height, "height")? = size.height;
        Ok(())
    })
}

/// Physical pixels per logical pixel.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_window_scale_factor(component: *const KivoUiComponent, out: *mut f32) -> KivoUiStatus {
    answer(component, out, |c| c.window().scale_factor())
}

/// Delivers a key event to the element with the keyboard focus. `text` is
/// the key's text (UTF-8): the character it types, or a special key's
/// character ("\u{1b}" Escape, "\n" Return, the private-use characters of
/// Slint's key codes). `accepted` (may be null) tells whether an element
/// took the event.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_window_dispatch_key(
    component: *const KivoUiComponent,
    kind: std::ffi::c_int,
    text: *const c_char,
    text_len: usize,
    accepted: *mut bool,
) -> KivoUiStatus {
    guard(|| {
        let component = ref_arg(component, "component")?;
        let text: slint::SharedString = text_arg(text, text_len, "key text")?.into();
        let event = match kind {
            k if k == KivoUiKeyEvent::Pressed as i32 => WindowEvent::KeyPressed { text },
            k if k == KivoUiKeyEvent::PressRepeated as i32 => WindowEvent::KeyPressRepeated { text },
            k if k == KivoUiKeyEvent::Released as i32 => WindowEvent::KeyReleased { text },
            other => return Err(Failure::new(KivoUiStatus::InvalidArgument, format!("key event kind {other}"))),
        };
        let result = component
            .0
            .window()
            .dispatch_event_with_result(event)
            .map_err(|e| platform_error("dispatch the key", e))?;
        if !accepted.is_null() {
            // SAFETY: checked non-null; the caller's output slot.
            unsafe { *accepted = result == slint::platform::WindowEventDispatchResult::Accepted };
        }
        Ok(())
    })
}

/// Renders the window as it now stands into new pixels (the window's
/// physical size). Needs a renderer that can take snapshots, such as the
/// offscreen platform's.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_window_snapshot(
    component: *const KivoUiComponent,
    out: *mut *mut KivoUiPixels,
) -> KivoUiStatus {
    guard(|| {
        let component = ref_arg(component, "component")?;
        let out = out_arg(out, "out")?;
        let pixels = component.0.window().take_snapshot().map_err(|e| platform_error("render the window", e))?;
        *out = Box::into_raw(Box::new(KivoUiPixels(pixels)));
        Ok(())
    })
}

#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_pixels_width(pixels: *const KivoUiPixels) -> u32 {
    guard_value(0, || unsafe { pixels.as_ref() }.map_or(0, |p| p.0.width()))
}

#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_pixels_height(pixels: *const KivoUiPixels) -> u32 {
    guard_value(0, || unsafe { pixels.as_ref() }.map_or(0, |p| p.0.height()))
}

/// The pixel bytes: R, G, B, A per pixel, width x 4 bytes per row.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_pixels_data(pixels: *const KivoUiPixels) -> *const u8 {
    guard_value(std::ptr::null(), || unsafe { pixels.as_ref() }.map_or(std::ptr::null(), |p| p.0.as_bytes().as_ptr()))
}

#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_pixels_free(pixels: *mut KivoUiPixels) {
    guard_value((), || {
        if !pixels.is_null() {
            // SAFETY: created by this library and released once.
            drop(unsafe { Box::from_raw(pixels) });
        }
    })
}
