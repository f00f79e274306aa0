"""A small C and C++ tokenizer for the source checks of this folder:
identifiers, numbers, string and character literals (with their prefixes,
raw strings included) and punctuation, with the #define lines apart."""

import re

STRING_PREFIXES = {"", "u8", "u", "U", "L", "R", "u8R", "uR", "UR", "LR"}
NARROW_PREFIXES = {"", "u8", "R", "u8R"}
PUNCTUATION = ["<<=", ">>=", "<=>", "...", "::", "->", "==", "!=", "<=", ">=", "&&", "||", "<<", ">>", "+=", "-=",
               "*=", "/=", "%=", "&=", "|=", "^=", "++", "--"]
IDENT = re.compile(r"[A-Za-z_][A-Za-z_0-9]*")
NUMBER = re.compile(r"\.?[0-9](?:[0-9A-Za-z_.]|'(?=[0-9A-Za-z])|[eEpP][+-])*")
OCTAL = re.compile(r"[0-7]{1,3}")
HEX = re.compile(r"[0-9A-Fa-f]+")


class Token:
    __slots__ = ("kind", "text", "line", "prefix", "suffix", "wide")

    def __init__(self, kind, text, line, prefix="", suffix=""):
        self.kind = kind  # "id", "str", "chr", "num", "punct"
        self.text = text  # for literals: the characters between the quotes
        self.line = line
        self.prefix = prefix
        self.suffix = suffix

    def __repr__(self):
        return "%s:%r" % (self.kind, self.text)


def non_ascii(token):
    """Whether a narrow literal holds a character beyond ASCII."""
    if token.kind not in ("str", "chr") or token.prefix not in NARROW_PREFIXES:
        return False
    text = token.text
    if any(ord(c) > 0x7F for c in text):
        return True
    if "R" in token.prefix:
        return False
    i = 0
    while i < len(text):
        if text[i] != "\\":
            i += 1
            continue
        following = text[i + 1:i + 2]
        if following in ("u", "U", "N"):
            return True
        if following == "x":
            digits = HEX.match(text, i + 2)
            if digits and int(digits.group(0), 16) > 0x7F:
                return True
            i += 2 + (len(digits.group(0)) if digits else 0)
            continue
        digits = OCTAL.match(text, i + 1)
        if digits:
            if int(digits.group(0), 8) > 0x7F:
                return True
            i += 1 + len(digits.group(0))
            continue
        i += 2
    return False


def quoted(text, start, quote):
    """Index past the closing quote of a literal opened at `start`."""
    i = start
    while i < len(text) and text[i] != quote:
        if text[i] == "\\":
            i += 1
        elif text[i] == "\n":
            break
        i += 1
    return i


def tokenize(text):
    """The tokens of a C or C++ source and its #define lines as (name, tokens)."""
    tokens = []
    defines = []
    i = 0
    line = 1
    at_line_start = True
    n = len(text)
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
            at_line_start = True
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
            continue
        if c == "#" and at_line_start:
            end = i
            while True:
                stop = text.find("\n", end)
                if stop < 0:
                    stop = n
                    break
                if text[stop - 1:stop] == "\\" or text[stop - 2:stop] == "\\\r":
                    end = stop + 1
                    continue
                break
            directive = text[i + 1:stop]
            match = re.match(r"\s*define\s+([A-Za-z_][A-Za-z_0-9]*)(?!\()(.*)", directive, re.S)
            if match:
                body, _ = tokenize(match.group(2).replace("\\\n", " "))
                for token in body:
                    token.line = line
                defines.append((match.group(1), body, line))
            line += text.count("\n", i, stop)
            i = stop
            continue
        at_line_start = False
        ident = IDENT.match(text, i)
        if ident:
            word = ident.group(0)
            after = ident.end()
            if word in STRING_PREFIXES and after < n and text[after] in "\"'":
                i = after
                prefix = word
            else:
                tokens.append(Token("id", word, line))
                i = after
                continue
        else:
            prefix = ""
        c = text[i]
        if c in "\"'":
            if c == '"' and "R" in prefix:
                open_paren = text.find("(", i + 1)
                delimiter = text[i + 1:open_paren]
                close = text.find(")" + delimiter + '"', open_paren)
                close = n if close < 0 else close
                content = text[open_paren + 1:close]
                end = close + len(delimiter) + 2
            else:
                close = quoted(text, i + 1, c)
                content = text[i + 1:close]
                end = close + 1
            suffix = IDENT.match(text, end)
            if suffix:
                end = suffix.end()
            tokens.append(Token("str" if c == '"' else "chr", content, line, prefix, suffix.group(0) if suffix else ""))
            line += content.count("\n")
            i = end
            continue
        number = NUMBER.match(text, i)
        if number:
            tokens.append(Token("num", number.group(0), line))
            i = number.end()
            continue
        for punct in PUNCTUATION:
            if text.startswith(punct, i):
                tokens.append(Token("punct", punct, line))
                i += len(punct)
                break
        else:
            tokens.append(Token("punct", c, line))
            i += 1
    return tokens, defines


def is_p(token, text):
    return token is not None and token.kind == "punct" and token.text == text
