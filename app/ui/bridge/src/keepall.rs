//! Korean line breaking at spaces only. The toolkit breaks wrapped text by
//! the Unicode line-breaking rules, which allow a break between any two
//! Hangul syllables ("않습니" / "다."); a Korean reader expects lines to
//! break between words. A word joiner (U+2060, drawn as nothing) between the
//! characters of every word that holds Hangul forbids those breaks and
//! leaves the breaks at spaces.

use crate::status::*;
use std::ffi::c_char;

const WORD_JOINER: char = '\u{2060}';

fn is_hangul(c: char) -> bool {
    matches!(c as u32,
        0x1100..=0x11FF     // jamo
        | 0x3130..=0x318F   // compatibility jamo
        | 0xA960..=0xA97F   // jamo extended A
        | 0xAC00..=0xD7A3   // syllables
        | 0xD7B0..=0xD7FF)  // jamo extended B
}

fn joinable(c: char) -> bool {
    !c.is_whitespace() && c != WORD_JOINER && c != '\u{200B}'
}

/// `text` with a word joiner between two neighbouring characters of a word
/// when one of them is Hangul. Text without Hangul comes back unchanged.
pub fn join_words(text: &str) -> String {
    let mut out = String::with_capacity(text.len() + text.len() / 2);
    let mut previous: Option<char> = None;
    for c in text.chars() {
        if let Some(p) = previous
            && joinable(p)
            && joinable(c)
            && (is_hangul(p) || is_hangul(c))
        {
            out.push(WORD_JOINER);
        }
        out.push(c);
        previous = Some(c);
    }
    out
}

/// Writes the keep-all form of the UTF-8 text (`len` bytes) as a string
/// value owned by the caller.
#[unsafe(no_mangle)]
pub extern "C" fn kivo_ui_keep_all(
    utf8: *const c_char,
    len: usize,
    out: *mut *mut crate::values::KivoUiValue,
) -> KivoUiStatus {
    guard(|| {
        let text = text_arg(utf8, len, "text")?;
        let out = out_arg(out, "out")?;
        *out = Box::into_raw(Box::new(crate::values::KivoUiValue(slint_interpreter::Value::String(
            join_words(text).into(),
        ))));
        Ok(())
    })
}
