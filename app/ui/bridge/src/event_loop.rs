//! The event loop of the windowing backend and timers that run in it.

use crate::status::*;
use std::ffi::c_void;
use std::time::Duration;

/// When the event loop ends by itself.
#[repr(C)]
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub enum KivoUiLoopMode {
    /// Only `kivo_ui_quit_event_loop` ends it.
    UntilQuit = 0,
    /// It also ends when the last visible window was closed or hidden.
    UntilLastWindowClosed = 1,
}

/// Runs the event loop on this thread until it ends.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_run_event_loop(mode: std::ffi::c_int) -> KivoUiStatus {
    guard(|| {
        let result = match mode {
            m if m == KivoUiLoopMode::UntilQuit as i32 => slint::run_event_loop_until_quit(),
            m if m == KivoUiLoopMode::UntilLastWindowClosed as i32 => slint::run_event_loop(),
            other => return Err(Failure::new(KivoUiStatus::InvalidArgument, format!("event loop mode {other}"))),
        };
        result.map_err(|e| Failure::new(KivoUiStatus::PlatformError, format!("event loop: {e}")))
    })
}

/// Asks the running event loop to end once the current event is handled.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_quit_event_loop() -> KivoUiStatus {
    guard(|| slint::quit_event_loop().map_err(|e| Failure::new(KivoUiStatus::PlatformError, format!("quit: {e}"))))
}

/// A timer of the event loop (`KivoUiTimer`).
pub struct KivoUiTimer(slint::Timer);

/// Called when a timer fires; must not unwind.
pub type KivoUiTimerFn = Option<unsafe extern "C" fn(user_data: *mut c_void)>;
pub type KivoUiTimerDropFn = Option<unsafe extern "C" fn(user_data: *mut c_void)>;

struct TimerHandler {
    call: unsafe extern "C" fn(*mut c_void),
    user_data: *mut c_void,
    drop_fn: KivoUiTimerDropFn,
}

impl TimerHandler {
    fn fire(&self) {
        // SAFETY: the handler given by the caller with its data.
        unsafe { (self.call)(self.user_data) }
    }
}

impl Drop for TimerHandler {
    fn drop(&mut self) {
        if let Some(drop_fn) = self.drop_fn {
            // SAFETY: the caller's release function for its own data.
            unsafe { drop_fn(self.user_data) };
        }
    }
}

/// A stopped timer.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_timer_new() -> *mut KivoUiTimer {
    guard_value(std::ptr::null_mut(), || Box::into_raw(Box::new(KivoUiTimer(slint::Timer::default()))))
}

/// Stops the timer and releases it with its handler's data.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_timer_free(timer: *mut KivoUiTimer) {
    guard_value((), || {
        if !timer.is_null() {
            // SAFETY: created by this library and released once.
            drop(unsafe { Box::from_raw(timer) });
        }
    })
}

/// (Re)starts the timer: `call` runs every `interval_ms` milliseconds while
/// the event loop runs (`repeated`), or once. The previous handler is
/// released.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_timer_start(
    timer: *const KivoUiTimer,
    repeated: bool,
    interval_ms: u64,
    call: KivoUiTimerFn,
    user_data: *mut c_void,
    drop_fn: KivoUiTimerDropFn,
) -> KivoUiStatus {
    guard(|| {
        let timer = ref_arg(timer, "timer")?;
        let call = call.ok_or_else(|| Failure::new(KivoUiStatus::InvalidArgument, "timer handler: null"))?;
        let handler = TimerHandler { call, user_data, drop_fn };
        let mode = if repeated { slint::TimerMode::Repeated } else { slint::TimerMode::SingleShot };
        // The closure owns the whole handler (a method call captures it all),
        // so its data lives as long as the timer keeps the closure.
        timer.0.start(mode, Duration::from_millis(interval_ms), move || handler.fire());
        Ok(())
    })
}

#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_timer_stop(timer: *const KivoUiTimer) {
    guard_value((), || {
        if let Some(timer) = unsafe { timer.as_ref() } {
            timer.0.stop();
        }
    })
}

#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_timer_running(timer: *const KivoUiTimer) -> bool {
    guard_value(false, || unsafe { timer.as_ref() }.is_some_and(|t| t.0.running()))
}
