//! Native window icons. Slint's windowing backend leaves out icons whose
//! picture is embedded in a design (it only applies pictures loaded from
//! files), so the bridge sets them on the native window itself.

use crate::component::KivoUiComponent;
use crate::status::*;
use i_slint_backend_winit::{WinitWindowAccessor, winit};
use std::ffi::c_char;

include!(concat!(env!("OUT_DIR"), "/pictures.rs"));

const ICON_SIZE: u32 = 64;

// Straight RGBA pixels of an SVG picture drawn into a square.
fn rasterize_svg(svg: &[u8], size: u32) -> Result<Vec<u8>, Failure> {
    use resvg::{tiny_skia, usvg};
    let invalid = |what: &str| Failure::new(KivoUiStatus::InvalidArgument, format!("window icon: {what}"));
    let tree = usvg::Tree::from_data(svg, &usvg::Options::default()).map_err(|e| invalid(&e.to_string()))?;
    let mut pixmap = tiny_skia::Pixmap::new(size, size).ok_or_else(|| invalid("no pixels"))?;
    let picture = tree.size();
    let scale = (size as f32 / picture.width()).min(size as f32 / picture.height());
    resvg::render(&tree, tiny_skia::Transform::from_scale(scale, scale), &mut pixmap.as_mut());
    Ok(pixmap.pixels().iter().flat_map(|p| {
        let c = p.demultiply();
        [c.red(), c.green(), c.blue(), c.alpha()]
    }).collect())
}

/// Gives a shown window's native window the named picture of app/ui/assets
/// (its file name without extension, an SVG) as its icon. The native window
/// comes into being when the event loop runs; until then the icon waits in
/// the event loop.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_window_apply_icon(
    component: *const KivoUiComponent,
    picture: *const c_char,
    picture_len: usize,
) -> KivoUiStatus {
    guard(|| {
        let component = ref_arg(component, "component")?;
        let name = text_arg(picture, picture_len, "picture")?;
        let (_, svg) = PICTURES
            .iter()
            .find(|(n, _)| *n == name)
            .ok_or_else(|| Failure::new(KivoUiStatus::NoSuchName, format!("no picture \"{name}\"")))?;
        let rgba = rasterize_svg(svg, ICON_SIZE)?;
        let icon = winit::window::Icon::from_rgba(rgba, ICON_SIZE, ICON_SIZE)
            .map_err(|e| Failure::new(KivoUiStatus::PlatformError, format!("window icon: {e}")))?;
        let window = component.0.window();
        if !window.is_visible() {
            return Err(Failure::new(KivoUiStatus::PlatformError, "window icon: the window is not shown"));
        }
        let mut icon = Some(icon);
        window.with_winit_window(|native| native.set_window_icon(icon.take()));
        let Some(icon) = icon else {
            return Ok(());
        };
        let weak = component.0.as_weak();
        slint::spawn_local(async move {
            if let Some(instance) = weak.upgrade()
                && let Ok(native) = instance.window().winit_window().await
            {
                native.set_window_icon(Some(icon));
            }
        })
        .map(|_| ())
        .map_err(|e| Failure::new(KivoUiStatus::PlatformError, format!("window icon: {e}")))
    })
}
