//! Designs compiled into Rust when the library was built (see build.rs):
//! their windows are created without compiling anything at run time, and
//! reached by name through generated tables, with the same values, names and
//! failures as an interpreted design.
//!
//! Values cross as the interpreter's `Value`. A model handed to a property
//! stays the caller's: the window reads and writes its rows through a typed
//! view of it, and reading the property back gives the very same model.

use crate::component::{callback_error, get_error, invoke_error, set_error};
use crate::status::*;
use slint::{Brush, Color, Image, Model, ModelRc, ModelTracker, SharedString};
use slint_interpreter::{GetPropertyError, InvokeError, SetCallbackError, SetPropertyError, Value, ValueType};
use std::any::Any;
use std::marker::PhantomData;

/// What a callback's handler is given and gives back.
pub(crate) type HandlerFn = Box<dyn Fn(&[Value]) -> Value>;

/// A window made from a design compiled ahead.
pub(crate) trait AheadInstance {
    fn window(&self) -> &slint::Window;
    fn set_property(&self, name: &str, value: Value) -> Result<(), Failure>;
    fn get_property(&self, name: &str) -> Result<Value, Failure>;
    fn set_callback(&self, name: &str, handler: HandlerFn) -> Result<(), Failure>;
    fn invoke(&self, name: &str, args: &[Value]) -> Result<Value, Failure>;
    fn set_property_global(&self, global: &str, name: &str, value: Value) -> Result<(), Failure>;
    fn get_property_global(&self, global: &str, name: &str) -> Result<Value, Failure>;
    fn set_callback_global(&self, global: &str, name: &str, handler: HandlerFn) -> Result<(), Failure>;
    fn invoke_global(&self, global: &str, name: &str, args: &[Value]) -> Result<Value, Failure>;
}

/// An exported global of a design compiled ahead.
pub(crate) struct AheadGlobal {
    pub name: &'static str,
    pub aliases: &'static [&'static str],
    pub properties: &'static [(&'static str, ValueType)],
    pub callbacks: &'static [&'static str],
    pub functions: &'static [&'static str],
}

/// A design compiled ahead: its public interface and its constructor.
pub(crate) struct AheadDesign {
    pub path: &'static str,
    pub component: &'static str,
    pub properties: &'static [(&'static str, ValueType)],
    pub callbacks: &'static [&'static str],
    pub functions: &'static [&'static str],
    pub globals: &'static [AheadGlobal],
    pub create: fn() -> Result<Box<dyn AheadInstance>, slint::PlatformError>,
}

impl AheadDesign {
    /// The global of that name (or alias).
    pub fn global(&self, name: &str) -> Option<&'static AheadGlobal> {
        let name = dashed(name);
        self.globals.iter().find(|g| dashed(g.name) == name || g.aliases.iter().any(|a| dashed(a) == name))
    }

    /// Every name under which a global is exported.
    pub fn global_names(&self) -> impl Iterator<Item = &'static str> + '_ {
        self.globals.iter().flat_map(|g| std::iter::once(g.name).chain(g.aliases.iter().copied()))
    }
}

// Generated arms call accessors of unit type and match names that a global
// may not have.
#[allow(clippy::unit_arg, clippy::match_single_binding)]
mod generated {
    use super::*;
    include!(concat!(env!("OUT_DIR"), "/ahead.rs"));
}

/// The design at `path` when it was compiled ahead, and its component is
/// the one asked for (`component` empty: the design's only window).
pub(crate) fn find(path: &str, component: &str) -> Option<&'static AheadDesign> {
    generated::AHEAD.iter().find(|d| d.path == path && (component.is_empty() || d.component == component))
}

/// Slint's spelling of a name: '_' and '-' are the same character.
pub(crate) fn dashed(name: &str) -> String {
    name.replace('_', "-")
}

// ---- conversions --------------------------------------------------------

/// A value of a generated accessor's type made from an interpreter value.
pub(crate) trait FromValue: Sized {
    fn from_value(value: Value) -> Option<Self>;
}

/// An interpreter value made from a generated accessor's value.
pub(crate) trait ToValue {
    fn to_value(self) -> Value;
}

macro_rules! as_the_interpreter_converts {
    ($($ty:ty),*) => {$(
        impl FromValue for $ty {
            fn from_value(value: Value) -> Option<Self> {
                <$ty>::try_from(value).ok()
            }
        }
        impl ToValue for $ty {
            fn to_value(self) -> Value {
                Value::from(self)
            }
        }
    )*};
}

as_the_interpreter_converts!(SharedString, bool, i32, i64, f32, f64, Image, Brush, Color, ());

impl<T: FromValue + ToValue + Clone + Default + 'static> FromValue for ModelRc<T> {
    fn from_value(value: Value) -> Option<Self> {
        let Value::Model(rows) = value else { return None };
        // A model that came out of this window goes back as it was.
        if let Some(view) = rows.as_any().downcast_ref::<ValueRows<T>>() {
            return Some(view.rows.clone());
        }
        Some(ModelRc::new(TypedRows::<T> { rows, row: PhantomData }))
    }
}

impl<T: FromValue + ToValue + Clone + Default + 'static> ToValue for ModelRc<T> {
    fn to_value(self) -> Value {
        if let Some(view) = self.as_any().downcast_ref::<TypedRows<T>>() {
            return Value::Model(view.rows.clone());
        }
        Value::Model(ModelRc::new(ValueRows { rows: self }))
    }
}

/// The window's typed view of a caller's model. A row that does not fit
/// the row type reads as the type's default.
struct TypedRows<T> {
    rows: ModelRc<Value>,
    row: PhantomData<T>,
}

impl<T: FromValue + ToValue + Clone + Default + 'static> Model for TypedRows<T> {
    type Data = T;

    fn row_count(&self) -> usize {
        self.rows.row_count()
    }

    fn row_data(&self, row: usize) -> Option<T> {
        self.rows.row_data(row).map(|value| T::from_value(value).unwrap_or_default())
    }

    fn set_row_data(&self, row: usize, data: T) {
        self.rows.set_row_data(row, data.to_value());
    }

    fn model_tracker(&self) -> &dyn ModelTracker {
        self.rows.model_tracker()
    }

    fn as_any(&self) -> &dyn Any {
        self
    }
}

/// A caller's view of a model the window made itself.
struct ValueRows<T> {
    rows: ModelRc<T>,
}

impl<T: FromValue + ToValue + Clone + Default + 'static> Model for ValueRows<T> {
    type Data = Value;

    fn row_count(&self) -> usize {
        self.rows.row_count()
    }

    fn row_data(&self, row: usize) -> Option<Value> {
        self.rows.row_data(row).map(ToValue::to_value)
    }

    fn set_row_data(&self, row: usize, data: Value) {
        if let Some(data) = T::from_value(data) {
            self.rows.set_row_data(row, data);
        }
    }

    fn model_tracker(&self) -> &dyn ModelTracker {
        self.rows.model_tracker()
    }

    fn as_any(&self) -> &dyn Any {
        self
    }
}

// ---- helpers of the generated dispatch ----------------------------------

fn convert<T: FromValue>(value: Value, name: &str) -> Result<T, Failure> {
    T::from_value(value).ok_or_else(|| set_error(SetPropertyError::WrongType, name))
}

fn argument<T: FromValue>(value: &Value, name: &str) -> Result<T, Failure> {
    T::from_value(value.clone()).ok_or_else(|| {
        Failure::new(KivoUiStatus::WrongType, format!("\"{name}\": an argument does not fit its type"))
    })
}

fn argument_count(name: &str, expected: usize) -> Failure {
    Failure::new(KivoUiStatus::InvalidArgument, format!("\"{name}\" takes {expected} argument(s)"))
}

// What a handler returned, as the callback's type; a value that does not fit
// gives the type's default, as the interpreter does.
fn handler_result<T: FromValue + Default>(value: Value) -> T {
    T::from_value(value).unwrap_or_default()
}

fn read_only(name: &str) -> Failure {
    set_error(SetPropertyError::AccessDenied, name)
}

fn no_property(name: &str) -> Failure {
    get_error(GetPropertyError::NoSuchProperty, name)
}

fn no_callback(name: &str) -> Failure {
    callback_error(SetCallbackError::NoSuchCallback, name)
}

fn no_callable(name: &str) -> Failure {
    invoke_error(InvokeError::NoSuchCallable, name)
}

fn no_global(global: &str) -> Failure {
    Failure::new(KivoUiStatus::NoSuchName, format!("no exported global \"{global}\""))
}
