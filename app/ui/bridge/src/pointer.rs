//! Presses where the pointer is, after the window was mapped under the pointer.
//!
//! The windowing backend gives the toolkit no pointer position with a button
//! event: the toolkit presses at the last position it was told of. On X11,
//! winit remembers per window where the last motion event put the pointer and
//! drops a motion to that same spot; the moves it derives from an enter event
//! and from a focus-in event (a window manager focuses a window it maps)
//! report the position but leave that memory as it was. So once a window is
//! mapped under a pointer that is not where the window last saw it move (the
//! launcher's window coming back after a stream), the pointer's jump back to
//! that old spot reaches nobody, and a press there acts where the window was
//! entered.
//!
//! The filter installed here keeps the same memory. While the position the
//! toolkit was last told of differs from winit's memory, a press asks the X
//! server where the pointer is; when that is elsewhere, the filter moves the
//! toolkit's pointer there and delivers the press, its release and any wheel
//! turn itself at that position, until the next motion reaches the toolkit.
//! `sync` does the same check without a press, so that what is under the
//! pointer shows it (hover) before a click. UI thread.

use i_slint_backend_winit::winit::event::{ElementState, MouseButton, MouseScrollDelta, WindowEvent as WinitEvent};
use i_slint_backend_winit::winit::raw_window_handle::{
    HasDisplayHandle, HasWindowHandle, RawDisplayHandle, RawWindowHandle,
};
use i_slint_backend_winit::{EventResult, WinitWindowAccessor, winit};
use slint::LogicalPosition;
use slint::platform::{PointerEventButton, WindowEvent};
use std::cell::{Cell, OnceCell, RefCell};
use std::rc::{Rc, Weak};

/// A physical position as winit reports it.
type Spot = (f64, f64);

#[derive(Default)]
struct PointerMemory {
    /// Where winit last saw a motion: a motion to this spot is not reported.
    winit_spot: Cell<Option<Spot>>,
    /// Where the toolkit was last told the pointer is (motion or enter).
    toolkit_spot: Cell<Option<Spot>>,
    /// The next move is one winit derives from an enter or a focus-in event.
    derived_move: Cell<bool>,
    /// Set while the filter delivers the pointer's buttons itself: the
    /// position the X server gave at the last press (logical pixels).
    corrected: Cell<Option<LogicalPosition>>,
}

thread_local! {
    // The memory of each window with the filter, by the window's address
    // (stable while its component lives); the filter holds the memory, so an
    // entry dies with its window's filter.
    static MEMORIES: RefCell<Vec<(usize, Weak<PointerMemory>)>> = const { RefCell::new(Vec::new()) };
}

fn window_key(window: &slint::Window) -> usize {
    std::ptr::from_ref(window) as usize
}

/// Gives the window the pointer filter, with `observer` (if any) called
/// first for every window event; replaces the window's previous filter.
pub(crate) fn install(window: &slint::Window, mut observer: Option<Box<dyn FnMut(&WinitEvent)>>) {
    let memory = Rc::new(PointerMemory::default());
    let key = window_key(window);
    MEMORIES.with(|memories| {
        let mut memories = memories.borrow_mut();
        memories.retain(|(k, m)| *k != key && m.strong_count() > 0);
        memories.push((key, Rc::downgrade(&memory)));
    });
    window.on_winit_window_event(move |window, event| {
        if let Some(observe) = observer.as_mut() {
            observe(event);
        }
        filter(&memory, window, event)
    });
}

/// Moves the toolkit's pointer to where the X server has it when the
/// toolkit's may be stale (see the module's text); nothing otherwise.
pub(crate) fn sync(window: &slint::Window) {
    let key = window_key(window);
    let Some(memory) = MEMORIES
        .with(|memories| memories.borrow().iter().find(|(k, _)| *k == key).and_then(|(_, memory)| memory.upgrade()))
    else {
        return;
    };
    if memory.corrected.get().is_some() {
        return;
    }
    if let Some(position) = stale_press_position(&memory, window) {
        memory.corrected.set(Some(position));
        let _ = window.dispatch_event(WindowEvent::PointerMoved { position });
    }
}

/// Keeps `derived_move`: winit follows an enter at once with the move it
/// derives, and a focus-in after the keys held and the modifiers it reports;
/// the focus it reports again when the window is mapped comes with no move,
/// so any other event ends the wait for one. The move itself takes the flag.
fn expect_derived_move(memory: &PointerMemory, event: &WinitEvent) {
    match event {
        WinitEvent::CursorEntered { .. } | WinitEvent::Focused(true) => memory.derived_move.set(true),
        WinitEvent::CursorMoved { .. } | WinitEvent::KeyboardInput { .. } | WinitEvent::ModifiersChanged(_) => {}
        _ => memory.derived_move.set(false),
    }
}

fn filter(memory: &PointerMemory, window: &slint::Window, event: &WinitEvent) -> EventResult {
    expect_derived_move(memory, event);
    match event {
        WinitEvent::CursorMoved { position, .. } => {
            let spot = (position.x, position.y);
            if !memory.derived_move.replace(false) {
                memory.winit_spot.set(Some(spot));
            }
            memory.toolkit_spot.set(Some(spot));
            memory.corrected.set(None);
        }
        WinitEvent::MouseInput { state: ElementState::Pressed, button, .. } => {
            let position = match memory.corrected.get() {
                Some(position) => position,
                None => match stale_press_position(memory, window) {
                    Some(position) => position,
                    None => return EventResult::Propagate,
                },
            };
            memory.corrected.set(Some(position));
            let _ = window.dispatch_event(WindowEvent::PointerMoved { position });
            let _ = window.dispatch_event(WindowEvent::PointerPressed { position, button: toolkit_button(*button) });
            return EventResult::PreventDefault;
        }
        WinitEvent::MouseInput { state: ElementState::Released, button, .. } => {
            if let Some(position) = memory.corrected.get() {
                let _ =
                    window.dispatch_event(WindowEvent::PointerReleased { position, button: toolkit_button(*button) });
                return EventResult::PreventDefault;
            }
        }
        WinitEvent::MouseWheel { delta, .. } => {
            if let Some(position) = memory.corrected.get() {
                // The same scaling as the toolkit's own.
                let (delta_x, delta_y) = match delta {
                    MouseScrollDelta::LineDelta(x, y) => (x * 60., y * 60.),
                    MouseScrollDelta::PixelDelta(d) => {
                        let d = d.to_logical::<f32>(window.scale_factor() as f64);
                        (d.x, d.y)
                    }
                };
                let _ = window.dispatch_event(WindowEvent::PointerScrolled { position, delta_x, delta_y });
                return EventResult::PreventDefault;
            }
        }
        _ => {}
    }
    EventResult::Propagate
}

/// The pointer's position (logical pixels) when the toolkit's is stale: winit
/// would not report a motion to its remembered spot, the toolkit was told of
/// another, and the X server puts the pointer elsewhere than the toolkit's.
fn stale_press_position(memory: &PointerMemory, window: &slint::Window) -> Option<LogicalPosition> {
    let (Some(winit_spot), Some(toolkit_spot)) = (memory.winit_spot.get(), memory.toolkit_spot.get()) else {
        return None;
    };
    if winit_spot == toolkit_spot {
        return None;
    }
    let (x, y) = window.with_winit_window(query_pointer).flatten()?;
    if (x - toolkit_spot.0).abs() < 0.5 && (y - toolkit_spot.1).abs() < 0.5 {
        return None;
    }
    memory.toolkit_spot.set(Some((x, y)));
    let scale = window.scale_factor();
    Some(LogicalPosition::new(x as f32 / scale, y as f32 / scale))
}

thread_local! {
    // libX11, loaded once per thread that asks (winit has loaded it already).
    static XLIB: OnceCell<Option<x11_dl::xlib::Xlib>> = const { OnceCell::new() };
}

/// Where the X server has the pointer, in the window's physical pixels; None
/// off X11, on another screen, or when the query fails.
fn query_pointer(native: &winit::window::Window) -> Option<Spot> {
    let RawDisplayHandle::Xlib(display) = native.display_handle().ok()?.as_raw() else {
        return None;
    };
    let RawWindowHandle::Xlib(handle) = native.window_handle().ok()?.as_raw() else {
        return None;
    };
    let display = display.display?.as_ptr().cast::<x11_dl::xlib::Display>();
    XLIB.with(|cell| {
        let xlib = cell.get_or_init(|| x11_dl::xlib::Xlib::open().ok()).as_ref()?;
        let (mut root, mut child) = (0, 0);
        let (mut root_x, mut root_y, mut x, mut y) = (0, 0, 0, 0);
        let mut mask = 0;
        // SAFETY: winit's open display and its window, on the thread that
        // runs winit's loop; every out pointer is a local.
        let same_screen = unsafe {
            (xlib.XQueryPointer)(
                display,
                handle.window,
                &mut root,
                &mut child,
                &mut root_x,
                &mut root_y,
                &mut x,
                &mut y,
                &mut mask,
            )
        };
        (same_screen != 0).then_some((f64::from(x), f64::from(y)))
    })
}

fn toolkit_button(button: MouseButton) -> PointerEventButton {
    match button {
        MouseButton::Left => PointerEventButton::Left,
        MouseButton::Right => PointerEventButton::Right,
        MouseButton::Middle => PointerEventButton::Middle,
        MouseButton::Back => PointerEventButton::Back,
        MouseButton::Forward => PointerEventButton::Forward,
        MouseButton::Other(_) => PointerEventButton::Other,
    }
}
