//! Status codes, the per-thread error message and the panic guard that wraps
//! every exported function.

use std::cell::RefCell;
use std::ffi::{CString, c_char};
use std::panic::{AssertUnwindSafe, catch_unwind};

/// Result of a bridge call (`KivoUiStatus` in the header).
#[repr(C)]
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub enum KivoUiStatus {
    Ok = 0,
    /// No design, component, property, callback, global or field of that name.
    NoSuchName = 1,
    /// The value does not have the type that the target expects.
    WrongType = 2,
    /// The property cannot be written from outside (an output property).
    AccessDenied = 3,
    /// A null pointer, a name that is not UTF-8, an index out of range.
    InvalidArgument = 4,
    /// A design did not compile; the message holds the diagnostics.
    CompileError = 5,
    /// The windowing backend, the renderer or the event loop failed.
    PlatformError = 6,
    /// A panic was caught at the boundary.
    Panic = 7,
}

pub(crate) struct Failure {
    pub status: KivoUiStatus,
    pub message: String,
}

impl Failure {
    pub fn new(status: KivoUiStatus, message: impl Into<String>) -> Self {
        Self { status, message: message.into() }
    }
}

pub(crate) type Outcome = Result<(), Failure>;

thread_local! {
    static LAST_ERROR: RefCell<CString> = RefCell::new(CString::default());
}

fn set_last_error(message: &str) {
    // Interior NULs cannot travel in a C string; they never occur in our own
    // messages, but a design path or a panic payload might carry one.
    let text = CString::new(message.replace('\0', "\u{FFFD}")).unwrap_or_default();
    LAST_ERROR.with(|slot| *slot.borrow_mut() = text);
}

/// Runs `body`, turning its failure or a panic into a status and the
/// thread's error message.
pub(crate) fn guard(body: impl FnOnce() -> Outcome) -> KivoUiStatus {
    match catch_unwind(AssertUnwindSafe(body)) {
        Ok(Ok(())) => KivoUiStatus::Ok,
        Ok(Err(failure)) => {
            set_last_error(&failure.message);
            failure.status
        }
        Err(payload) => {
            let message = payload
                .downcast_ref::<&str>()
                .map(|s| (*s).to_owned())
                .or_else(|| payload.downcast_ref::<String>().cloned())
                .unwrap_or_else(|| "unknown panic".to_owned());
            set_last_error(&format!("panic in the UI bridge: {message}"));
            KivoUiStatus::Panic
        }
    }
}

/// Like `guard` for functions without a status result: a panic yields
/// `fallback`.
pub(crate) fn guard_value<T>(fallback: T, body: impl FnOnce() -> T) -> T {
    match catch_unwind(AssertUnwindSafe(body)) {
        Ok(value) => value,
        Err(_) => {
            set_last_error("panic in the UI bridge");
            fallback
        }
    }
}

/// Reads a UTF-8 argument given as pointer and byte length. A null pointer
/// stands for the empty text only together with a zero length.
pub(crate) fn text_arg<'a>(ptr: *const c_char, len: usize, what: &str) -> Result<&'a str, Failure> {
    if ptr.is_null() {
        if len == 0 {
            return Ok("");
        }
        return Err(Failure::new(KivoUiStatus::InvalidArgument, format!("{what}: null text")));
    }
    // SAFETY: the caller passes `len` readable bytes at `ptr` for the call.
    let bytes = unsafe { std::slice::from_raw_parts(ptr.cast::<u8>(), len) };
    std::str::from_utf8(bytes)
        .map_err(|_| Failure::new(KivoUiStatus::InvalidArgument, format!("{what}: not UTF-8")))
}

/// Checks a pointer argument and turns it into a reference.
pub(crate) fn ref_arg<'a, T>(ptr: *const T, what: &str) -> Result<&'a T, Failure> {
    // SAFETY: a non-null pointer comes from this library and is alive.
    unsafe { ptr.as_ref() }.ok_or_else(|| Failure::new(KivoUiStatus::InvalidArgument, format!("{what}: null")))
}

/// Checks an output pointer.
pub(crate) fn out_arg<'a, T>(ptr: *mut T, what: &str) -> Result<&'a mut T, Failure> {
    // SAFETY: a non-null output pointer points to writable storage.
    unsafe { ptr.as_mut() }.ok_or_else(|| Failure::new(KivoUiStatus::InvalidArgument, format!("{what}: null")))
}

/// Message of the last failing call on this thread, as NUL-terminated UTF-8.
/// The text stays valid until the next failing call on the same thread.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_last_error() -> *const c_char {
    guard_value(std::ptr::null(), || LAST_ERROR.with(|slot| slot.borrow().as_ptr()))
}
