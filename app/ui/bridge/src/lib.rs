//! The C ABI between the application and Slint (declared in
//! include/kivo_ui_bridge.h). Every exported function catches panics and
//! reports failures as a status value with a message kept per thread; no
//! panic crosses the boundary. Slint's objects are single-threaded: every
//! call happens on the thread that runs the UI, but for a design's compile
//! ahead of its load (`kivo_ui_design_prepare`) and posting to the UI thread.

mod ahead;
mod blockon;
mod component;
mod designs;
mod event_loop;
mod focusplace;
mod icon;
mod inspect;
mod keepall;
mod messages;
mod offscreen;
mod pointer;
mod post;
mod status;
mod values;
mod window;

pub use component::*;
pub use designs::*;
pub use event_loop::*;
pub use icon::*;
pub use inspect::*;
pub use keepall::*;
pub use messages::*;
pub use offscreen::*;
pub use post::*;
pub use status::*;
pub use values::*;
pub use window::*;
