//! Where a window's keys are, as a place in its element tree that outlives
//! the elements themselves: the caller notes it before something covers the
//! elements or builds them again (a dialog, an overlay, a list whose model
//! was replaced), and gives the keys back to the element at that place
//! afterwards. A place is the element's index inside its component and the
//! component's row in the repeater that made it, for each component from the
//! element up to the window, so the same row of a rebuilt list, or the same
//! control of a page made again, is found at the same place.

use crate::component::KivoUiComponent;
use crate::inspect::hidden;
use crate::status::*;
use crate::values::*;
use i_slint_core::input::FocusReason;
use i_slint_core::item_tree::{ItemRc, ItemTreeRc, ItemWeak};
use i_slint_core::window::WindowInner;
use slint_interpreter::Value;
use std::fmt::Write as _;
use std::ops::ControlFlow;

fn place_of(item: &ItemRc) -> String {
    let mut place = String::new();
    let mut current = item.clone();
    loop {
        let tree = ItemTreeRc::borrow_pin(current.item_tree());
        if !place.is_empty() {
            place.push('/');
        }
        let _ = write!(place, "{}.{}", current.index(), tree.as_ref().subtree_index());
        let mut parent = ItemWeak::default();
        tree.as_ref().parent_node(&mut parent);
        match parent.upgrade() {
            Some(node) => current = node,
            None => break,
        }
    }
    place
}

// Neither hidden by `visible: false` on itself or an ancestor nor laid
// outside the window's view.
fn shown(item: &ItemRc) -> bool {
    !hidden(item) && item.is_visible()
}

/// The place of the shown element that holds the window's keys, as a string
/// value owned by the caller; empty when none holds them.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_window_focus_place(component: *const KivoUiComponent, out: *mut *mut KivoUiValue) -> KivoUiStatus {
    guard(|| {
        let component = ref_arg(component, "component")?;
        let out = out_arg(out, "out")?;
        let inner = WindowInner::from_pub(component.0.window());
        let focused = inner.focus_item.borrow().upgrade();
        let place = focused.filter(shown).map(|item| place_of(&item)).unwrap_or_default();
        *out = boxed(Value::String(place.into()));
        Ok(())
    })
}

/// Gives the keys to the shown element at `place` (from
/// `kivo_ui_window_focus_place`); `out` tells whether that element holds
/// them afterwards. The walk over the tree first brings every
/// list up to its model, so an element of a replaced row is found in its
/// new row.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_window_focus_place_restore(
    component: *const KivoUiComponent,
    place: *const std::ffi::c_char,
    place_len: usize,
    out: *mut bool,
) -> KivoUiStatus {
    guard(|| {
        let component = ref_arg(component, "component")?;
        let wanted = text_arg(place, place_len, "place")?;
        let out = out_arg(out, "out")?;
        let inner = WindowInner::from_pub(component.0.window());
        let root = ItemRc::new_root(inner.component());
        let found = if wanted.is_empty() {
            None
        } else {
            root.visit_descendants(|item| {
                if place_of(item) == wanted { ControlFlow::Break(item.clone()) } else { ControlFlow::Continue(()) }
            })
        };
        let mut holds = false;
        if let Some(item) = found.filter(shown) {
            if inner.focus_item.borrow().upgrade().as_ref() != Some(&item) {
                inner.set_focus_item(&item, true, FocusReason::Programmatic);
            }
            holds = inner.focus_item.borrow().upgrade().as_ref() == Some(&item);
        }
        *out = holds;
        Ok(())
    })
}
