// Embeds every design of the application into the library: each `.slint`
// file under app/ui (this crate's own folder excepted) and one generated
// module, "assets/images.slint", that carries the pictures of app/ui/assets
// as data URIs; the pictures' bytes are embedded as well (window icons).
// Nothing is read from the file system at run time.
//
// The designs named in `AHEAD` are also compiled here, into Rust code, with a
// table from property, callback and function names to the generated
// accessors; the program then builds their windows without compiling the
// design when it starts (see src/ahead.rs).

use std::env;
use std::fmt::Write as _;
use std::fs;
use std::path::{Path, PathBuf};

fn main() {
    let manifest_dir = PathBuf::from(env::var_os("CARGO_MANIFEST_DIR").expect("cargo sets CARGO_MANIFEST_DIR"));
    let ui_dir = manifest_dir.parent().expect("the crate lives inside app/ui").to_path_buf();
    let out_dir = PathBuf::from(env::var_os("OUT_DIR").expect("cargo sets OUT_DIR"));

    let mut designs = Vec::new();
    let mut images = Vec::new();
    collect(&ui_dir, &ui_dir, &manifest_dir, &mut designs, &mut images);
    designs.sort();
    images.sort();

    let images_module = images_module(&ui_dir, &images);
    let images_path = out_dir.join("images.slint");
    fs::write(&images_path, images_module).expect("write the generated images module");

    let mut pictures = String::from("pub static PICTURES: &[(&str, &[u8])] = &[\n");
    for relative in &images {
        let absolute = ui_dir.join(relative);
        let stem = absolute.file_stem().and_then(|s| s.to_str()).expect("picture file name");
        writeln!(pictures, "    ({stem:?}, include_bytes!({:?})),", absolute.display().to_string()).unwrap();
    }
    pictures.push_str("];\n");
    fs::write(out_dir.join("pictures.rs"), pictures).expect("write the picture table");

    let mut table = String::from("pub static DESIGNS: &[(&str, &str)] = &[\n");
    for relative in &designs {
        let absolute = ui_dir.join(relative);
        writeln!(table, "    ({:?}, include_str!({:?})),", relative, absolute.display().to_string()).unwrap();
    }
    writeln!(table, "    ({:?}, include_str!({:?})),", "assets/images.slint", images_path.display().to_string())
        .unwrap();
    table.push_str("];\n");
    fs::write(out_dir.join("designs.rs"), table).expect("write the design table");

    ahead::compile_all(&ui_dir, &out_dir, &designs, &images_path);
}

#[path = "buildgen/ahead.rs"]
mod ahead;

// Walks `dir`, collecting design sources and pictures as paths relative to
// `root` with forward slashes. Folders are reported to cargo so that a new
// file triggers a rebuild.
fn collect(root: &Path, dir: &Path, skip: &Path, designs: &mut Vec<String>, images: &mut Vec<String>) {
    println!("cargo:rerun-if-changed={}", dir.display());
    let mut entries: Vec<_> = fs::read_dir(dir)
        .unwrap_or_else(|e| panic!("read {}: {e}", dir.display()))
        .map(|entry| entry.expect("folder entry").path())
        .collect();
    entries.sort();
    for path in entries {
        if path == skip {
            continue;
        }
        if path.is_dir() {
            collect(root, &path, skip, designs, images);
            continue;
        }
        let relative = path
            .strip_prefix(root)
            .expect("inside the ui folder")
            .components()
            .map(|c| c.as_os_str().to_string_lossy().into_owned())
            .collect::<Vec<_>>()
            .join("/");
        match path.extension().and_then(|e| e.to_str()) {
            Some("slint") => {
                println!("cargo:rerun-if-changed={}", path.display());
                designs.push(relative);
            }
            Some("svg") | Some("png") if relative.starts_with("assets/") => {
                println!("cargo:rerun-if-changed={}", path.display());
                images.push(relative);
            }
            _ => {}
        }
    }
}

// The global `KivoImages` with one image property per picture, named after
// the file without its extension ("assets/kivo-logo.svg" -> `kivo-logo`).
fn images_module(root: &Path, images: &[String]) -> String {
    let mut module = String::from("// Generated from app/ui/assets; do not edit.\nexport global KivoImages {\n");
    for relative in images {
        let path = root.join(relative);
        let bytes = fs::read(&path).unwrap_or_else(|e| panic!("read {}: {e}", path.display()));
        let stem = path.file_stem().and_then(|s| s.to_str()).expect("picture file name");
        let mime = if relative.ends_with(".svg") { "image/svg+xml" } else { "image/png" };
        writeln!(module, "    out property <image> {stem}: @image-url(\"data:{mime};base64,{}\");", base64(&bytes))
            .unwrap();
    }
    module.push_str("}\n");
    module
}

fn base64(bytes: &[u8]) -> String {
    const ALPHABET: &[u8; 64] = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    let mut out = String::with_capacity(bytes.len().div_ceil(3) * 4);
    for chunk in bytes.chunks(3) {
        let b = [chunk[0], *chunk.get(1).unwrap_or(&0), *chunk.get(2).unwrap_or(&0)];
        let n = (u32::from(b[0]) << 16) | (u32::from(b[1]) << 8) | u32::from(b[2]);
        for i in 0..4 {
            if i <= chunk.len() {
                out.push(ALPHABET[((n >> (18 - 6 * i)) & 63) as usize] as char);
            } else {
                out.push('=');
            }
        }
    }
    out
}
