//! A platform whose windows have no native window: they render with the
//! software renderer on demand (snapshots), one logical pixel per physical
//! pixel. It has no clipboard. Its clock stands still unless the
//! application advances it, which also runs the timers and animations that
//! came due and the work posted to the UI thread; tests drive
//! time-dependent designs through it. Its event loop, when run, lets the
//! clock follow real time until the loop is asked to quit.

use crate::status::*;
use slint::platform::software_renderer::{RepaintBufferType, SoftwareRenderer};
use slint::platform::{Platform, Renderer, WindowAdapter, WindowEvent};
use slint::{LogicalSize, PhysicalSize, PlatformError, Window, WindowSize};
use std::cell::Cell;
use std::collections::VecDeque;
use std::rc::Rc;
use std::sync::atomic::{AtomicBool, AtomicU64, Ordering};
use std::sync::{Arc, Mutex};
use std::time::{Duration, Instant};

type PostedWork = Box<dyn FnOnce() + Send>;

// The offscreen clock in milliseconds, and the work posted to the UI
// thread, shared by the platform and its event-loop proxies.
static CLOCK_MS: AtomicU64 = AtomicU64::new(0);
// Set by a quit request; the running event loop ends when it sees it.
static QUIT_REQUESTED: AtomicBool = AtomicBool::new(false);
// Set once this process chose the offscreen platform.
static IN_USE: AtomicBool = AtomicBool::new(false);

/// Whether this process chose the offscreen platform.
pub(crate) fn in_use() -> bool {
    IN_USE.load(Ordering::Relaxed)
}

// Longest sleep of the event loop between two looks at its timers and posted
// work.
const LOOP_SLICE: Duration = Duration::from_millis(2);

struct PostQueue(Mutex<VecDeque<PostedWork>>);

fn post_queue() -> &'static Arc<PostQueue> {
    static QUEUE: std::sync::OnceLock<Arc<PostQueue>> = std::sync::OnceLock::new();
    QUEUE.get_or_init(|| Arc::new(PostQueue(Mutex::new(VecDeque::new()))))
}

struct OffscreenProxy(Arc<PostQueue>);

impl slint::platform::EventLoopProxy for OffscreenProxy {
    fn quit_event_loop(&self) -> Result<(), slint::EventLoopError> {
        QUIT_REQUESTED.store(true, Ordering::SeqCst);
        Ok(())
    }

    fn invoke_from_event_loop(&self, event: Box<dyn FnOnce() + Send>) -> Result<(), slint::EventLoopError> {
        self.0.0.lock().unwrap_or_else(|e| e.into_inner()).push_back(event);
        Ok(())
    }
}

struct OffscreenPlatform;

impl Platform for OffscreenPlatform {
    fn create_window_adapter(&self) -> Result<Rc<dyn WindowAdapter>, PlatformError> {
        Ok(OffscreenWindowAdapter::new())
    }

    fn duration_since_start(&self) -> Duration {
        Duration::from_millis(CLOCK_MS.load(Ordering::Relaxed))
    }

    fn new_event_loop_proxy(&self) -> Option<Box<dyn slint::platform::EventLoopProxy>> {
        Some(Box::new(OffscreenProxy(post_queue().clone())))
    }

    // Runs timers and posted work with the clock following real time from
    // where it stands, until a quit request.
    fn run_event_loop(&self) -> Result<(), PlatformError> {
        QUIT_REQUESTED.store(false, Ordering::SeqCst);
        let started = Instant::now();
        let base = CLOCK_MS.load(Ordering::Relaxed);
        loop {
            run_posted_work();
            let now = base.saturating_add(started.elapsed().as_millis() as u64);
            if now > CLOCK_MS.load(Ordering::Relaxed) {
                CLOCK_MS.store(now, Ordering::Relaxed);
            }
            slint::platform::update_timers_and_animations();
            run_posted_work();
            if QUIT_REQUESTED.swap(false, Ordering::SeqCst) {
                return Ok(());
            }
            let wait = slint::platform::duration_until_next_timer_update().unwrap_or(LOOP_SLICE).min(LOOP_SLICE);
            std::thread::sleep(wait);
        }
    }
}

// Runs the posted work in the order it came, including work that it posts.
fn run_posted_work() {
    loop {
        let next = post_queue().0.lock().unwrap_or_else(|e| e.into_inner()).pop_front();
        match next {
            Some(work) => work(),
            None => break,
        }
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
            .map_err(|e| Failure::new(KivoUiStatus::PlatformError, format!("choose the offscreen platform: {e}")))?;
        IN_USE.store(true, Ordering::Relaxed);
        Ok(())
    })
}

/// Advances the offscreen platform's clock by `ms` milliseconds, in steps no
/// longer than the timers that come due, then runs the work posted to the
/// UI thread. With `ms` 0 it only runs timers due now and the posted work.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_offscreen_advance_time(ms: u64) -> KivoUiStatus {
    guard(|| {
        run_posted_work();
        let end = CLOCK_MS.load(Ordering::Relaxed).saturating_add(ms);
        loop {
            slint::platform::update_timers_and_animations();
            run_posted_work();
            let now = CLOCK_MS.load(Ordering::Relaxed);
            if now >= end {
                break;
            }
            // Step to the next timer (at most to the end), so a timer that a
            // handler starts sees the time pass from its own start.
            let step = slint::platform::duration_until_next_timer_update()
                .map(|d| (d.as_millis() as u64).max(1))
                .unwrap_or(end - now)
                .min(end - now)
                .min(16);
            CLOCK_MS.store(now + step, Ordering::Relaxed);
        }
        Ok(())
    })
}

/// The offscreen platform's clock in milliseconds.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_offscreen_time() -> u64 {
    CLOCK_MS.load(Ordering::Relaxed)
}
