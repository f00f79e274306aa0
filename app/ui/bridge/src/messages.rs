//! The UI toolkit's own messages: what it reports about the desktop it runs
//! on (a missing desktop-settings service, for one), which it would otherwise
//! print on standard error. They go to a sink of the application, or nowhere.

use crate::status::*;
use std::ffi::{CString, c_char, c_void};

/// Receives one message as terminated UTF-8 text; must not unwind.
pub type KivoUiMessageFn = Option<unsafe extern "C" fn(text: *const c_char, user_data: *mut c_void)>;

/// Hands every later message of the toolkit on this thread to `sink` (with
/// `user_data`), or drops them when `sink` is null. Starts the windowing
/// backend when it is not running yet, so call it where a window would be
/// made next (not before choosing the offscreen platform).
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_set_toolkit_message_sink(sink: KivoUiMessageFn, user_data: *mut c_void) -> KivoUiStatus {
    guard(|| {
        let handler: i_slint_core::debug_log::LogMessageHandler = match sink {
            Some(call) => {
                // Only ever used on this thread, where the sink was given.
                let user = user_data as usize;
                Box::new(move |message: i_slint_core::debug_log::LogMessage<'_>| {
                    let text = message.message_arguments().to_string().replace('\0', " ");
                    if let Ok(text) = CString::new(text) {
                        unsafe { call(text.as_ptr(), user as *mut c_void) };
                    }
                })
            }
            None => Box::new(|_: i_slint_core::debug_log::LogMessage<'_>| {}),
        };
        i_slint_backend_selector::with_global_context(|context| {
            context.set_log_message_handler(Some(handler));
        })
        .map_err(|e| Failure::new(KivoUiStatus::PlatformError, format!("toolkit messages: {e}")))
    })
}
