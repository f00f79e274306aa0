//! Test-only view of a window's element tree: every visible item with its
//! place on the window, what clips it, its accessible label and, for texts,
//! the room their content needs. Tests find controls by the labels the
//! designs carry instead of by coordinates or colours, and check that no
//! text is cut and no control lies under another element.

use crate::component::KivoUiComponent;
use crate::status::*;
use crate::values::*;
use i_slint_core::accessibility::{AccessibilityAction, AccessibleStringProperty};
use i_slint_core::item_rendering::{RenderString, RenderText};
use i_slint_core::item_tree::{ItemRc, ParentItemTraversalMode};
use i_slint_core::items::{
    BasicBorderRectangle, BorderRectangle, Clip, ComplexText, Flickable, FocusScope, ImageItem, ClippedImage,
    Opacity, Path, Rectangle, SimpleText, StyledTextItem, TextHorizontalAlignment, TextInput, TextOverflow,
    TextVerticalAlignment, TextWrap, TouchArea, WindowItem,
};
use i_slint_core::lengths::LogicalLength;
use i_slint_core::window::{PopupWindowLocation, WindowInner};
use slint::Brush;
use slint_interpreter::Value;
use std::fmt::Write as _;
use std::ops::ControlFlow;
use std::pin::Pin;

#[derive(Clone, Copy)]
struct Area {
    x: f32,
    y: f32,
    w: f32,
    h: f32,
}

impl Area {
    fn intersect(self, other: Area) -> Area {
        let x = self.x.max(other.x);
        let y = self.y.max(other.y);
        let right = (self.x + self.w).min(other.x + other.w);
        let bottom = (self.y + self.h).min(other.y + other.h);
        Area { x, y, w: (right - x).max(0.0), h: (bottom - y).max(0.0) }
    }
}

fn absolute_area(item: &ItemRc) -> Area {
    let geometry = item.geometry();
    let origin = item.map_to_window(geometry.origin);
    Area { x: origin.x, y: origin.y, w: geometry.size.width, h: geometry.size.height }
}

// The opacity the item is drawn with: its own and its ancestors' together.
fn drawn_opacity(item: &ItemRc) -> f32 {
    let mut opacity = 1.0;
    let mut current = Some(item.clone());
    while let Some(candidate) = current {
        if let Some(layer) = candidate.downcast::<Opacity>() {
            opacity *= layer.as_pin_ref().opacity();
        }
        current = candidate.parent_item(ParentItemTraversalMode::StopAtPopups);
    }
    opacity
}

// Hidden by a `visible: false` of its own or of an ancestor (clipped
// away by a container does not count: a test must see what is cut).
pub(crate) fn hidden(item: &ItemRc) -> bool {
    let mut current = Some(item.clone());
    while let Some(candidate) = current {
        if let Some(clip) = candidate.downcast::<Clip>() {
            let clip = clip.as_pin_ref();
            if clip.is_visibility_clip() && clip.clip() {
                return true;
            }
        }
        current = candidate.parent_item(ParentItemTraversalMode::StopAtPopups);
    }
    false
}

fn clips_children(item: &ItemRc) -> bool {
    item.borrow().as_ref().clips_children()
}

// The part of the window in which `item` can show, and whether a list that
// scrolls takes part in that (then cut elements may only be scrolled away).
fn visible_area(item: &ItemRc, window: Area) -> (Area, bool) {
    let mut area = window;
    let mut scrolled = false;
    let mut current = item.parent_item(ParentItemTraversalMode::StopAtPopups);
    while let Some(parent) = current {
        if clips_children(&parent) {
            let parent_area = absolute_area(&parent);
            area = area.intersect(parent_area);
            if let Some(flickable) = parent.downcast::<Flickable>() {
                let flickable = flickable.as_pin_ref();
                if flickable.content_height().get() > parent_area.h + 0.5
                    || flickable.content_width().get() > parent_area.w + 0.5
                {
                    scrolled = true;
                }
            }
        }
        current = parent.parent_item(ParentItemTraversalMode::StopAtPopups);
    }
    (area, scrolled)
}

fn brush_shows(brush: &Brush) -> bool {
    match brush {
        Brush::SolidColor(color) => color.alpha() > 0,
        _ => true,
    }
}

// The alpha of a rectangle's background, 0 to 1 (gradients count as 1).
fn background_alpha(item: &ItemRc) -> Option<f32> {
    let brush = if let Some(rectangle) = item.downcast::<Rectangle>() {
        rectangle.as_pin_ref().background()
    } else if let Some(rectangle) = item.downcast::<BorderRectangle>() {
        rectangle.as_pin_ref().background()
    } else if let Some(rectangle) = item.downcast::<BasicBorderRectangle>() {
        rectangle.as_pin_ref().background()
    } else {
        return None;
    };
    Some(match brush {
        Brush::SolidColor(color) => color.alpha() as f32 / 255.0,
        _ => 1.0,
    })
}

fn escape(text: &str, out: &mut String) {
    out.push('"');
    for c in text.chars() {
        match c {
            '"' => out.push_str("\\\""),
            '\\' => out.push_str("\\\\"),
            '\n' => out.push_str("\\n"),
            c if (c as u32) < 0x20 => {
                let _ = write!(out, "\\u{:04x}", c as u32);
            }
            c => out.push(c),
        }
    }
    out.push('"');
}

fn number(value: f32) -> String {
    if value.is_finite() { format!("{value:.2}") } else { "0".into() }
}

struct TextFacts {
    text: String,
    halign: &'static str,
    valign: &'static str,
    wrap: &'static str,
    elide: bool,
    natural_width: f32,
    longest_word: f32,
    needed_height: f32,
}

fn measure(
    renderer: &dyn i_slint_core::renderer::Renderer,
    item: &ItemRc,
    string: Pin<&dyn RenderString>,
    text: String,
    (halign, valign): (TextHorizontalAlignment, TextVerticalAlignment),
    wrap: TextWrap,
    overflow: TextOverflow,
    width: f32,
) -> TextFacts {
    let unwrapped = renderer.text_size(string, item, None, TextWrap::NoWrap);
    let needed_height = match wrap {
        TextWrap::NoWrap => unwrapped.height,
        other => renderer.text_size(string, item, Some(LogicalLength::new(width)), other).height,
    };
    let longest_word = renderer.text_content_widths(string, item).map(|w| w.min.get()).unwrap_or(unwrapped.width);
    TextFacts {
        text,
        halign: match halign {
            TextHorizontalAlignment::Center => "center",
            TextHorizontalAlignment::Right | TextHorizontalAlignment::End => "right",
            _ => "left",
        },
        valign: match valign {
            TextVerticalAlignment::Center => "center",
            TextVerticalAlignment::Bottom => "bottom",
            _ => "top",
        },
        wrap: match wrap {
            TextWrap::NoWrap => "none",
            TextWrap::WordWrap => "word",
            _ => "char",
        },
        elide: matches!(overflow, TextOverflow::Elide),
        natural_width: unwrapped.width,
        longest_word,
        needed_height,
    }
}

fn text_facts(renderer: &dyn i_slint_core::renderer::Renderer, item: &ItemRc, width: f32) -> Option<TextFacts> {
    if let Some(text) = item.downcast::<ComplexText>() {
        let text = text.as_pin_ref();
        return Some(measure(
            renderer,
            item,
            text,
            text.text().to_string(),
            RenderText::alignment(text),
            text.wrap(),
            text.overflow(),
            width,
        ));
    }
    if let Some(text) = item.downcast::<SimpleText>() {
        let text = text.as_pin_ref();
        let alignment = (text.horizontal_alignment(), text.vertical_alignment());
        return Some(measure(renderer, item, text, text.text().to_string(), alignment, TextWrap::NoWrap, TextOverflow::Clip, width));
    }
    None
}

fn kind_of(item: &ItemRc) -> (&'static str, bool) {
    if item.downcast::<ComplexText>().is_some() || item.downcast::<SimpleText>().is_some() {
        return ("text", false);
    }
    if item.downcast::<StyledTextItem>().is_some() {
        return ("styled-text", false);
    }
    if let Some(input) = item.downcast::<TextInput>() {
        let _ = input;
        return ("text-input", false);
    }
    if let Some(touch) = item.downcast::<TouchArea>() {
        return ("touch", touch.as_pin_ref().enabled());
    }
    if item.downcast::<FocusScope>().is_some() {
        return ("focus", false);
    }
    if item.downcast::<Flickable>().is_some() {
        return ("flickable", false);
    }
    if let Some(rectangle) = item.downcast::<Rectangle>() {
        return ("rectangle", brush_shows(&rectangle.as_pin_ref().background()));
    }
    if let Some(rectangle) = item.downcast::<BorderRectangle>() {
        let rectangle = rectangle.as_pin_ref();
        return ("rectangle", brush_shows(&rectangle.background()));
    }
    if let Some(rectangle) = item.downcast::<BasicBorderRectangle>() {
        return ("rectangle", brush_shows(&rectangle.as_pin_ref().background()));
    }
    if item.downcast::<ImageItem>().is_some() || item.downcast::<ClippedImage>().is_some() {
        return ("image", true);
    }
    if item.downcast::<Clip>().is_some() {
        return ("clip", false);
    }
    if item.downcast::<Path>().is_some() {
        return ("path", true);
    }
    if item.downcast::<WindowItem>().is_some() {
        return ("window", true);
    }
    ("other", false)
}

// One JSON array with an object per visible item, in drawing order (parents
// before children, earlier siblings first): the window's own items, or
// those of the open popups that the window draws itself (a drop-down's
// list, say), each one's after the last one's, placed on the window.
fn describe(component: &KivoUiComponent, popups: bool) -> String {
    let window = component.0.window();
    let inner = WindowInner::from_pub(window);
    let adapter = inner.window_adapter();
    let renderer = adapter.renderer();
    let size = window.size().to_logical(window.scale_factor());
    let focused = inner.focus_item.borrow().upgrade();
    let mut items: Vec<ItemRc> = Vec::new();
    let mut out = String::from("[");
    if !popups {
        let window_area = Area { x: 0.0, y: 0.0, w: size.width, h: size.height };
        let root = ItemRc::new_root(inner.component());
        describe_tree(&root, renderer, window_area, (0.0, 0.0), &focused, &mut items, &mut out);
    }
    for popup in inner.active_popups().iter().filter(|_| popups) {
        if let PopupWindowLocation::ChildWindow(at) = &popup.location {
            // The popup's items lie in its own coordinates: the window's
            // area in those, and the popup's place added back on output.
            let window_area = Area { x: -at.x, y: -at.y, w: size.width, h: size.height };
            let root = ItemRc::new_root(popup.component.clone());
            describe_tree(&root, renderer, window_area, (at.x, at.y), &focused, &mut items, &mut out);
        }
    }
    out.push(']');
    out
}

// The list as a string value for the caller.
fn list_into(component: *const KivoUiComponent, out: *mut *mut KivoUiValue, popups: bool) -> KivoUiStatus {
    guard(|| {
        let component = ref_arg(component, "component")?;
        let out = out_arg(out, "out")?;
        let json = describe(component, popups);
        *out = Box::into_raw(Box::new(KivoUiValue(Value::String(json.into()))));
        Ok(())
    })
}

// Appends the visible items under `root` to `out` (continuing `items`' indices);
// `offset` moves them from the tree's coordinates to the window's.
fn describe_tree(
    root: &ItemRc,
    renderer: &dyn i_slint_core::renderer::Renderer,
    window_area: Area,
    offset: (f32, f32),
    focused: &Option<ItemRc>,
    items: &mut Vec<ItemRc>,
    out: &mut String,
) {
    let first = items.len();
    let mut visit = |item: &ItemRc| {
        if hidden(item) {
            return;
        }
        let parent = {
            let mut current = item.parent_item(ParentItemTraversalMode::StopAtPopups);
            let mut found = -1i64;
            while let Some(candidate) = current {
                if let Some(index) = items[first..].iter().rposition(|known| *known == candidate) {
                    found = (first + index) as i64;
                    break;
                }
                current = candidate.parent_item(ParentItemTraversalMode::StopAtPopups);
            }
            found
        };
        let index = items.len();
        items.push(item.clone());
        let area = absolute_area(item);
        let (clip, scrolled) = visible_area(item, window_area);
        let (dx, dy) = offset;
        let placed = Area { x: area.x + dx, y: area.y + dy, ..area };
        let clip = Area { x: clip.x + dx, y: clip.y + dy, ..clip };
        let (kind, flag) = kind_of(item);
        if index > 0 {
            out.push(',');
        }
        let _ = write!(
            out,
            "{{\"index\":{index},\"parent\":{parent},\"kind\":\"{kind}\",\"x\":{},\"y\":{},\"width\":{},\"height\":{},\
             \"clipX\":{},\"clipY\":{},\"clipWidth\":{},\"clipHeight\":{},\"scrolled\":{scrolled},\"clips\":{},\"opacity\":{}",
            number(placed.x),
            number(placed.y),
            number(placed.w),
            number(placed.h),
            number(clip.x),
            number(clip.y),
            number(clip.w),
            number(clip.h),
            clips_children(item),
            number(drawn_opacity(item))
        );
        // Rectangles and pictures: whether they paint; touch areas: whether
        // they take clicks.
        let _ = write!(out, ",\"{}\":{flag}", if kind == "touch" { "enabled" } else { "paints" });
        if let Some(alpha) = background_alpha(item) {
            let _ = write!(out, ",\"alpha\":{}", number(alpha));
        }
        if item.is_accessible()
            && let Some(label) = item.accessible_string_property(AccessibleStringProperty::Label)
        {
            out.push_str(",\"label\":");
            escape(&label, out);
        }
        if item.is_accessible()
            && let Some(placeholder) = item.accessible_string_property(AccessibleStringProperty::PlaceholderText)
            && !placeholder.is_empty()
        {
            out.push_str(",\"placeholder\":");
            escape(&placeholder, out);
        }
        if focused.as_ref() == Some(item) {
            out.push_str(",\"focused\":true");
        }
        if let Some(facts) = text_facts(renderer, item, area.w) {
            out.push_str(",\"text\":");
            escape(&facts.text, out);
            let _ = write!(
                out,
                ",\"halign\":\"{}\",\"valign\":\"{}\",\"wrap\":\"{}\",\"elide\":{},\"naturalWidth\":{},\"longestWord\":{},\"neededHeight\":{}",
                facts.halign,
                facts.valign,
                facts.wrap,
                facts.elide,
                number(facts.natural_width),
                number(facts.longest_word),
                number(facts.needed_height)
            );
        }
        out.push('}');
    };
    visit(root);
    root.visit_descendants(|item| {
        visit(item);
        ControlFlow::<()>::Continue(())
    });
}

// The `index`-th visible item (drawing order) of the window.
fn item_at(component: &KivoUiComponent, wanted: usize) -> Option<ItemRc> {
    let inner = WindowInner::from_pub(component.0.window());
    let root = ItemRc::new_root(inner.component());
    if wanted == 0 {
        return (!hidden(&root)).then_some(root);
    }
    let mut index = 0usize;
    root.visit_descendants(|item| {
        if hidden(item) {
            return ControlFlow::Continue(());
        }
        index += 1;
        if index == wanted { ControlFlow::Break(item.clone()) } else { ControlFlow::Continue(()) }
    })
}

/// Test-only: the window's items as a JSON array, in drawing order, but for
/// those that `visible: false` hides (items that a container clips away are
/// listed, with an empty visible part).
/// Each object holds "index", "parent" (the index of the nearest listed
/// ancestor, -1 for the root), "kind" ("text", "touch", "rectangle",
/// "image", "focus", "flickable", "clip", "path", "text-input", "window", "other"),
/// the item's place on the window ("x", "y", "width", "height"), the part
/// of the window its clipping ancestors leave it ("clipX", "clipY",
/// "clipWidth", "clipHeight"), "scrolled" (a scrolling list clips it),
/// "clips" (it clips its children), "opacity" (as drawn), "paints" or, for a touch area,
/// "enabled", for rectangles the "alpha" of their background (0 to 1), the
/// accessible "label" and "placeholder" when it has them, "focused" (true)
/// on the item that holds the keyboard focus and, for texts, "text",
/// "halign" ("left", "center", "right"), "valign" ("top", "center",
/// "bottom"), "wrap" ("none", "word", "char"), "elide", "naturalWidth" (one line),
/// "longestWord" and "neededHeight" (wrapped at its width). Lengths are
/// logical pixels. The result is a string value owned by the caller.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_window_elements(component: *const KivoUiComponent, out: *mut *mut KivoUiValue) -> KivoUiStatus {
    list_into(component, out, false)
}

/// Test-only: the items of the window's open popups that it draws itself
/// (a drop-down's list, say) in the form of `kivo_ui_window_elements`, each
/// popup's after the last one's, with their places on the window; an empty
/// array when none is open. The result is a string value owned by the
/// caller.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_window_popup_elements(
    component: *const KivoUiComponent,
    out: *mut *mut KivoUiValue,
) -> KivoUiStatus {
    list_into(component, out, true)
}

/// Test-only: runs the default accessible action (a button's click) of the
/// `index`-th item of `kivo_ui_window_elements`.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_window_element_activate(component: *const KivoUiComponent, index: usize) -> KivoUiStatus {
    guard(|| {
        let component = ref_arg(component, "component")?;
        let item = item_at(component, index)
            .ok_or_else(|| Failure::new(KivoUiStatus::InvalidArgument, format!("no visible item {index}")))?;
        item.accessible_action(&AccessibilityAction::Default);
        Ok(())
    })
}
