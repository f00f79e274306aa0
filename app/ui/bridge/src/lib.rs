//! The C ABI between the application and Slint (declared in
//! include/kivo_ui_bridge.h). Every exported function catches panics and
//! reports failures as a status value with a message kept per thread; no
//! panic crosses the boundary. Slint's objects are single-threaded: every
//! call happens on the thread that runs the UI.

mod component;
mod designs;
mod event_loop;
mod icon;
mod offscreen;
mod post;
mod status;
mod values;
mod window;

pub use component::*;
pub use designs::*;
pub use event_loop::*;
pub use icon::*;
pub use offscreen::*;
pub use post::*;
pub use status::*;
pub use values::*;
pub use window::*;
