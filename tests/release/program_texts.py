"""The texts the program can print, read from its C++ sources, and how the
device owners' guide quotes them.

A text is the string literal a printing call is given: progress_print,
stop_with_error, printf, puts (which adds a line break), fputs or fprintf.
Adjacent literals are joined; a name with VERSION in it, in the literal or
as the argument of a conversion, stands for the project's version. Other
conversions (%i, %ld, %s) stay as they are: the guide quotes them so and
says what the program prints in their place. A call whose text cannot be
read this way is an error, so that no text goes unchecked.
"""
import os
import re

# The printing functions, with the position of their text among the arguments.
PRINTERS = {"progress_print": 0, "stop_with_error": 0, "printf": 0, "puts": 0, "fputs": 0, "fprintf": 1}
# A printer's name after one of these begins its definition, not a call.
TYPE_WORDS = {"void", "int", "bool", "char", "auto", "long", "unsigned", "]"}

TOKEN = re.compile(r"""
    (?P<space>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<string>"(?:\\.|[^"\\\n])*")
  | (?P<char>'(?:\\.|[^'\\\n])+')
  | (?P<name>[A-Za-z_]\w*)
  | (?P<number>\.?\d[\w.']*)
  | (?P<punct>::|->|\.\.\.|.)
""", re.S | re.X)
ESCAPE = re.compile(r"\\(x[0-9A-Fa-f]+|[0-7]{1,3}|.)", re.S)
SIMPLE_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "a": "\a", "b": "\b", "f": "\f", "v": "\v",
                  "\\": "\\", "'": "'", '"': '"', "?": "?"}
CONVERSION = re.compile(r"%[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|j|z|t|L)?[diouxXeEfgGcsp%]")
INDENT = "    "


class Unreadable(Exception):
    pass


def tokens(source):
    """(kind, text, line) of each token of SOURCE but spaces and comments."""
    line = 1
    for match in TOKEN.finditer(source):
        kind, text = match.lastgroup, match.group()
        if kind not in ("space", "comment"):
            yield kind, text, line
        line += text.count("\n")


def literal_value(literal):
    def unescape(match):
        escape = match.group(1)
        if escape[0] == "x":
            return chr(int(escape[1:], 16))
        if escape[0] in "01234567":
            return chr(int(escape, 8))
        if escape in SIMPLE_ESCAPES:
            return SIMPLE_ESCAPES[escape]
        raise Unreadable(f"unknown escape \\{escape}")
    return ESCAPE.sub(unescape, literal[1:-1])


def split_arguments(toks, start):
    """The arguments of the call whose "(" is toks[start], each a list of tokens."""
    arguments, current, depth = [], [], 0
    for kind, text, line in toks[start + 1:]:
        if text in "([{" and kind == "punct":
            depth += 1
        elif text in ")]}" and kind == "punct":
            if depth == 0:
                if current:
                    arguments.append(current)
                return arguments
            depth -= 1
        elif text == "," and depth == 0:
            arguments.append(current)
            current = []
            continue
        current.append((kind, text, line))
    raise Unreadable("the call has no closing parenthesis")


def names_version(argument):
    return any(kind == "name" and "VERSION" in text.upper() for kind, text, _ in argument)


def call_text(function, arguments, version):
    index = PRINTERS[function]
    if len(arguments) <= index:
        raise Unreadable(f"{function} is given no text")
    parts = []
    for kind, text, _ in arguments[index]:
        if kind == "string":
            parts.append(literal_value(text))
        elif kind == "name" and "VERSION" in text.upper():
            parts.append(version)
        else:
            raise Unreadable(f"{function}'s text is not a string literal ({text})")
    text = "".join(parts)
    values = iter(arguments[index + 1:])

    def convert(match):
        if match.group() == "%%":
            return "%"
        value = next(values, None)
        return version if value is not None and names_version(value) else match.group()
    text = CONVERSION.sub(convert, text)
    return text + "\n" if function == "puts" else text


def texts_in(source, version, path="<source>"):
    """(path, line, text) for each text that SOURCE prints, in source order."""
    toks = list(tokens(source))
    found = []
    for i, (kind, name, line) in enumerate(toks):
        if kind != "name" or name not in PRINTERS or i + 1 >= len(toks) or toks[i + 1][1] != "(":
            continue
        if i > 0 and toks[i - 1][1] in TYPE_WORDS:
            continue  # the function's own definition
        try:
            found.append((path, line, call_text(name, split_arguments(toks, i + 1), version)))
        except Unreadable as error:
            raise Unreadable(f"{path}:{line}: cannot read the text printed here: {error}") from None
    return found


def is_layout(text):
    """Line breaks and the progress dots: no words for the guide to quote."""
    return not re.search(r"[A-Za-z0-9]", text)


def quoted_in(guide, text, newline="\r\n"):
    """Whether GUIDE, its lines ended by NEWLINE, quotes TEXT as it quotes the
    program's texts: each line of it on a line of its own, indented by four
    spaces; an empty line stays empty. A text that does not end its line may
    go on in the guide's line, as the dots go on after "Writing firmware"."""
    lines = text.rstrip("\n").split("\n")
    block = newline.join(INDENT + line if line else "" for line in lines)
    return (newline + block + (newline if text.endswith("\n") else "")) in guide


def texts_of(paths, version, source_dir):
    """(path relative to SOURCE_DIR, line, text) of each text that the sources at PATHS print."""
    found = []
    for path in paths:
        with open(path) as f:
            found += texts_in(f.read(), version, os.path.relpath(path, source_dir))
    return found
