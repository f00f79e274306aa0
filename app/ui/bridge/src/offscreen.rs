//! A platform whose windows have no native window: they render with the
//! software renderer on demand (snapshots), one logical pixel per physical
//! pixel. It has no event loop, no timers and no clipboard.

use crate::status::*;
use slint::platform::software_renderer::{RepaintBufferType, SoftwareRenderer};
use slint::platform::{Platform, Renderer, WindowAdapter, WindowEvent};
use slint::{LogicalSize, PhysicalSize, PlatformError, Window, WindowSize};
use std::cell::Cell;
use std::rc::Rc;

struct OffscreenPlatform;

impl Platform for OffscreenPlatform {
    fn create_window_adapter(&self) -> Result<Rc<dyn WindowAdapter>, PlatformError> {
        Ok(OffscreenWindowAdapter::new())
    }
}

struct OffscreenWindowAdapter {
    window: Window,
    renderer: SoftwareRenderer,
    size: Cell<PhysicalSize>,
}

impl OffscreenWindowAdapter {
    fn new() -> Rc<Self> {
        Rc::new_cyclic(|adapter: &std::rc::Weak<Self>| Self {
            window: Window::new(adapter.clone()),
            // Every snapshot repaints the whole window.
            renderer: SoftwareRenderer::new_with_repaint_buffer_type(RepaintBufferType::NewBuffer),
            size: Cell::new(PhysicalSize::new(0, 0)),
        })
    }
}

impl WindowAdapter for OffscreenWindowAdapter {
    fn window(&self) -> &Window {
        &self.window
    }

    fn size(&self) -> PhysicalSize {
        self.size.get()
    }

    fn set_size(&self, size: WindowSize) {
        // The scale factor stays 1: logical and physical pixels coincide.
        let physical = size.to_physical(1.0);
        self.size.set(physical);
        self.window.dispatch_event(WindowEvent::Resized {
            size: LogicalSize::new(physical.width as f32, physical.height as f32),
        });
    }

    fn renderer(&self) -> &dyn Renderer {
        &self.renderer
    }
}

/// Makes the offscreen platform the platform of this process. Must come
/// before any window exists; a platform cannot be replaced once chosen.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_use_offscreen_platform() -> KivoUiStatus {
    guard(|| {
        slint::platform::set_platform(Box::new(OffscreenPlatform))
            .map_err(|e| Failure::new(KivoUiStatus::PlatformError, format!("choose the offscreen platform: {e}")))
    })
}
