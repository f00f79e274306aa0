//! More of a component's window: maximised and full-screen states, pointer
//! input, and the hook that answers a close request from the window manager.

use crate::component::KivoUiComponent;
use crate::status::*;
use slint::platform::{PointerEventButton, WindowEvent};
use slint::{CloseRequestResponse, LogicalPosition};
use i_slint_backend_winit::winit;
use std::cell::Cell;
use std::ffi::c_void;
use std::rc::Rc;
use std::time::Duration;

fn with_window(component: *const KivoUiComponent, body: impl FnOnce(&slint::Window) -> Outcome) -> KivoUiStatus {
    guard(|| body(ref_arg(component, "component")?.0.window()))
}

#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_window_set_maximized(component: *const KivoUiComponent, maximized: bool) -> KivoUiStatus {
    with_window(component, |w| {
        w.set_maximized(maximized);
        Ok(())
    })
}

#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_window_is_maximized(component: *const KivoUiComponent, out: *mut bool) -> KivoUiStatus {
    with_window(component, |w| {
        *out_arg(out, "out")? = w.is_maximized();
        Ok(())
    })
}

#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_window_set_fullscreen(component: *const KivoUiComponent, fullscreen: bool) -> KivoUiStatus {
    with_window(component, |w| {
        w.set_fullscreen(fullscreen);
        Ok(())
    })
}

#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_window_is_fullscreen(component: *const KivoUiComponent, out: *mut bool) -> KivoUiStatus {
    with_window(component, |w| {
        *out_arg(out, "out")? = w.is_fullscreen();
        Ok(())
    })
}

#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_window_is_minimized(component: *const KivoUiComponent, out: *mut bool) -> KivoUiStatus {
    with_window(component, |w| {
        *out_arg(out, "out")? = w.is_minimized();
        Ok(())
    })
}

/// Whether the window is the active (foreground) window, as the windowing
/// system last reported it.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_window_is_active(component: *const KivoUiComponent, out: *mut bool) -> KivoUiStatus {
    with_window(component, |w| {
        *out_arg(out, "out")? = i_slint_core::window::WindowInner::from_pub(w).active();
        Ok(())
    })
}

/// Whether a shown element of the window holds the keyboard focus. An element
/// that held it and went away (a row of a replaced model, say) or was hidden
/// leaves the window without one, and keys then reach no element at all.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_window_has_focus_item(component: *const KivoUiComponent, out: *mut bool) -> KivoUiStatus {
    with_window(component, |w| {
        let inner = i_slint_core::window::WindowInner::from_pub(w);
        *out_arg(out, "out")? = inner.focus_item.borrow().upgrade().is_some_and(|item| item.is_visible());
        Ok(())
    })
}

/// Reports to the window that it became active or inactive, as the windowing
/// system does (platforms without one, such as the offscreen platform).
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_window_set_active(component: *const KivoUiComponent, active: bool) -> KivoUiStatus {
    with_window(component, |w| {
        w.dispatch_event_with_result(WindowEvent::WindowActiveChanged(active))
            .map(|_| ())
            .map_err(|e| Failure::new(KivoUiStatus::PlatformError, format!("dispatch the activation: {e}")))
    })
}

/// Shows the window and runs the event loop until the window has drawn its
/// first frame, or until `timeout_ms` has passed: for a program that puts its
/// window up before the rest of its start-up, which then runs the event loop
/// again. A window of the offscreen platform draws nothing on its own and
/// returns once shown.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_window_show_until_drawn(component: *const KivoUiComponent, timeout_ms: u64) -> KivoUiStatus {
    with_window(component, |w| {
        w.show().map_err(|e| Failure::new(KivoUiStatus::PlatformError, format!("show the window: {e}")))?;
        if crate::offscreen::in_use() {
            return Ok(());
        }
        // One quit request only, from whichever comes first: a second one
        // would still be queued when the caller runs the loop again, and end
        // it at once.
        let drawn = Rc::new(Cell::new(false));
        let quit_asked = Rc::new(Cell::new(false));
        let end = {
            let quit_asked = quit_asked.clone();
            move || {
                if !quit_asked.replace(true) {
                    let _ = slint::quit_event_loop();
                }
            }
        };
        // The filter sees the redraw before the window handles it; the loop
        // ends after that event, so the frame is drawn and presented first.
        let (seen, end_drawn) = (drawn.clone(), end.clone());
        crate::pointer::install(
            w,
            Some(Box::new(move |event| {
                if matches!(event, winit::event::WindowEvent::RedrawRequested) {
                    seen.set(true);
                    end_drawn();
                }
            })),
        );
        let deadline = slint::Timer::default();
        deadline.start(slint::TimerMode::SingleShot, Duration::from_millis(timeout_ms), end);
        let run = slint::run_event_loop_until_quit();
        deadline.stop();
        crate::pointer::install(w, None);
        run.map_err(|e| Failure::new(KivoUiStatus::PlatformError, format!("event loop: {e}")))?;
        if drawn.get() {
            Ok(())
        } else {
            Err(Failure::new(KivoUiStatus::PlatformError, "the window drew no frame in time"))
        }
    })
}

/// Kind of a pointer event (`KivoUiPointerEvent`).
#[repr(C)]
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub enum KivoUiPointerEvent {
    Moved = 0,
    Pressed = 1,
    Released = 2,
    Exited = 3,
    Scrolled = 4,
}

/// Button of a pointer event (`KivoUiPointerButton`).
#[repr(C)]
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub enum KivoUiPointerButton {
    None = 0,
    Left = 1,
    Right = 2,
    Middle = 3,
}

/// Delivers a pointer event at a logical position of the window. `button`
/// matters for presses and releases, `delta_x` and `delta_y` (logical
/// pixels) for scrolling.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_window_dispatch_pointer(
    component: *const KivoUiComponent,
    kind: std::ffi::c_int,
    x: f32,
    y: f32,
    button: std::ffi::c_int,
    delta_x: f32,
    delta_y: f32,
) -> KivoUiStatus {
    with_window(component, |w| {
        let position = LogicalPosition::new(x, y);
        let button = match button {
            b if b == KivoUiPointerButton::None as i32 => PointerEventButton::Other,
            b if b == KivoUiPointerButton::Left as i32 => PointerEventButton::Left,
            b if b == KivoUiPointerButton::Right as i32 => PointerEventButton::Right,
            b if b == KivoUiPointerButton::Middle as i32 => PointerEventButton::Middle,
            other => return Err(Failure::new(KivoUiStatus::InvalidArgument, format!("pointer button {other}"))),
        };
        let event = match kind {
            k if k == KivoUiPointerEvent::Moved as i32 => WindowEvent::PointerMoved { position },
            k if k == KivoUiPointerEvent::Pressed as i32 => WindowEvent::PointerPressed { position, button },
            k if k == KivoUiPointerEvent::Released as i32 => WindowEvent::PointerReleased { position, button },
            k if k == KivoUiPointerEvent::Exited as i32 => WindowEvent::PointerExited,
            k if k == KivoUiPointerEvent::Scrolled as i32 => WindowEvent::PointerScrolled { position, delta_x, delta_y },
            other => return Err(Failure::new(KivoUiStatus::InvalidArgument, format!("pointer event kind {other}"))),
        };
        w.dispatch_event_with_result(event)
            .map(|_| ())
            .map_err(|e| Failure::new(KivoUiStatus::PlatformError, format!("dispatch the pointer event: {e}")))
    })
}

/// Moves the window's pointer to where the windowing system has it when the
/// window may have missed the pointer's last move (after it was mapped under
/// the pointer); nothing otherwise, and nothing off X11.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_window_sync_pointer(component: *const KivoUiComponent) -> KivoUiStatus {
    with_window(component, |w| {
        crate::pointer::sync(w);
        Ok(())
    })
}

/// Answers a close request of the window: true keeps the window shown,
/// false lets it hide. Must not unwind.
pub type KivoUiCloseFn = Option<unsafe extern "C" fn(user_data: *mut c_void) -> bool>;
pub type KivoUiCloseDropFn = Option<unsafe extern "C" fn(user_data: *mut c_void)>;

struct CloseHandler {
    call: unsafe extern "C" fn(*mut c_void) -> bool,
    user_data: *mut c_void,
    drop_fn: KivoUiCloseDropFn,
}

impl CloseHandler {
    fn ask(&self) -> bool {
        // SAFETY: the handler given by the caller with its data.
        unsafe { (self.call)(self.user_data) }
    }
}

impl Drop for CloseHandler {
    fn drop(&mut self) {
        if let Some(drop_fn) = self.drop_fn {
            // SAFETY: the caller's release function for its own data.
            unsafe { drop_fn(self.user_data) };
        }
    }
}

/// Installs the handler that answers the window's close requests (the
/// window manager's close button), replacing the previous one; a null
/// `call` restores the default (the window hides).
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_window_on_close_requested(
    component: *const KivoUiComponent,
    call: KivoUiCloseFn,
    user_data: *mut c_void,
    drop_fn: KivoUiCloseDropFn,
) -> KivoUiStatus {
    with_window(component, |w| {
        match call {
            Some(call) => {
                let handler = CloseHandler { call, user_data, drop_fn };
                // The closure owns the whole handler (a method call captures
                // it all), so its data lives as long as the window keeps it.
                w.on_close_requested(move || {
                    if handler.ask() { CloseRequestResponse::KeepWindowShown } else { CloseRequestResponse::HideWindow }
                });
            }
            None => w.on_close_requested(|| CloseRequestResponse::HideWindow),
        }
        Ok(())
    })
}
