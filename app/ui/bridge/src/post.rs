//! Work handed to the UI thread from any thread.

use crate::status::*;
use std::ffi::c_void;

pub type KivoUiPostFn = Option<unsafe extern "C" fn(user_data: *mut c_void)>;

struct Posted {
    call: unsafe extern "C" fn(*mut c_void),
    user_data: *mut c_void,
    drop_fn: KivoUiPostFn,
}

// SAFETY: the caller promises that its data may travel to the UI thread
// (the contract of kivo_ui_post).
unsafe impl Send for Posted {}

impl Drop for Posted {
    fn drop(&mut self) {
        if let Some(drop_fn) = self.drop_fn {
            // SAFETY: the caller's release function for its own data.
            unsafe { drop_fn(self.user_data) };
        }
    }
}

/// Runs `call(user_data)` on the UI thread, in its event loop, soon. Callable
/// from any thread. `drop_fn` (may be null) releases the data afterwards, or
/// at once when the work cannot be queued (no event loop).
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_post(call: KivoUiPostFn, user_data: *mut c_void, drop_fn: KivoUiPostFn) -> KivoUiStatus {
    guard(|| {
        let call = call.ok_or_else(|| Failure::new(KivoUiStatus::InvalidArgument, "posted function: null"))?;
        let posted = Posted { call, user_data, drop_fn };
        slint::invoke_from_event_loop(move || {
            let posted = posted;
            let call = posted.call;
            let data = posted.user_data;
            // SAFETY: the function and data given by the caller.
            unsafe { call(data) };
            drop(posted);
        })
        .map_err(|e| Failure::new(KivoUiStatus::PlatformError, format!("post to the UI thread: {e}")))
    })
}

// A future that is pending once, and wakes itself.
struct YieldOnce(bool);

impl std::future::Future for YieldOnce {
    type Output = ();
    fn poll(mut self: std::pin::Pin<&mut Self>, context: &mut std::task::Context<'_>) -> std::task::Poll<()> {
        if self.0 {
            return std::task::Poll::Ready(());
        }
        self.0 = true;
        context.waker().wake_by_ref();
        std::task::Poll::Pending
    }
}

/// Runs `call(user_data)` on the UI thread inside a future of the toolkit's
/// executor, as the bridge runs its own asynchronous work (icon.rs), once the
/// event loop next runs. Called on the UI thread. `drop_fn` (may be null)
/// releases the data afterwards, or at once when nothing can be spawned. For
/// the thread checker's canary: code run there must stay in its view.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_spawn_local(call: KivoUiPostFn, user_data: *mut c_void, drop_fn: KivoUiPostFn) -> KivoUiStatus {
    guard(|| {
        let call = call.ok_or_else(|| Failure::new(KivoUiStatus::InvalidArgument, "spawned function: null"))?;
        let posted = Posted { call, user_data, drop_fn };
        slint::spawn_local(async move {
            let posted = posted;
            // Run by the executor's wake-up, not by the spawning call.
            YieldOnce(false).await;
            let call = posted.call;
            let data = posted.user_data;
            // SAFETY: the function and data given by the caller.
            unsafe { call(data) };
            drop(posted);
        })
        .map(|_| ())
        .map_err(|e| Failure::new(KivoUiStatus::PlatformError, format!("spawn on the UI thread: {e}")))
    })
}
