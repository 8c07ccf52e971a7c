#!/usr/bin/env python3
"""The page's words and their translations: gettext catalogues in web/po/.

The page's own words are English in its sources: in index.html.in the text
of each element marked data-t (its child elements stand in it as {1}, {2},
..., the version as {version}) and the attributes its data-t-attrs names;
in the scripts the strings given to t("..."), say(element, "..."),
tn("...", "...", n), tc("context", "...") and phraseIn("context", "..."),
and N_("...") and N_n("...", "...") (which mark a message a table holds,
said where it is shown). po/messages.pot holds them as extracted; po/LANG.po a
language each, as translators and their tools (msgmerge, Poedit, Weblate)
work with them.

  catalogues.py update [--po-dir DIR] [SOURCES...]
      writes the template from the sources and merges it into every
      catalogue (msgmerge), new messages untranslated and old ones obsolete
  catalogues.py build --po-dir DIR --page-dir DIR --carried FILE.js --index-in FILE --index-out FILE
                      [--languages "de;fr"] [SOURCES...]
      fails when the template is not what the sources hold, or a catalogue
      lacks a message, leaves one untranslated or fuzzy, or gives one other
      placeholders; then writes PAGE_DIR/messages-LANG.json for each
      language (what the page fetches), FILE.js with every one (what the
      one-file page carries) and the page with its language menu

Run under a Python that has polib (Debian's python3-polib).
"""
import argparse
import html.parser
import json
import os
import re
import subprocess
import sys

import polib

# Two messages every catalogue has, for the page's language menu and the
# direction of its writing: how the language names itself, and "rtl" for a
# language written right to left.
NAME_CONTEXT = "the name of this language, written in it"
DIRECTION_CONTEXT = "the direction of this language's writing: ltr or rtl"
BUILT_IN = [(NAME_CONTEXT, "English"), (DIRECTION_CONTEXT, "ltr")]
PLACEHOLDER = re.compile(r"\{([A-Za-z0-9_]+)\}")
VERSION = "@PROJECT_VERSION@"
MENU = "<!-- the languages -->"


def fail(text):
    sys.exit(f"catalogues: {text}")


# ---- the English source --------------------------------------------------------

class Message:
    def __init__(self, msgid, plural=None, context=None, where=""):
        self.msgid, self.plural, self.context, self.where = msgid, plural, context, where

    @property
    def key(self):
        return (self.context, self.msgid)


def normalize(text):
    return re.sub(r"\s+", " ", text).strip()


class HtmlMessages(html.parser.HTMLParser):
    """The words of the elements marked data-t, and of the attributes data-t-attrs names."""

    VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}

    def __init__(self, name):
        super().__init__(convert_charrefs=True)
        self.name = name
        self.found = []
        self.open = []  # [tag, parts or None, children so far] for each open element

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        for attr in (attrs.get("data-t-attrs") or "").split():
            if attr not in attrs:
                fail(f"{self.name}:{self.getpos()[0]}: <{tag}> names {attr} in data-t-attrs but has none")
            self.add(attrs[attr])
        if self.open and self.open[-1][1] is not None:
            # A child of a translated element: a placeholder in its text.
            parent = self.open[-1]
            parent[2] += 1
            parent[1].append("{%d}" % parent[2])
        if tag in self.VOID:
            return
        self.open.append([tag, [] if "data-t" in attrs else None, 0])

    def handle_endtag(self, tag):
        if tag in self.VOID:
            return
        if not self.open or self.open[-1][0] != tag:
            fail(f"{self.name}:{self.getpos()[0]}: </{tag}> closes <{self.open[-1][0] if self.open else '?'}>")
        _, parts, _ = self.open.pop()
        if parts is not None:
            text = normalize("".join(parts))
            if not text:
                fail(f"{self.name}:{self.getpos()[0]}: <{tag} data-t> has no words")
            self.add(text)

    def handle_data(self, data):
        if self.open and self.open[-1][1] is not None:
            self.open[-1][1].append(data)

    def add(self, text):
        self.found.append(Message(text.replace(VERSION, "{version}"), where=f"{self.name}:{self.getpos()[0]}"))


# A JavaScript string literal, single- or double-quoted.
LITERAL = r"""(?:"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*')"""
# Literals joined by +, over lines.
JOINED = LITERAL + r"(?:\s*\+\s*" + LITERAL + r")*"
CALLS = {
    "t": re.compile(r"(?<![\w.$])(?:t|N_|phrase)\(\s*(" + JOINED + r")\s*[,)]"),
    "tn": re.compile(r"(?<![\w.$])(?:tn\(\s*(" + JOINED + r")\s*,\s*(" + JOINED + r")\s*,|N_n\(\s*(" + JOINED +
                     r")\s*,\s*(" + JOINED + r")\s*\))"),
    "say": re.compile(r"(?<![\w.$])say\([^,;]*,\s*(" + JOINED + r")\s*[,)]"),
    "tc": re.compile(r"(?<![\w.$])(?:tc|phraseIn)\(\s*(" + JOINED + r")\s*,\s*(" + JOINED + r")\s*[,)]"),
}
ESCAPES = {"n": "\n", "t": "\t", "\\": "\\", "'": "'", '"': '"', "\n": ""}


def literal_value(joined):
    out = []
    for match in re.finditer(LITERAL, joined):
        body = match.group(0)[1:-1]
        i = 0
        while i < len(body):
            c = body[i]
            if c != "\\":
                out.append(c)
                i += 1
                continue
            e = body[i + 1]
            if e == "u":
                out.append(chr(int(body[i + 2:i + 6], 16)))
                i += 6
            elif e in ESCAPES:
                out.append(ESCAPES[e])
                i += 2
            else:
                fail(f"an escape \\{e} this reader does not know in {joined!r}")
    return "".join(out)


def script_messages(path, text):
    found = []
    line_of = lambda pos: text.count("\n", 0, pos) + 1  # noqa: E731
    for kind, pattern in CALLS.items():
        for match in pattern.finditer(text):
            where = f"{os.path.basename(path)}:{line_of(match.start())}"
            if kind in ("t", "say"):
                found.append(Message(literal_value(match.group(1)), where=where))
            elif kind == "tn":
                one, many = (match.group(1), match.group(2)) if match.group(1) else (match.group(3), match.group(4))
                found.append(Message(literal_value(one), plural=literal_value(many), where=where))
            else:
                found.append(Message(literal_value(match.group(2)), context=literal_value(match.group(1)), where=where))
    return found


def source_messages(sources):
    """Every message of the sources, in their order, each once."""
    found = [Message(msgid, context=context, where="catalogues.py") for context, msgid in BUILT_IN]
    for path in sources:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if path.endswith((".html", ".html.in")):
            parser = HtmlMessages(os.path.basename(path))
            parser.feed(text)
            parser.close()
            found += parser.found
        else:
            found += script_messages(path, text)
    unique = {}
    for message in found:
        seen = unique.get(message.key)
        if seen is None:
            unique[message.key] = message
        elif seen.plural != message.plural:
            fail(f"{message.where}: {message.msgid!r} has another plural than at {seen.where}")
        else:
            seen.where += " " + message.where
    return list(unique.values())


def template(messages):
    pot = polib.POFile(wrapwidth=100)
    pot.metadata = {
        "Project-Id-Version": "ZRM362/374/386/398 firmware updater web page",
        "MIME-Version": "1.0",
        "Content-Type": "text/plain; charset=UTF-8",
        "Content-Transfer-Encoding": "8bit",
        "Plural-Forms": "nplurals=INTEGER; plural=EXPRESSION;",
    }
    for m in messages:
        # Where it is, by file (lines move too often to name them).
        files = sorted({w.split(":")[0] for w in m.where.split()})
        entry = polib.POEntry(msgid=m.msgid, msgctxt=m.context, occurrences=[(f, "") for f in files])
        if m.plural is not None:
            entry.msgid_plural = m.plural
            entry.msgstr_plural = {0: "", 1: ""}
        placeholders = sorted(set(PLACEHOLDER.findall(m.msgid + (m.plural or ""))))
        if placeholders:
            entry.comment = "Keep these as they are: " + ", ".join("{%s}" % p for p in placeholders)
        pot.append(entry)
    return pot


# ---- the plural forms, as data ----------------------------------------------------

# The C expression of a Plural-Forms header, read as a tree of lists, never
# run as code: ["n"], a number, [operator, operand...], ["?:", c, a, b].
BINARY = [["||"], ["&&"], ["==", "!="], ["<", ">", "<=", ">="], ["+", "-"], ["*", "/", "%"]]
TOKEN = re.compile(r"\s*(\d+|n|\|\||&&|==|!=|<=|>=|[-+*/%<>!?:()])")


def plural_tree(expression):
    tokens, pos = [], 0
    while pos < len(expression.rstrip()):
        match = TOKEN.match(expression, pos)
        if not match:
            raise ValueError(f"cannot read {expression[pos:]!r}")
        tokens.append(match.group(1))
        pos = match.end()
    at = [0]

    def peek():
        return tokens[at[0]] if at[0] < len(tokens) else None

    def take(expected=None):
        token = peek()
        if token is None or (expected and token != expected):
            raise ValueError(f"expected {expected or 'more'} in {expression!r}")
        at[0] += 1
        return token

    def conditional():
        condition = binary(0)
        if peek() != "?":
            return condition
        take("?")
        then = conditional()
        take(":")
        return ["?:", condition, then, conditional()]

    def binary(level):
        if level == len(BINARY):
            return unary()
        left = binary(level + 1)
        while peek() in BINARY[level]:
            left = [take(), left, binary(level + 1)]
        return left

    def unary():
        token = take()
        if token == "!":
            return ["!", unary()]
        if token == "(":
            inner = conditional()
            take(")")
            return inner
        if token == "n":
            return ["n"]
        if token.isdigit():
            return int(token)
        raise ValueError(f"unexpected {token!r} in {expression!r}")

    tree = conditional()
    if peek() is not None:
        raise ValueError(f"left over {tokens[at[0]:]} in {expression!r}")
    return tree


def plural_eval(tree, n):
    """The tree's value for n, as C would compute it (as the page's i18n.js does)."""
    if isinstance(tree, int):
        return tree
    op, *args = tree
    if op == "n":
        return n
    if op == "?:":
        return plural_eval(args[1] if plural_eval(args[0], n) else args[2], n)
    if op == "!":
        return int(not plural_eval(args[0], n))
    a, b = (plural_eval(x, n) for x in args)
    if op in ("/", "%") and b == 0:
        return 0
    return {"||": lambda: int(bool(a or b)), "&&": lambda: int(bool(a and b)), "==": lambda: int(a == b),
            "!=": lambda: int(a != b), "<": lambda: int(a < b), ">": lambda: int(a > b), "<=": lambda: int(a <= b),
            ">=": lambda: int(a >= b), "+": lambda: a + b, "-": lambda: a - b, "*": lambda: a * b,
            "/": lambda: a // b, "%": lambda: a % b}[op]()


def plural_forms(po, name):
    header = po.metadata.get("Plural-Forms", "")
    match = re.fullmatch(r"\s*nplurals\s*=\s*(\d+)\s*;\s*plural\s*=\s*(.+?)\s*;?\s*", header)
    if not match:
        fail(f"{name}: its Plural-Forms header {header!r} is not \"nplurals=N; plural=EXPRESSION;\"")
    count = int(match.group(1))
    try:
        tree = plural_tree(match.group(2))
    except ValueError as error:
        fail(f"{name}: its plural expression: {error}")
    bad = [n for n in range(1000) if not 0 <= plural_eval(tree, n) < count]
    if bad:
        fail(f"{name}: its plural expression gives no form of the {count} for n = {bad[:5]}")
    return count, tree


# ---- the catalogues -----------------------------------------------------------------

def placeholders(text):
    return set(PLACEHOLDER.findall(text))


def check_catalogue(po, name, messages, count):
    """The problems of one catalogue against the messages, as lines."""
    problems = []
    entries = {(e.msgctxt, e.msgid): e for e in po if not e.obsolete}
    for m in messages:
        e = entries.get(m.key)
        label = repr(m.msgid) + (f" (context {m.context!r})" if m.context else "")
        if e is None:
            problems.append(f"{name} lacks the message {label}")
            continue
        if "fuzzy" in e.flags:
            problems.append(f"{name}: the translation of {label} is marked fuzzy: check it, then remove the mark")
            continue
        if m.plural is not None:
            forms = [e.msgstr_plural.get(i, "") for i in range(count)]
            if e.msgid_plural != m.plural or not all(forms):
                problems.append(f"{name}: {label} lacks its {count} plural forms")
                continue
            want = placeholders(m.plural)
            for form in forms:
                got = placeholders(form)
                # A form may leave the number out (a language's own word for "one", "two").
                if not (want - {"n"} <= got <= want):
                    problems.append(f"{name}: {label}'s form {form!r} has the placeholders {sorted(got)}, "
                                    f"not {sorted(want)}")
        else:
            if not e.msgstr:
                problems.append(f"{name}: {label} is not translated")
                continue
            want, got = placeholders(m.msgid), placeholders(e.msgstr)
            if want != got:
                problems.append(f"{name}: {label}'s translation {e.msgstr!r} has the placeholders {sorted(got)}, "
                                f"not {sorted(want)}")
    keys = {m.key for m in messages}
    for key in entries:
        if key not in keys and key != (None, ""):
            problems.append(f"{name} has {key[1]!r}, which the page no longer says: update the catalogues")
    direction = entries.get((DIRECTION_CONTEXT, "ltr"))
    if direction and direction.msgstr not in ("ltr", "rtl"):
        problems.append(f"{name}: the direction is {direction.msgstr!r}, not ltr or rtl")
    return problems


def language_code(po_name):
    """de.po -> de, pt_BR.po -> pt-BR: the page's (BCP 47) name of it."""
    return os.path.splitext(po_name)[0].replace("_", "-")


def table(po, messages, count, tree):
    entries = {(e.msgctxt, e.msgid): e for e in po if not e.obsolete}
    words = {}
    for m in messages:
        e = entries[m.key]
        key = (m.context + "\u0004" if m.context else "") + m.msgid
        words[key] = [e.msgstr_plural[i] for i in range(count)] if m.plural is not None else e.msgstr
    return {
        "name": entries[(NAME_CONTEXT, "English")].msgstr,
        "dir": entries[(DIRECTION_CONTEXT, "ltr")].msgstr,
        "plural": tree,
        "words": words,
    }


def script_json(value):
    """JSON that can stand inside a <script> element and a JavaScript source."""
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
    return text.replace("<", "\\u003c").replace("\u2028", "\\u2028").replace("\u2029", "\\u2029")


def write(path, text):
    partial = path + ".partial"
    with open(partial, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.replace(partial, path)


def catalogue_files(po_dir):
    return sorted(name for name in os.listdir(po_dir) if name.endswith(".po"))


def default_sources():
    """The page's sources: index.html.in and every script beside this file but i18n.js, which says none."""
    here = os.path.dirname(os.path.abspath(__file__))
    return [os.path.join(here, "index.html.in")] + sorted(
        os.path.join(here, name) for name in os.listdir(here) if name.endswith(".js") and name != "i18n.js")


def update(args):
    messages = source_messages(args.sources or default_sources())
    pot_path = os.path.join(args.po_dir, "messages.pot")
    template(messages).save(pot_path)
    for name in catalogue_files(args.po_dir):
        path = os.path.join(args.po_dir, name)
        subprocess.run(["msgmerge", "--quiet", "--update", "--backup=none", "--no-fuzzy-matching", "--width=100",
                        path, pot_path], check=True)
        print(f"{name}: {len(polib.pofile(path).untranslated_entries())} messages to translate")


def build(args):
    messages = source_messages(args.sources or default_sources())
    pot_path = os.path.join(args.po_dir, "messages.pot")
    pot = polib.pofile(pot_path)
    want = {(m.context, m.msgid, m.plural) for m in messages}
    have = {(e.msgctxt, e.msgid, e.msgid_plural or None) for e in pot}
    if want != have:
        lines = [f"  new: {k[1]!r}" for k in sorted(want - have, key=str)] + \
                [f"  gone: {k[1]!r}" for k in sorted(have - want, key=str)]
        fail("web/po/messages.pot is not what the page says:\n" + "\n".join(lines) +
             "\nRun python3 web/catalogues.py update (see web/po/README.md), then translate what is new.")
    names = catalogue_files(args.po_dir)
    if args.languages:
        chosen = [code for code in re.split(r"[;,\s]+", args.languages) if code and code != "en"]
        missing = [code for code in chosen if code.replace("-", "_") + ".po" not in names]
        if missing:
            fail(f"no catalogue in web/po for {', '.join(missing)}")
        names = [code.replace("-", "_") + ".po" for code in chosen]
    problems, tables = [], {}
    for name in names:
        po = polib.pofile(os.path.join(args.po_dir, name))
        count, tree = plural_forms(po, name)
        found = check_catalogue(po, name, messages, count)
        problems += found
        if not found:
            tables[language_code(name)] = table(po, messages, count, tree)
    if problems:
        fail("the catalogues do not hold the page's words:\n  " + "\n  ".join(problems))
    for code, words in tables.items():
        write(os.path.join(args.page_dir, f"messages-{code}.json"), script_json(words) + "\n")
    # The one-file page's copy: the English keys once, each language's words in their order.
    keys = sorted({key for words in tables.values() for key in words["words"]})
    carried = {"keys": keys, "languages": {
        code: {**{k: v for k, v in words.items() if k != "words"}, "words": [words["words"][key] for key in keys]}
        for code, words in tables.items()}}
    write(args.carried, f"globalThis.ZRM_CATALOGUES = {script_json(carried)};\n")
    with open(args.index_in, encoding="utf-8") as f:
        page = f.read()
    if page.count(MENU) != 1:
        fail(f"{args.index_in} should hold {MENU!r} once, in the language menu")
    options = ['<option value="en" lang="en">English</option>'] + [
        f'<option value="{code}" lang="{code}">{html_escape(words["name"])}</option>'
        for code, words in sorted(tables.items(), key=lambda item: item[0])]
    write(args.index_out, page.replace(MENU, "\n".join(options)))


def html_escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    up = commands.add_parser("update")
    up.add_argument("--po-dir", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "po"))
    up.add_argument("sources", nargs="*", help="default: index.html.in and the scripts beside this file")
    bu = commands.add_parser("build")
    bu.add_argument("--po-dir", required=True)
    bu.add_argument("--page-dir", required=True)
    bu.add_argument("--carried", required=True)
    bu.add_argument("--index-in", required=True)
    bu.add_argument("--index-out", required=True)
    bu.add_argument("--languages", default="")
    bu.add_argument("sources", nargs="*", help="default: as for update")
    args = parser.parse_args()
    (update if args.command == "update" else build)(args)


if __name__ == "__main__":
    main()
