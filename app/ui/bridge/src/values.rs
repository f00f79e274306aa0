//! Values (numbers, texts, booleans, structs, models) and shared vector
//! models of values.

use crate::status::*;
use slint::{Model, ModelRc, SharedString, VecModel};
use slint_interpreter::{Struct, Value, ValueType};
use std::ffi::c_char;
use std::rc::Rc;

/// An owned value (`KivoUiValue` in the header).
#[repr(transparent)]
pub struct KivoUiValue(pub(crate) Value);

/// A reference to a shared model of values (`KivoUiModel`).
pub struct KivoUiModel(pub(crate) ModelRc<Value>);

/// Kind of a value (`KivoUiValueType`).
#[repr(C)]
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub enum KivoUiValueType {
    Void = 0,
    /// int, float, length, duration and the other numeric types.
    Number = 1,
    String = 2,
    Bool = 3,
    Model = 4,
    Struct = 5,
    Brush = 6,
    Image = 7,
    Other = 8,
}

impl From<ValueType> for KivoUiValueType {
    fn from(ty: ValueType) -> Self {
        match ty {
            ValueType::Void => Self::Void,
            ValueType::Number => Self::Number,
            ValueType::String => Self::String,
            ValueType::Bool => Self::Bool,
            ValueType::Model => Self::Model,
            ValueType::Struct => Self::Struct,
            ValueType::Brush => Self::Brush,
            ValueType::Image => Self::Image,
            _ => Self::Other,
        }
    }
}

pub(crate) fn boxed(value: Value) -> *mut KivoUiValue {
    Box::into_raw(Box::new(KivoUiValue(value)))
}

fn type_error(expected: &str, value: &Value) -> Failure {
    Failure::new(KivoUiStatus::WrongType, format!("expected a {expected}, the value is {:?}", value.value_type()))
}

#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_value_new_void() -> *mut KivoUiValue {
    guard_value(std::ptr::null_mut(), || boxed(Value::Void))
}

#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_value_new_number(number: f64) -> *mut KivoUiValue {
    guard_value(std::ptr::null_mut(), || boxed(Value::Number(number)))
}

#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_value_new_bool(value: bool) -> *mut KivoUiValue {
    guard_value(std::ptr::null_mut(), || boxed(Value::Bool(value)))
}

/// A text value from `len` bytes of UTF-8; invalid sequences become U+FFFD.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_value_new_string(utf8: *const c_char, len: usize) -> *mut KivoUiValue {
    guard_value(std::ptr::null_mut(), || {
        let bytes: &[u8] = if utf8.is_null() || len == 0 {
            &[]
        } else {
            // SAFETY: the caller passes `len` readable bytes.
            unsafe { std::slice::from_raw_parts(utf8.cast::<u8>(), len) }
        };
        boxed(Value::String(SharedString::from(String::from_utf8_lossy(bytes).as_ref())))
    })
}

/// An empty struct value; fields are added with `kivo_ui_value_struct_set_field`.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_value_new_struct() -> *mut KivoUiValue {
    guard_value(std::ptr::null_mut(), || boxed(Value::Struct(Struct::default())))
}

/// A value that refers to `model` (shared, not copied).
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_value_new_model(model: *const KivoUiModel) -> *mut KivoUiValue {
    guard_value(std::ptr::null_mut(), || match unsafe { model.as_ref() } {
        Some(model) => boxed(Value::Model(model.0.clone())),
        None => std::ptr::null_mut(),
    })
}

#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_value_clone(value: *const KivoUiValue) -> *mut KivoUiValue {
    guard_value(std::ptr::null_mut(), || match unsafe { value.as_ref() } {
        Some(value) => boxed(value.0.clone()),
        None => std::ptr::null_mut(),
    })
}

#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_value_free(value: *mut KivoUiValue) {
    guard_value((), || {
        if !value.is_null() {
            // SAFETY: the value was created by this library and is released once.
            drop(unsafe { Box::from_raw(value) });
        }
    })
}

#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_value_type(value: *const KivoUiValue) -> KivoUiValueType {
    guard_value(KivoUiValueType::Other, || match unsafe { value.as_ref() } {
        Some(value) => value.0.value_type().into(),
        None => KivoUiValueType::Other,
    })
}

/// True when both values are equal (structs field by field, texts by content,
/// models by identity).
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_value_equals(a: *const KivoUiValue, b: *const KivoUiValue) -> bool {
    guard_value(false, || match (unsafe { a.as_ref() }, unsafe { b.as_ref() }) {
        (Some(a), Some(b)) => a.0 == b.0,
        _ => false,
    })
}

#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_value_to_number(value: *const KivoUiValue, out: *mut f64) -> KivoUiStatus {
    guard(|| {
        let value = ref_arg(value, "value")?;
        let out = out_arg(out, "out")?;
        match value.0 {
            Value::Number(n) => {
                *out = n;
                Ok(())
            }
            ref other => Err(type_error("number", other)),
        }
    })
}

#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_value_to_bool(value: *const KivoUiValue, out: *mut bool) -> KivoUiStatus {
    guard(|| {
        let value = ref_arg(value, "value")?;
        let out = out_arg(out, "out")?;
        match value.0 {
            Value::Bool(b) => {
                *out = b;
                Ok(())
            }
            ref other => Err(type_error("bool", other)),
        }
    })
}

/// The UTF-8 bytes of a text value (not NUL-terminated), valid as long as
/// the value lives unchanged.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_value_to_string(
    value: *const KivoUiValue,
    utf8: *mut *const c_char,
    len: *mut usize,
) -> KivoUiStatus {
    guard(|| {
        let value = ref_arg(value, "value")?;
        let utf8 = out_arg(utf8, "utf8")?;
        let len = out_arg(len, "len")?;
        match &value.0 {
            Value::String(s) => {
                *utf8 = s.as_str().as_ptr().cast();
                *len = s.len();
                Ok(())
            }
            other => Err(type_error("string", other)),
        }
    })
}

/// A new reference to the model that a model value refers to.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_value_to_model(value: *const KivoUiValue, out: *mut *mut KivoUiModel) -> KivoUiStatus {
    guard(|| {
        let value = ref_arg(value, "value")?;
        let out = out_arg(out, "out")?;
        match &value.0 {
            Value::Model(model) => {
                *out = Box::into_raw(Box::new(KivoUiModel(model.clone())));
                Ok(())
            }
            other => Err(type_error("model", other)),
        }
    })
}

/// Sets (or adds) a field of a struct value to a copy of `field`. Field names
/// treat '-' and '_' alike.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_value_struct_set_field(
    value: *mut KivoUiValue,
    name: *const c_char,
    name_len: usize,
    field: *const KivoUiValue,
) -> KivoUiStatus {
    guard(|| {
        let value = out_arg(value, "value")?;
        let name = text_arg(name, name_len, "field name")?;
        let field = ref_arg(field, "field")?;
        match &mut value.0 {
            Value::Struct(s) => {
                s.set_field(name.to_owned(), field.0.clone());
                Ok(())
            }
            other => Err(type_error("struct", other)),
        }
    })
}

/// A copy of a field of a struct value.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_value_struct_get_field(
    value: *const KivoUiValue,
    name: *const c_char,
    name_len: usize,
    out: *mut *mut KivoUiValue,
) -> KivoUiStatus {
    guard(|| {
        let value = ref_arg(value, "value")?;
        let name = text_arg(name, name_len, "field name")?;
        let out = out_arg(out, "out")?;
        match &value.0 {
            Value::Struct(s) => match s.get_field(name) {
                Some(field) => {
                    *out = boxed(field.clone());
                    Ok(())
                }
                None => Err(Failure::new(KivoUiStatus::NoSuchName, format!("no struct field \"{name}\""))),
            },
            other => Err(type_error("struct", other)),
        }
    })
}

// ---- models -------------------------------------------------------------

fn vec_model(model: &KivoUiModel) -> Result<&VecModel<Value>, Failure> {
    model
        .0
        .as_any()
        .downcast_ref::<VecModel<Value>>()
        .ok_or_else(|| Failure::new(KivoUiStatus::WrongType, "the model is not a vector model of this bridge"))
}

fn row_index(model: &KivoUiModel, row: usize) -> Result<usize, Failure> {
    if row < model.0.row_count() {
        Ok(row)
    } else {
        Err(Failure::new(
            KivoUiStatus::InvalidArgument,
            format!("row {row} is outside the model's {} rows", model.0.row_count()),
        ))
    }
}

/// A new, empty vector model (first reference).
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_model_new() -> *mut KivoUiModel {
    guard_value(std::ptr::null_mut(), || {
        let model: Rc<VecModel<Value>> = Rc::new(VecModel::default());
        Box::into_raw(Box::new(KivoUiModel(ModelRc::from(model))))
    })
}

/// A further reference to the same model.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_model_clone(model: *const KivoUiModel) -> *mut KivoUiModel {
    guard_value(std::ptr::null_mut(), || match unsafe { model.as_ref() } {
        Some(model) => Box::into_raw(Box::new(KivoUiModel(model.0.clone()))),
        None => std::ptr::null_mut(),
    })
}

/// Releases this reference; the model lives on while others hold it.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_model_free(model: *mut KivoUiModel) {
    guard_value((), || {
        if !model.is_null() {
            // SAFETY: created by this library and released once.
            drop(unsafe { Box::from_raw(model) });
        }
    })
}

/// True when both references designate the same model.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_model_same(a: *const KivoUiModel, b: *const KivoUiModel) -> bool {
    guard_value(false, || match (unsafe { a.as_ref() }, unsafe { b.as_ref() }) {
        (Some(a), Some(b)) => a.0 == b.0,
        _ => false,
    })
}

#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_model_row_count(model: *const KivoUiModel) -> usize {
    guard_value(0, || unsafe { model.as_ref() }.map_or(0, |m| m.0.row_count()))
}

/// A copy of one row.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_model_row(model: *const KivoUiModel, row: usize, out: *mut *mut KivoUiValue) -> KivoUiStatus {
    guard(|| {
        let model = ref_arg(model, "model")?;
        let out = out_arg(out, "out")?;
        let row = row_index(model, row)?;
        *out = boxed(model.0.row_data(row).unwrap_or_default());
        Ok(())
    })
}

/// Replaces one row (a row change notification).
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_model_set_row(model: *const KivoUiModel, row: usize, value: *const KivoUiValue) -> KivoUiStatus {
    guard(|| {
        let model = ref_arg(model, "model")?;
        let value = ref_arg(value, "value")?;
        let row = row_index(model, row)?;
        vec_model(model)?.set_row_data(row, value.0.clone());
        Ok(())
    })
}

/// Appends a row.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_model_push(model: *const KivoUiModel, value: *const KivoUiValue) -> KivoUiStatus {
    guard(|| {
        let model = ref_arg(model, "model")?;
        let value = ref_arg(value, "value")?;
        vec_model(model)?.push(value.0.clone());
        Ok(())
    })
}

/// Removes one row.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_model_remove(model: *const KivoUiModel, row: usize) -> KivoUiStatus {
    guard(|| {
        let model = ref_arg(model, "model")?;
        let row = row_index(model, row)?;
        vec_model(model)?.remove(row);
        Ok(())
    })
}

/// Replaces every row at once (a reset notification).
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_model_set_rows(
    model: *const KivoUiModel,
    rows: *const *const KivoUiValue,
    count: usize,
) -> KivoUiStatus {
    guard(|| {
        let model = ref_arg(model, "model")?;
        let rows: &[*const KivoUiValue] = if count == 0 {
            &[]
        } else {
            // SAFETY: the caller passes `count` row pointers.
            unsafe { std::slice::from_raw_parts(ref_arg(rows, "rows")?, count) }
        };
        let values = rows
            .iter()
            .map(|&row| ref_arg(row, "row").map(|v| v.0.clone()))
            .collect::<Result<Vec<_>, _>>()?;
        vec_model(model)?.set_vec(values);
        Ok(())
    })
}

/// An image value from `width` x `height` RGBA pixels (8 bits per channel,
/// not premultiplied, `width` * 4 bytes per row), copied.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_value_new_image_rgba(
    width: u32,
    height: u32,
    rgba: *const u8,
    len: usize,
    out: *mut *mut KivoUiValue,
) -> KivoUiStatus {
    guard(|| {
        let out = out_arg(out, "out")?;
        let needed = (width as usize).checked_mul(height as usize).and_then(|n| n.checked_mul(4));
        if rgba.is_null() || needed != Some(len) || len == 0 {
            return Err(Failure::new(KivoUiStatus::InvalidArgument, "image: the pixel bytes do not match the size"));
        }
        // SAFETY: the caller passes `len` readable bytes.
        let bytes = unsafe { std::slice::from_raw_parts(rgba, len) };
        let buffer = slint::SharedPixelBuffer::<slint::Rgba8Pixel>::clone_from_slice(bytes, width, height);
        *out = boxed(Value::Image(slint::Image::from_rgba8(buffer)));
        Ok(())
    })
}

/// An image value without pixels (the default of an image field).
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_value_new_empty_image() -> *mut KivoUiValue {
    guard_value(std::ptr::null_mut(), || boxed(Value::Image(slint::Image::default())))
}

/// A brush value of one colour (8 bits per channel, alpha 255 is opaque).
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_value_new_color(red: u8, green: u8, blue: u8, alpha: u8) -> *mut KivoUiValue {
    guard_value(std::ptr::null_mut(), || {
        boxed(Value::Brush(slint::Brush::SolidColor(slint::Color::from_argb_u8(alpha, red, green, blue))))
    })
}

/// The colour of a one-colour brush value.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_value_to_color(
    value: *const KivoUiValue,
    red: *mut u8,
    green: *mut u8,
    blue: *mut u8,
    alpha: *mut u8,
) -> KivoUiStatus {
    guard(|| {
        let value = &ref_arg(value, "value")?.0;
        let color = match value {
            Value::Brush(slint::Brush::SolidColor(c)) => *c,
            other => return Err(type_error("one-colour brush", other)),
        };
        *out_arg(red, "red")? = color.red();
        *out_arg(green, "green")? = color.green();
        *out_arg(blue, "blue")? = color.blue();
        *out_arg(alpha, "alpha")? = color.alpha();
        Ok(())
    })
}

/// The size in pixels of an image value.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_value_image_size(value: *const KivoUiValue, width: *mut u32, height: *mut u32) -> KivoUiStatus {
    guard(|| {
        let value = &ref_arg(value, "value")?.0;
        let size = match value {
            Value::Image(image) => image.size(),
            other => return Err(type_error("image", other)),
        };
        *out_arg(width, "width")? = size.width;
        *out_arg(height, "height")? = size.height;
        Ok(())
    })
}
