"""Fails when text that is not ASCII reaches a Latin-1 conversion.

    python3 latin1_check.py --sources DIR [--sources DIR ...]

The sources are UTF-8: a Korean text read as Latin-1 shows as "ì ì ë§".
Every conversion that reads its bytes as Latin-1 (QLatin1String,
QLatin1StringView, QLatin1Char, fromLatin1, a literal with the _L1 suffix, a
variable declared as QLatin1String) is followed back to the texts it can
hold: literals written in it, and the named things it reads, wherever they
are defined: constants and macros of any file (by their last name, so
namespaces and classes do not hide them), local variables and what is
assigned to them, a function's parameters from the arguments of its calls
(lambdas stored in a variable included), a function's returned values,
struct fields from their tables (positional and designated initialisers),
members from constructors' initialiser lists and range-for variables from
their ranges. A conversion fails when any of those holds a narrow literal
with a character beyond ASCII (written as such or as an escape). Texts that
pass through QStringLiteral, tr(), fromUtf8() and the like are not
followed: those read UTF-8.

Only what can carry narrow text is followed: names declared with a char,
byte-array, std::string or Latin-1 type or with auto, and names declared
nowhere in the sources. Otherwise the tracking is by name and leans to
reporting: where it cannot tell two things of the same name apart it takes
the texts of both.
"""

import argparse
import os
import sys

from cpptokens import is_p, non_ascii, tokenize

EXTENSIONS = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inl")
LATIN1_CALLS = {"QLatin1String", "QLatin1StringView", "QLatin1Literal", "QLatin1Char", "fromLatin1"}
LATIN1_TYPES = {"QLatin1String", "QLatin1StringView"}
LATIN1_SUFFIXES = {"_L1", "_latin1"}
# Calls whose result does not carry the bytes of their arguments as Latin-1
# text: they read UTF-8 or translate. The Latin-1 conversions themselves are
# checked where they stand.
STOPPERS = {"QStringLiteral", "QStringView", "tr", "trUtf8", "translate", "qtTrId", "fromUtf8", "fromStdString",
            "fromLocal8Bit", "fromWCharArray", "fromUtf16", "fromUcs4", "sizeof", "alignof", "decltype",
            "static_assert", "Q_ASSERT", "Q_ASSERT_X", "qDebug", "qInfo", "qWarning", "qCritical",
            "SDL_Log", "SDL_LogInfo", "SDL_LogWarn", "SDL_LogError", "fprintf", "printf", "snprintf"} | LATIN1_CALLS
KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignof", "noexcept",
            "static_assert", "defined", "case", "else", "throw", "new", "delete", "co_return", "co_yield", "goto",
            "do", "typedef", "using", "operator", "struct", "class", "union", "enum", "namespace", "template",
            "typename", "public", "private", "protected", "default", "emit", "not", "and", "or", "requires"}
# Types that can carry narrow text to a conversion; only what is declared
# with one of them (or auto, or declared nowhere) is followed.
TEXT_TYPES = {"char", "char8_t", "QByteArray", "QByteArrayView", "QByteArrayList", "string", "string_view",
              "QLatin1String", "QLatin1StringView", "QLatin1Literal", "auto"}
TYPE_STOPS = {";", "{", "}", "(", ")", ",", ":", "="}
OPEN = {"(": ")", "[": "]", "{": "}"}
CLOSE = {")", "]", "}"}



class Scope:
    """A function or lambda body: its declared names, definitions and parameters."""

    def __init__(self, name, parent, params, begin, end, returns_text=True):
        self.name = name  # the function's last name; None for an unnamed lambda
        self.parent = parent
        self.params = [p for p, _ in params]  # parameter names in order
        self.capable = {p: c for p, c in params if p}  # declared name -> whether its type can hold text
        self.returns_text = returns_text
        self.begin = begin  # token index of the body's "{"
        self.end = end  # token index of its "}"
        self.declared = set(self.params)
        self.defs = {}  # name -> [expression]


class Expression:
    """A run of tokens of one file, read in the scope it stands in."""

    __slots__ = ("unit", "begin", "end", "scope")

    def __init__(self, unit, begin, end, scope):
        self.unit = unit
        self.begin = begin
        self.end = end
        self.scope = scope


class Unit:
    def __init__(self, path, text):
        self.path = path
        self.tokens, self.defines = tokenize(text)
        self.match = self.pairs()
        self.scopes = []
        self.scope_at = [None] * len(self.tokens)
        self.member_inits = []  # (name, begin, end) of a constructor's "member(value)"

    def tok(self, i):
        return self.tokens[i] if 0 <= i < len(self.tokens) else None

    def pairs(self):
        match = {}
        stack = []
        for i, token in enumerate(self.tokens):
            if token.kind != "punct":
                continue
            if token.text in OPEN:
                stack.append(i)
            elif token.text in CLOSE:
                while stack and OPEN[self.tokens[stack[-1]].text] != token.text:
                    stack.pop()
                if stack:
                    opened = stack.pop()
                    match[opened] = i
                    match[i] = opened
        return match

    def split(self, begin, end):
        """Top-level comma-separated parts of tokens[begin:end] as (begin, end) pairs."""
        parts = []
        start = begin
        i = begin
        while i < end:
            token = self.tokens[i]
            if token.kind == "punct" and token.text in OPEN and i in self.match:
                i = self.match[i] + 1
                continue
            if is_p(token, ","):
                parts.append((start, i))
                start = i + 1
            i += 1
        if start < end or parts:
            parts.append((start, end))
        return parts

    def expression_end(self, begin):
        """Index of the ";", "," or closing bracket that ends the expression at `begin`."""
        i = begin
        while i < len(self.tokens):
            token = self.tokens[i]
            if token.kind == "punct":
                if token.text in OPEN and i in self.match:
                    i = self.match[i] + 1
                    continue
                if token.text in (";", ",") or token.text in CLOSE:
                    return i
            i += 1
        return i

    def param_names(self, open_paren):
        """(name, whether its type can hold text) per parameter."""
        names = []
        for begin, end in self.split(open_paren + 1, self.match[open_paren]):
            last = None
            capable = False
            depth = 0
            for i in range(begin, end):
                token = self.tokens[i]
                if token.kind == "punct" and token.text in ("(", "[", "{", "<"):
                    depth += 1
                elif token.kind == "punct" and token.text in (")", "]", "}", ">"):
                    depth -= 1
                elif is_p(token, "=") and depth == 0:
                    break
                elif token.kind == "id" and depth == 0:
                    if last in TEXT_TYPES:
                        capable = True
                    last = token.text
                if token.kind == "id" and depth > 0 and token.text in TEXT_TYPES:
                    capable = True
            names.append((last, capable))
        return names

    def body_after(self, close_paren):
        """The "{" of a body that follows a parameter list, or None."""
        i = close_paren + 1
        while i < len(self.tokens):
            token = self.tokens[i]
            if token.kind == "id" or is_p(token, "&") or is_p(token, "&&"):
                i += 1
            elif is_p(token, "(") and i in self.match:
                i = self.match[i] + 1  # noexcept(...), a macro's arguments
            elif is_p(token, "->"):
                i += 1
                while i < len(self.tokens) and not is_p(self.tokens[i], "{") and not is_p(self.tokens[i], ";"):
                    i += 1
            elif is_p(token, ":") and not is_p(self.tok(i + 1), ":"):
                # A constructor's initialiser list.
                i += 1
                while i < len(self.tokens):
                    token = self.tokens[i]
                    if token.kind == "punct" and token.text in ("(", "{") and i in self.match and (
                            self.tok(i - 1).kind == "id" or is_p(self.tok(i - 1), ">")):
                        i = self.match[i] + 1
                        if is_p(self.tok(i), ","):
                            i += 1
                            continue
                        return i if is_p(self.tok(i), "{") else None
                    if is_p(token, ";") or is_p(token, "}"):
                        return None
                    i += 1
                return None
            else:
                break
        return i if is_p(self.tok(i), "{") and i in self.match else None

    def initialisers(self, begin, body):
        """The members a constructor's initialiser list (between begin and the body) sets."""
        if not is_p(self.tok(begin), ":"):
            return
        i = begin + 1
        while i < body:
            token = self.tokens[i]
            following = self.tok(i + 1)
            if token.kind == "id" and following is not None and following.kind == "punct" and \
                    following.text in ("(", "{") and (i + 1) in self.match:
                self.member_inits.append((token.text, i + 2, self.match[i + 1]))
                i = self.match[i + 1] + 1
                continue
            i += 1

    def find_scopes(self):
        for i, token in enumerate(self.tokens):
            if not is_p(token, "(") or i not in self.match:
                continue
            before = self.tok(i - 1)
            name = None
            lambda_ = False
            if before is not None and before.kind == "id" and before.text not in KEYWORDS:
                if is_p(self.tok(i - 2), "~"):
                    continue
                name = before.text
            elif is_p(before, "]") and (i - 1) in self.match:
                # A lambda: named by the variable it is stored in.
                lambda_ = True
                opened = self.match[i - 1]
                if is_p(self.tok(opened - 1), "=") and self.tok(opened - 2) is not None \
                        and self.tok(opened - 2).kind == "id":
                    name = self.tok(opened - 2).text
                else:
                    name = ""
            else:
                continue
            body = self.body_after(self.match[i])
            if body is None:
                continue
            self.initialisers(self.match[i] + 1, body)
            returns_text = lambda_ or type_capable(self, i - 1)
            self.scopes.append(Scope(name or None, None, self.param_names(i), body, self.match[body], returns_text))
        # A lambda without parameters: "[...] {".
        for i, token in enumerate(self.tokens):
            if is_p(token, "{") and is_p(self.tok(i - 1), "]") and (i - 1) in self.match and i in self.match:
                opened = self.match[i - 1]
                previous = self.tok(opened - 1)
                if previous is not None and (previous.kind == "id" and previous.text not in KEYWORDS):
                    continue  # an array declaration's size, "a[n] {...}"
                name = None
                if is_p(previous, "=") and self.tok(opened - 2) is not None and self.tok(opened - 2).kind == "id":
                    name = self.tok(opened - 2).text
                self.scopes.append(Scope(name, None, [], i, self.match[i]))
        self.scopes.sort(key=lambda s: (s.begin, -s.end))
        stack = []
        for scope in self.scopes:
            while stack and stack[-1].end < scope.begin:
                stack.pop()
            scope.parent = stack[-1] if stack else None
            stack.append(scope)
            for i in range(scope.begin, scope.end + 1):
                self.scope_at[i] = scope


def type_capable(unit, name_index):
    """Whether the type written before the name at `name_index` can hold narrow text."""
    i = name_index - 1
    while i >= 0:
        token = unit.tokens[i]
        if token.kind == "punct" and token.text in TYPE_STOPS:
            return False
        if token.kind == "id" and token.text in TEXT_TYPES:
            return True
        i -= 1
    return False


def declared_before(unit, name_index):
    """Whether the name at `name_index` is declared there (a type stands before it)."""
    before = unit.tok(name_index - 1)
    if before is None:
        return False
    if before.kind == "id":
        return before.text not in KEYWORDS
    return before.kind == "punct" and before.text in ("*", "&", "&&", ">")


class Checker:
    def __init__(self):
        self.units = []
        self.globals = {}  # name -> [Expression]: constants, members, fields, macros
        self.global_types = {}  # name -> whether any declaration of it can hold text
        self.returns = {}  # function name -> [Expression]
        self.calls = {}  # function name -> [[Expression per argument]]
        self.structs = {}  # struct name -> field names in order
        self.tainted = {}  # key -> reason
        self.sites = []  # (unit, index, Expression, what)

    def add(self, path, text):
        self.units.append(Unit(path, text))

    def define(self, unit, name, name_index, begin, end):
        scope = unit.scope_at[name_index]
        expression = Expression(unit, begin, end, scope)
        if declared_before(unit, name_index):
            capable = type_capable(unit, name_index)
            if scope is not None:
                scope.declared.add(name)
                scope.capable[name] = scope.capable.get(name, False) or capable
            else:
                self.global_types[name] = self.global_types.get(name, False) or capable
        owner = scope
        while owner is not None and name not in owner.declared:
            owner = owner.parent
        if owner is None:
            self.globals.setdefault(name, []).append(expression)
        else:
            owner.defs.setdefault(name, []).append(expression)

    def collect_structs(self, unit):
        for i, token in enumerate(unit.tokens):
            if token.kind != "id" or token.text not in ("struct", "class"):
                continue
            name = unit.tok(i + 1)
            j = i + 2
            while j < len(unit.tokens) and not is_p(unit.tokens[j], "{") and not is_p(unit.tokens[j], ";"):
                j += 1
            if name is None or name.kind != "id" or not is_p(unit.tok(j), "{") or j not in unit.match:
                continue
            fields = []
            start = j + 1
            k = start
            end = unit.match[j]
            while k < end:
                t = unit.tokens[k]
                if t.kind == "punct" and t.text in ("(", "{") and k in unit.match:
                    if t.text == "(":
                        # A member function: skip its declaration or body.
                        close = unit.match[k]
                        body = unit.body_after(close)
                        k = (unit.match[body] + 1) if body is not None else close + 1
                        start = k
                        while k < end and not is_p(unit.tokens[k], ";") and not is_p(unit.tokens[k], "}"):
                            if is_p(unit.tokens[k], "{") and k in unit.match:
                                break
                            k += 1
                        if k < end and is_p(unit.tokens[k], ";"):
                            k += 1
                        start = k
                        continue
                    k = unit.match[k] + 1
                    continue
                if is_p(t, ";"):
                    words = [unit.tokens[x] for x in range(start, k)]
                    if words and not any(w.kind == "id" and w.text in ("static", "using", "typedef", "friend",
                                                                       "enum", "struct", "class") for w in words):
                        for b, e in unit.split(start, k):
                            last = None
                            capable = any(unit.tokens[x].kind == "id" and unit.tokens[x].text in TEXT_TYPES
                                          for x in range(start, b))
                            for x in range(b, e):
                                w = unit.tokens[x]
                                if is_p(w, "=") or is_p(w, "[") or is_p(w, "{") or is_p(w, ":"):
                                    break
                                if w.kind == "id":
                                    if last in TEXT_TYPES:
                                        capable = True
                                    last = w.text
                            if last:
                                fields.append(last)
                                self.global_types[last] = self.global_types.get(last, False) or capable
                    start = k + 1
                elif is_p(t, ":") and unit.tok(k - 1) is not None and unit.tok(k - 1).kind == "id" \
                        and unit.tok(k - 1).text in ("public", "private", "protected"):
                    start = k + 1
                k += 1
            self.structs.setdefault(name.text, fields)

    def aggregate(self, unit, struct, begin, end, scope):
        """Positional initialisers of `struct` in the braces tokens[begin:end]."""
        fields = self.structs[struct]
        parts = unit.split(begin + 1, end)
        nested = parts and all(is_p(unit.tok(b), "{") and (b in unit.match) and unit.match[b] == e - 1
                               for b, e in parts if b < e)
        if nested:
            for b, e in parts:
                if b < e:
                    self.aggregate(unit, struct, b, e - 1, scope)
            return
        for index, (b, e) in enumerate(parts):
            if index < len(fields) and b < e and not is_p(unit.tok(b), "."):
                self.globals.setdefault(fields[index], []).append(Expression(unit, b, e, scope))

    def declared_type(self, unit, name_index):
        i = name_index - 1
        while i >= 0:
            token = unit.tokens[i]
            if token.kind == "punct" and token.text in (";", "{", "}", "(", ")", ","):
                return None
            if token.kind == "id" and token.text in self.structs:
                return token.text
            i -= 1
        return None

    def collect(self, unit):
        tokens = unit.tokens
        for name, begin, end in unit.member_inits:
            self.globals.setdefault(name, []).append(Expression(unit, begin, end, unit.scope_at[begin]))
        for name, body, line in unit.defines:
            sub = Unit(unit.path, "")
            sub.tokens = body
            sub.match = sub.pairs()
            sub.scope_at = [None] * len(body)
            self.globals.setdefault(name, []).append(Expression(sub, 0, len(body), None))
        for i, token in enumerate(tokens):
            if token.kind == "punct" and token.text in ("=", "+="):
                name_index = i - 1
                while is_p(unit.tok(name_index), "]") and name_index in unit.match:
                    name_index = unit.match[name_index] - 1
                target = unit.tok(name_index)
                if target is None or target.kind != "id" or target.text in KEYWORDS:
                    continue
                if is_p(unit.tok(name_index - 1), "operator"):
                    continue
                end = unit.expression_end(i + 1)
                self.define(unit, target.text, name_index, i + 1, end)
                self.table(unit, name_index, i + 1, end)
            elif token.kind == "id" and token.text not in KEYWORDS and declared_before(unit, i) and \
                    is_p(unit.tok(i + 1), "{") and (i + 1) in unit.match and \
                    not (unit.tok(i - 1).kind == "id" and unit.tok(i - 1).text in ("struct", "class", "union",
                                                                                     "enum", "namespace")):
                # "Type name{...}"
                self.define(unit, token.text, i, i + 2, unit.match[i + 1])
                self.table(unit, i, i + 1, unit.match[i + 1] + 1)
            elif token.kind == "id" and token.text not in KEYWORDS and declared_before(unit, i) and \
                    is_p(unit.tok(i + 1), "(") and (i + 1) in unit.match and \
                    unit.body_after(unit.match[i + 1]) is None:
                # "Type name(...)": a variable, or a function's declaration
                # (whose default arguments count as its texts then).
                self.define(unit, token.text, i, i + 2, unit.match[i + 1])
            elif token.kind == "id" and token.text == "return":
                scope = unit.scope_at[i]
                if scope is not None and scope.name:
                    self.returns.setdefault(scope.name, []).append(
                        Expression(unit, i + 1, unit.expression_end(i + 1), scope))
            elif token.kind == "id" and token.text == "for" and is_p(unit.tok(i + 1), "(") and (i + 1) in unit.match:
                close = unit.match[i + 1]
                for j in range(i + 2, close):
                    if is_p(tokens[j], ":") and tokens[j - 1].kind == "id":
                        self.define(unit, tokens[j - 1].text, j - 1, j + 1, close)
                        break
                    if is_p(tokens[j], ";"):
                        break
            if token.kind == "id" and token.text not in KEYWORDS and is_p(unit.tok(i + 1), "(") and \
                    (i + 1) in unit.match and unit.body_after(unit.match[i + 1]) is None and \
                    token.text not in STOPPERS:
                scope = unit.scope_at[i]
                arguments = [Expression(unit, b, e, scope) for b, e in unit.split(i + 2, unit.match[i + 1])]
                self.calls.setdefault(token.text, []).append(arguments)
            self.site(unit, i)

    def table(self, unit, name_index, begin, end):
        """A struct initialised from braces: its fields' texts."""
        if not is_p(unit.tok(begin), "{") or begin not in unit.match:
            return
        struct = self.declared_type(unit, name_index)
        if struct is not None:
            self.aggregate(unit, struct, begin, unit.match[begin], unit.scope_at[name_index])

    def site(self, unit, i):
        token = unit.tokens[i]
        scope = unit.scope_at[i]
        if token.kind in ("str", "chr") and token.suffix in LATIN1_SUFFIXES:
            self.sites.append((unit, i, Expression(unit, i, i + 1, scope), '"..."' + token.suffix))
            return
        if token.kind != "id":
            return
        following = unit.tok(i + 1)
        if token.text in LATIN1_CALLS and following is not None and following.kind == "punct" and \
                following.text in ("(", "{") and (i + 1) in unit.match:
            parts = unit.split(i + 2, unit.match[i + 1])
            if parts:
                begin, end = parts[0]
                self.sites.append((unit, i, Expression(unit, begin, end, scope), token.text))
        elif token.text in LATIN1_TYPES and following is not None and following.kind == "id":
            after = unit.tok(i + 2)
            if is_p(after, "=") or is_p(after, "+="):
                self.sites.append((unit, i, Expression(unit, i + 3, unit.expression_end(i + 3), scope),
                                   token.text + " " + following.text))
            elif after is not None and after.kind == "punct" and after.text in ("(", "{") and (i + 2) in unit.match:
                parts = unit.split(i + 3, unit.match[i + 2])
                if parts:
                    self.sites.append((unit, i, Expression(unit, parts[0][0], parts[0][1], scope),
                                       token.text + " " + following.text))

    # ---- taint ------------------------------------------------------------------

    def reason(self, expression):
        """Why the expression can hold a non-ASCII text, or None."""
        unit = expression.unit
        i = expression.begin
        while i < expression.end:
            token = unit.tokens[i]
            if token.kind == "id" and token.text in STOPPERS and is_p(unit.tok(i + 1), "(") and (i + 1) in unit.match:
                i = unit.match[i + 1] + 1
                continue
            if token.kind in ("str", "chr"):
                if non_ascii(token):
                    return '%s:%d: "%s"' % (unit.path, token.line, token.text)
            elif token.kind == "id" and token.text not in KEYWORDS:
                following = unit.tok(i + 1)
                before = unit.tok(i - 1)
                if is_p(following, "(") and token.text in self.returns:
                    why = self.tainted.get(("returns", token.text))
                    if why:
                        return "%s() returns %s" % (token.text, why)
                    # What a function of ours returns is all that comes out of it.
                    i = unit.match.get(i + 1, i) + 1
                    continue
                owner = None
                if not (is_p(before, ".") or is_p(before, "->") or is_p(before, "::")):
                    owner = self.owner(token.text, expression.scope)
                if owner is None:
                    why = self.tainted.get(("global", token.text))
                else:
                    why = self.tainted.get(("local", id(owner), token.text))
                if why:
                    return "%s (%s:%d) holds %s" % (token.text, unit.path, token.line, why)
            i += 1
        return None

    def owner(self, name, scope):
        while scope is not None:
            if name in scope.declared:
                return scope
            scope = scope.parent
        return None

    def mark(self, key, why):
        if why and key not in self.tainted:
            self.tainted[key] = why
            return True
        return False

    def propagate(self):
        all_scopes = [scope for unit in self.units for scope in unit.scopes]
        self.text_returns = {scope.name for scope in all_scopes if scope.name and scope.returns_text}
        self.text_params = {(scope.name, index) for scope in all_scopes if scope.name
                            for index, name in enumerate(scope.params) if name and scope.capable.get(name)}
        changed = True
        while changed:
            changed = False
            for name, expressions in self.globals.items():
                if ("global", name) in self.tainted or not self.global_types.get(name, True):
                    continue
                for expression in expressions:
                    if self.mark(("global", name), self.reason(expression)):
                        changed = True
                        break
            for scope in all_scopes:
                for name, expressions in scope.defs.items():
                    key = ("local", id(scope), name)
                    if key in self.tainted or not scope.capable.get(name, True):
                        continue
                    for expression in expressions:
                        if self.mark(key, self.reason(expression)):
                            changed = True
                            break
                if scope.name:
                    for index, name in enumerate(scope.params):
                        if name is None or not scope.capable.get(name, False):
                            continue
                        key = ("local", id(scope), name)
                        why = self.tainted.get(("param", scope.name, index))
                        if why and self.mark(key, "an argument of %s(): %s" % (scope.name, why)):
                            changed = True
            for name, expressions in self.returns.items():
                if ("returns", name) in self.tainted or name not in self.text_returns:
                    continue
                for expression in expressions:
                    if self.mark(("returns", name), self.reason(expression)):
                        changed = True
                        break
            for name, calls in self.calls.items():
                for arguments in calls:
                    for index, argument in enumerate(arguments):
                        if (name, index) in self.text_params and ("param", name, index) not in self.tainted:
                            if self.mark(("param", name, index), self.reason(argument)):
                                changed = True

    def run(self):
        for unit in self.units:
            unit.find_scopes()
            self.collect_structs(unit)
        for unit in self.units:
            self.collect(unit)
        self.propagate()
        problems = []
        for unit, index, expression, what in self.sites:
            why = self.reason(expression)
            if why:
                text = " ".join(t.text if t.kind != "str" else '"%s"' % t.text
                                for t in unit.tokens[expression.begin:expression.end])
                problems.append("%s:%d: %s(%s) reads non-ASCII text as Latin-1: %s"
                                % (unit.path, unit.tokens[index].line, what, text, why))
        return problems


def sources(folders):
    for folder in folders:
        for root, dirs, files in os.walk(folder):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(EXTENSIONS):
                    yield os.path.join(root, name)


def check(folders):
    checker = Checker()
    for path in sources(folders):
        with open(path, encoding="utf-8", errors="surrogateescape") as source:
            checker.add(path, source.read())
    return checker.run(), len(checker.sites)


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--sources", action="append", required=True)
    options = parser.parse_args(argv)
    problems, sites = check(options.sources)
    for problem in problems:
        print(problem)
    print("%d Latin-1 conversions, %d with non-ASCII text" % (sites, len(problems)))
    if sites == 0:
        print("no Latin-1 conversion found: wrong folders?")
        return 1
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
