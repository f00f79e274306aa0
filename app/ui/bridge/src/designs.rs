//! The designs compiled into the library, their compilation with the
//! interpreter, and the definitions (compiled components) made from them.
//!
//! Designs refer to each other as "@kivo/<folder>/<file>.slint"; every
//! import is answered from the embedded table (or from Slint's built-in
//! widget library), never from the file system.

use crate::ahead::{self, AheadDesign};
use crate::blockon::block_on;
use crate::status::*;
use crate::values::*;
use slint_interpreter::{Compiler, ComponentDefinition, DiagnosticLevel, Value, ValueType};
use std::cell::RefCell;
use std::collections::HashMap;
use std::ffi::c_char;
use std::path::{Path, PathBuf};
use std::rc::Rc;
use std::sync::Mutex;
use std::sync::mpsc::{SyncSender, sync_channel};
use std::thread::JoinHandle;

include!(concat!(env!("OUT_DIR"), "/designs.rs"));

/// The folder under which the embedded designs appear to the compiler.
const VIRTUAL_ROOT: &str = "/kivo-ui";
const LIBRARY: &str = "kivo";
const STYLE: &str = "fluent";

/// A compiled component (`KivoUiDefinition`).
pub struct KivoUiDefinition(pub(crate) Definition);

/// A component compiled by the interpreter, or one compiled ahead.
pub(crate) enum Definition {
    Interpreted(ComponentDefinition),
    Ahead(&'static AheadDesign),
}

type Names = Vec<String>;
type TypedNames = Vec<(String, ValueType)>;

fn owned(names: &[&str]) -> Names {
    names.iter().map(|n| (*n).to_owned()).collect()
}

fn owned_typed(names: &[(&str, ValueType)]) -> TypedNames {
    names.iter().map(|(n, t)| ((*n).to_owned(), *t)).collect()
}

impl Definition {
    fn properties(&self) -> TypedNames {
        match self {
            Self::Interpreted(d) => d.properties().collect(),
            Self::Ahead(d) => owned_typed(d.properties),
        }
    }

    fn callbacks(&self) -> Names {
        match self {
            Self::Interpreted(d) => d.callbacks().collect(),
            Self::Ahead(d) => owned(d.callbacks),
        }
    }

    fn functions(&self) -> Names {
        match self {
            Self::Interpreted(d) => d.functions().collect(),
            Self::Ahead(d) => owned(d.functions),
        }
    }

    fn globals(&self) -> Names {
        match self {
            Self::Interpreted(d) => d.globals().collect(),
            Self::Ahead(d) => d.global_names().map(str::to_owned).collect(),
        }
    }

    fn global_properties(&self, global: &str) -> Option<TypedNames> {
        match self {
            Self::Interpreted(d) => d.global_properties(global).map(Iterator::collect),
            Self::Ahead(d) => d.global(global).map(|g| owned_typed(g.properties)),
        }
    }

    fn global_callbacks(&self, global: &str) -> Option<Names> {
        match self {
            Self::Interpreted(d) => d.global_callbacks(global).map(Iterator::collect),
            Self::Ahead(d) => d.global(global).map(|g| owned(g.callbacks)),
        }
    }

    fn global_functions(&self, global: &str) -> Option<Names> {
        match self {
            Self::Interpreted(d) => d.global_functions(global).map(Iterator::collect),
            Self::Ahead(d) => d.global(global).map(|g| owned(g.functions)),
        }
    }
}

/// Set (to anything) to build every window from its design at run time,
/// also those compiled with the library (a comparison for checks and
/// benchmarks).
const INTERPRET_ALL: &str = "KIVO_UI_INTERPRET_DESIGNS";

// The design compiled ahead for this load, unless interpreting is asked for.
fn ahead_design(path: &str, component: &str) -> Option<&'static AheadDesign> {
    ahead::find(path, component).filter(|_| std::env::var_os(INTERPRET_ALL).is_none())
}

fn embedded_source(design: &str) -> Option<&'static str> {
    DESIGNS.iter().find(|(path, _)| *path == design).map(|(_, source)| *source)
}

fn virtual_path(design: &str) -> PathBuf {
    PathBuf::from(format!("{VIRTUAL_ROOT}/{design}"))
}

/// Maps a path the compiler asks for back to an embedded design.
fn design_for_path(path: &Path) -> Option<&'static str> {
    let text = path.to_str()?.replace('\\', "/");
    let relative = text.strip_prefix(VIRTUAL_ROOT)?.strip_prefix('/')?;
    embedded_source(relative)
}

// Picture references other than data URIs would be loaded from the file
// system when the window is built; the designs must not contain any.
fn check_image_references(source: &str) -> Result<(), String> {
    for (offset, _) in source.match_indices("@image-url(") {
        let rest = source[offset + "@image-url(".len()..].trim_start();
        if !rest.starts_with("\"data:") {
            let line = source[..offset].matches('\n').count() + 1;
            return Err(format!("line {line}: @image-url must use a data URI; put pictures in app/ui/assets"));
        }
    }
    Ok(())
}

// `first_import` hears of the compiler's first request for a design file.
fn compiler(first_import: Option<SyncSender<()>>) -> Compiler {
    let mut compiler = Compiler::default();
    compiler.set_style(STYLE.into());
    compiler.set_library_paths(HashMap::from([(LIBRARY.to_owned(), PathBuf::from(VIRTUAL_ROOT))]));
    compiler.set_file_loader(move |path: &Path| {
        if let Some(signal) = &first_import {
            let _ = signal.try_send(());
        }
        let answer = match design_for_path(path) {
            Some(source) => match check_image_references(source) {
                Ok(()) => Ok(source.to_owned()),
                Err(e) => Err(std::io::Error::new(std::io::ErrorKind::InvalidData, e)),
            },
            None => Err(std::io::Error::new(
                std::io::ErrorKind::NotFound,
                format!("{} is not an embedded design (import designs as \"@kivo/<folder>/<file>.slint\")", path.display()),
            )),
        };
        Box::pin(std::future::ready(Some(answer)))
    });
    compiler
}

struct Compiled {
    components: HashMap<String, ComponentDefinition>,
    diagnostics: Vec<String>,
    has_errors: bool,
}

fn compile(source: &str, path: PathBuf) -> Compiled {
    compile_with(source, path, None)
}

fn compile_with(source: &str, path: PathBuf, first_import: Option<SyncSender<()>>) -> Compiled {
    let mut diagnostics = Vec::new();
    if let Err(e) = check_image_references(source) {
        return Compiled {
            components: HashMap::new(),
            diagnostics: vec![format!("{}: error: {e}", path.display())],
            has_errors: true,
        };
    }
    let result = block_on(compiler(first_import).build_from_source(source.to_owned(), path));
    let mut has_errors = false;
    for d in result.diagnostics() {
        // A module that exports no component (a library of globals, structs
        // or sub-components) is complete; loading a component from it fails
        // on its own.
        if d.message() == "No component found" && d.source_file().is_none() {
            continue;
        }
        // A library module exports the sub-components that windows import;
        // compiled on its own, each of them is reported as a window that
        // inherits no Window. That is what a library is, not a fault.
        if d.level() == DiagnosticLevel::Warning && d.message().contains("doesn't inherit Window") {
            continue;
        }
        let level = match d.level() {
            DiagnosticLevel::Error => {
                has_errors = true;
                "error"
            }
            DiagnosticLevel::Warning => "warning",
            _ => "note",
        };
        let (line, column) = d.line_column();
        let file = d.source_file().map(|p| p.display().to_string()).unwrap_or_default();
        diagnostics.push(format!("{file}:{line}:{column}: {level}: {}", d.message()));
    }
    let components: HashMap<String, ComponentDefinition> =
        result.components().map(|c| (c.name().to_owned(), c)).collect();
    Compiled { components, diagnostics, has_errors }
}

fn pick(compiled: &Compiled, component: &str, origin: &str) -> Result<ComponentDefinition, Failure> {
    if compiled.has_errors {
        return Err(Failure::new(KivoUiStatus::CompileError, compiled.diagnostics.join("\n")));
    }
    if component.is_empty() {
        // Without a name, the design must export exactly one window.
        let mut all = compiled.components.values();
        return match (all.next(), all.next()) {
            (Some(only), None) => Ok(only.clone()),
            _ => Err(Failure::new(
                KivoUiStatus::NoSuchName,
                format!("{origin} exports {} components; name the one to load", compiled.components.len()),
            )),
        };
    }
    compiled.components.get(component).cloned().ok_or_else(|| {
        Failure::new(KivoUiStatus::NoSuchName, format!("{origin} exports no component \"{component}\""))
    })
}

thread_local! {
    // Each embedded design is compiled once per thread.
    static CACHE: RefCell<HashMap<&'static str, Rc<Compiled>>> = RefCell::new(HashMap::new());
}

/// A design compiled on a worker thread, handed whole to the thread that
/// loads it.
struct Handover(Compiled);

// SAFETY: a `Compiled` is an `Rc` graph of compiler data only (the compiler
// keeps no thread-local state and its shared statics hold `Arc`s). The
// worker builds the graph, drops everything else it made (the compilation
// result, the compiler) before it returns, and keeps no reference into it;
// the graph then belongs to one thread at a time, the join being the
// hand-over point.
unsafe impl Send for Handover {}

/// Stack of the compiling worker: the compiler recurses over the element
/// tree, as deeply as on the UI thread's stack.
const WORKER_STACK: usize = 8 << 20;

// Designs being compiled on a worker, by path; the first thread to load one
// takes the result.
static PREPARING: Mutex<Vec<(&'static str, JoinHandle<Handover>)>> = Mutex::new(Vec::new());

fn embedded(design: &str) -> Result<(&'static str, &'static str), Failure> {
    DESIGNS
        .iter()
        .find(|(path, _)| *path == design)
        .copied()
        .ok_or_else(|| Failure::new(KivoUiStatus::NoSuchName, format!("no embedded design \"{design}\"")))
}

fn take_prepared(path: &str) -> Option<Compiled> {
    let worker = {
        let mut preparing = PREPARING.lock().unwrap_or_else(|poisoned| poisoned.into_inner());
        let index = preparing.iter().position(|(p, _)| *p == path)?;
        preparing.swap_remove(index).1
    };
    // A worker that panicked leaves the design to be compiled here, where
    // the failure is reported to the caller.
    worker.join().ok().map(|handover| handover.0)
}

fn compiled_design(design: &str) -> Result<Rc<Compiled>, Failure> {
    let (path, source) = embedded(design)?;
    if let Some(found) = CACHE.with(|cache| cache.borrow().get(path).cloned()) {
        return Ok(found);
    }
    let compiled = Rc::new(take_prepared(path).unwrap_or_else(|| compile(source, virtual_path(path))));
    CACHE.with(|cache| cache.borrow_mut().insert(path, compiled.clone()));
    Ok(compiled)
}

/// Starts compiling an embedded design on a worker thread, so that the
/// compilation runs beside the rest of the program's start-up; the first
/// load of the design (on any thread) waits for it and takes the result.
/// Nothing happens when the design is already being compiled this way or
/// was loaded on the calling thread. Any thread may call this.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_design_prepare(design: *const c_char, design_len: usize) -> KivoUiStatus {
    guard(|| {
        let design = text_arg(design, design_len, "design")?;
        let (path, source) = embedded(design)?;
        if ahead_design(path, "").is_some() || CACHE.with(|cache| cache.borrow().contains_key(path)) {
            return Ok(());
        }
        let mut preparing = PREPARING.lock().unwrap_or_else(|poisoned| poisoned.into_inner());
        if preparing.iter().any(|(p, _)| *p == path) {
            return Ok(());
        }
        // The compiler reads its settings from the environment when it
        // starts, and the C library's environment is unsafe to read while
        // another thread changes it (as the program does during its start-up).
        // So the caller waits until the worker is past that: at the first
        // import of a design file, or at the end of a compile without one.
        // (The compiled design keeps the loader, and with it `started`.)
        let (started, past_settings) = sync_channel(1);
        let finished = started.clone();
        // Without a worker, the design is compiled when it is loaded.
        if let Ok(worker) = std::thread::Builder::new()
            .name("kivo-ui-compile".into())
            .stack_size(WORKER_STACK)
            .spawn(move || {
                let compiled = compile_with(source, virtual_path(path), Some(started));
                let _ = finished.try_send(());
                Handover(compiled)
            })
        {
            let _ = past_settings.recv();
            preparing.push((path, worker));
        }
        Ok(())
    })
}

fn boxed_definition(definition: ComponentDefinition) -> *mut KivoUiDefinition {
    Box::into_raw(Box::new(KivoUiDefinition(Definition::Interpreted(definition))))
}

/// Number of embedded designs.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_design_count() -> usize {
    DESIGNS.len()
}

/// Path of embedded design `index` ("recovery/streamrecoverywindow.slint"):
/// static UTF-8 bytes, not NUL-terminated.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_design_path(index: usize, utf8: *mut *const c_char, len: *mut usize) -> KivoUiStatus {
    guard(|| {
        let utf8 = out_arg(utf8, "utf8")?;
        let len = out_arg(len, "len")?;
        let (path, _) = DESIGNS.get(index).ok_or_else(|| {
            Failure::new(KivoUiStatus::InvalidArgument, format!("design {index} of {}", DESIGNS.len()))
        })?;
        *utf8 = path.as_ptr().cast();
        *len = path.len();
        Ok(())
    })
}

/// Compiles an embedded design and hands back every diagnostic, errors and
/// warnings, one per line ("file:line:column: level: message"), as a text
/// value; the text is empty for a clean design.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_design_diagnostics(
    design: *const c_char,
    design_len: usize,
    out: *mut *mut KivoUiValue,
) -> KivoUiStatus {
    guard(|| {
        let design = text_arg(design, design_len, "design")?;
        let out = out_arg(out, "out")?;
        let compiled = compiled_design(design)?;
        *out = boxed(Value::String(compiled.diagnostics.join("\n").into()));
        Ok(())
    })
}

/// Loads component `component` (empty: the design's only exported one) of an
/// embedded design. Fails with `CompileError` when the design has errors.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_definition_load(
    design: *const c_char,
    design_len: usize,
    component: *const c_char,
    component_len: usize,
    out: *mut *mut KivoUiDefinition,
) -> KivoUiStatus {
    guard(|| {
        let design = text_arg(design, design_len, "design")?;
        let component = text_arg(component, component_len, "component")?;
        let out = out_arg(out, "out")?;
        if let Some(ahead) = ahead_design(design, component) {
            *out = Box::into_raw(Box::new(KivoUiDefinition(Definition::Ahead(ahead))));
            return Ok(());
        }
        let compiled = compiled_design(design)?;
        *out = boxed_definition(pick(&compiled, component, design)?);
        Ok(())
    })
}

/// Compiles design source text given by the caller (checks and tests), with
/// the same settings and the same access to the embedded designs. `path`
/// names the source in diagnostics.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_definition_compile(
    source: *const c_char,
    source_len: usize,
    path: *const c_char,
    path_len: usize,
    component: *const c_char,
    component_len: usize,
    out: *mut *mut KivoUiDefinition,
) -> KivoUiStatus {
    guard(|| {
        let source = text_arg(source, source_len, "source")?;
        let path = text_arg(path, path_len, "path")?;
        let component = text_arg(component, component_len, "component")?;
        let out = out_arg(out, "out")?;
        let compiled = compile(source, virtual_path(path));
        *out = boxed_definition(pick(&compiled, component, path)?);
        Ok(())
    })
}

#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_definition_free(definition: *mut KivoUiDefinition) {
    guard_value((), || {
        if !definition.is_null() {
            // SAFETY: created by this library and released once.
            drop(unsafe { Box::from_raw(definition) });
        }
    })
}

fn same_name(a: &str, b: &str) -> bool {
    a.len() == b.len() && a.bytes().zip(b.bytes()).all(|(x, y)| x == y || (x == b'-' && y == b'_') || (x == b'_' && y == b'-'))
}

fn no_such(kind: &str, name: &str) -> Failure {
    Failure::new(KivoUiStatus::NoSuchName, format!("no {kind} \"{name}\""))
}

/// Looks up a public property of the component: `Ok` with its type, or
/// `NoSuchName`.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_definition_property_type(
    definition: *const KivoUiDefinition,
    name: *const c_char,
    name_len: usize,
    out: *mut KivoUiValueType,
) -> KivoUiStatus {
    guard(|| {
        let definition = ref_arg(definition, "definition")?;
        let name = text_arg(name, name_len, "property")?;
        let out = out_arg(out, "out")?;
        let (_, ty) =
            definition.0.properties().into_iter().find(|(n, _)| same_name(n, name)).ok_or_else(|| no_such("property", name))?;
        *out = ty.into();
        Ok(())
    })
}

/// `Ok` when the component has a public callback of that name.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_definition_has_callback(
    definition: *const KivoUiDefinition,
    name: *const c_char,
    name_len: usize,
) -> KivoUiStatus {
    guard(|| {
        let definition = ref_arg(definition, "definition")?;
        let name = text_arg(name, name_len, "callback")?;
        if definition.0.callbacks().iter().any(|n| same_name(n, name)) { Ok(()) } else { Err(no_such("callback", name)) }
    })
}

/// Looks up a property of an exported global: `Ok` with its type, or
/// `NoSuchName`.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_definition_global_property_type(
    definition: *const KivoUiDefinition,
    global: *const c_char,
    global_len: usize,
    name: *const c_char,
    name_len: usize,
    out: *mut KivoUiValueType,
) -> KivoUiStatus {
    guard(|| {
        let definition = ref_arg(definition, "definition")?;
        let global = text_arg(global, global_len, "global")?;
        let name = text_arg(name, name_len, "property")?;
        let out = out_arg(out, "out")?;
        let properties = definition.0.global_properties(global).ok_or_else(|| no_such("global", global))?;
        let (_, ty) = properties.into_iter().find(|(n, _)| same_name(n, name)).ok_or_else(|| no_such("global property", name))?;
        *out = ty.into();
        Ok(())
    })
}

/// `Ok` when the exported global has a public callback of that name.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_definition_global_has_callback(
    definition: *const KivoUiDefinition,
    global: *const c_char,
    global_len: usize,
    name: *const c_char,
    name_len: usize,
) -> KivoUiStatus {
    guard(|| {
        let definition = ref_arg(definition, "definition")?;
        let global = text_arg(global, global_len, "global")?;
        let name = text_arg(name, name_len, "callback")?;
        let callbacks = definition.0.global_callbacks(global).ok_or_else(|| no_such("global", global))?;
        if callbacks.iter().any(|n| same_name(n, name)) { Ok(()) } else { Err(no_such("global callback", name)) }
    })
}

/// The component's whole public interface as text, one line per name, sorted:
/// "property <name>", "callback <name>", "function <name>", and for each
/// exported global "global <global> property <name>" (and "callback",
/// "function"). Names are written with '-' as Slint does.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_definition_interface(
    definition: *const KivoUiDefinition,
    out: *mut *mut KivoUiValue,
) -> KivoUiStatus {
    guard(|| {
        let definition = &ref_arg(definition, "definition")?.0;
        let out = out_arg(out, "out")?;
        let dashed = |name: &str| name.replace('_', "-");
        let mut lines: Vec<String> = Vec::new();
        lines.extend(definition.properties().iter().map(|(n, _)| format!("property {}", dashed(n))));
        lines.extend(definition.callbacks().iter().map(|n| format!("callback {}", dashed(n))));
        lines.extend(definition.functions().iter().map(|n| format!("function {}", dashed(n))));
        for global in definition.globals() {
            let g = dashed(&global);
            if let Some(properties) = definition.global_properties(&global) {
                lines.extend(properties.iter().map(|(n, _)| format!("global {g} property {}", dashed(n))));
            }
            if let Some(callbacks) = definition.global_callbacks(&global) {
                lines.extend(callbacks.iter().map(|n| format!("global {g} callback {}", dashed(n))));
            }
            if let Some(functions) = definition.global_functions(&global) {
                lines.extend(functions.iter().map(|n| format!("global {g} function {}", dashed(n))));
            }
        }
        lines.sort();
        *out = boxed(Value::String(lines.join("\n").into()));
        Ok(())
    })
}
