#!/usr/bin/env python3
"""The page's catalogues (web/po) and catalogues.py, which checks them and
turns them into what the page loads.

Usage: catalogues_test.py NODE PAGE_DIR

- A catalogue that lacks a message, leaves one untranslated or fuzzy, gives
  one other placeholders or keeps one the page no longer says, and a
  template that is not what the page's sources say, each stop the build
  with a line that names it; the catalogues as committed pass.
- The plural rules read from the Plural-Forms headers (never run as code)
  pick the form Python's own gettext picks from the same catalogue compiled
  by msgfmt, for every language and for rules with every operator (Arabic's,
  Russian's, Polish's); i18n.js's reading of the same trees picks the same
  forms; a header that is not an expression of n is refused.
- i18n.js: the language chosen from the browser's preferred ones, a
  message's placeholders filled, its plural forms picked.
"""
import gettext
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
WEB = os.path.join(SOURCE, "web")
sys.dont_write_bytecode = True
sys.path.insert(0, WEB)
import catalogues  # noqa: E402
import polib  # noqa: E402

RULES = {
    "arabic": "nplurals=6; plural=(n==0 ? 0 : n==1 ? 1 : n==2 ? 2 : n%100>=3 && n%100<=10 ? 3 : n%100>=11 ? 4 : 5);",
    "russian": "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);",
    "polish": "nplurals=3; plural=(n==1 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);",
    "odd": "nplurals=2; plural=!(n - 2 * (n / 2)) + 0 * n;",
}
NUMBERS = list(range(0, 230)) + [1000, 1001, 1011, 1021, 100000]

failures = []


def check(condition, text):
    if not condition:
        failures.append(text)


def build(po_dir, out, sources=None):
    """catalogues.py build over PO_DIR: (exit status, its message)."""
    os.makedirs(out, exist_ok=True)
    command = [sys.executable, "-B", os.path.join(WEB, "catalogues.py"), "build", "--po-dir", po_dir,
               "--page-dir", out, "--carried", os.path.join(out, "all.js"),
               "--index-in", os.path.join(WEB, "index.html.in"), "--index-out", os.path.join(out, "index.html")]
    result = subprocess.run(command + (sources or []), capture_output=True, text=True)
    return result.returncode, result.stderr


def faults(scratch):
    """Each fault of a catalogue, in a copy of web/po: the build stops and names it."""
    pot = polib.pofile(os.path.join(WEB, "po", "messages.pot"))
    with_args = next((e for e in pot if catalogues.placeholders(e.msgid) and not e.msgid_plural), None)
    plain = next(e for e in pot if not e.msgctxt and not e.msgid_plural and not catalogues.placeholders(e.msgid))

    def lacks(po):
        po.remove(po.find(plain.msgid))
        return f"lacks the message {plain.msgid!r}"

    def untranslated(po):
        po.find(plain.msgid).msgstr = ""
        return "is not translated"

    def fuzzy(po):
        po.find(plain.msgid).flags.append("fuzzy")
        return "marked fuzzy"

    def other_placeholder(po):
        if with_args is None:
            e = po.find(plain.msgid)
            e.msgstr += " {count}"
        else:
            e = po.find(with_args.msgid)
            name = sorted(catalogues.placeholders(with_args.msgid))[0]
            e.msgstr = e.msgstr.replace("{%s}" % name, "{%s_x}" % name)
        return "has the placeholders"

    def stale(po):
        po.append(polib.POEntry(msgid="A line the page no longer says", msgstr="Eine alte Zeile"))
        return "no longer says"

    def bad_plural(po):
        po.metadata["Plural-Forms"] = "nplurals=2; plural=__import__('os').system('true');"
        return "its plural expression"

    def plural_out_of_range(po):
        po.metadata["Plural-Forms"] = "nplurals=2; plural=n;"
        return "gives no form"

    for fault in (lacks, untranslated, fuzzy, other_placeholder, stale, bad_plural, plural_out_of_range):
        po_dir = os.path.join(scratch, fault.__name__)
        shutil.copytree(os.path.join(WEB, "po"), po_dir)
        path = os.path.join(po_dir, "de.po")
        po = polib.pofile(path)
        expected = fault(po)
        po.save(path)
        status, said = build(po_dir, os.path.join(scratch, fault.__name__ + "-out"))
        check(status != 0 and "de.po" in said and expected in said,
              f"a catalogue that {fault.__name__.replace('_', ' ')}: the build ended {status} saying {said!r}")

    # A message in the page's scripts that the template lacks.
    script = os.path.join(scratch, "extra.js")
    with open(script, "w", encoding="utf-8") as f:
        f.write('say(t("A message of its own that no catalogue has"));\n')
    sources = [os.path.join(WEB, "index.html.in")] + sorted(
        os.path.join(WEB, n) for n in os.listdir(WEB) if n.endswith(".js") and n != "i18n.js")
    status, said = build(os.path.join(WEB, "po"), os.path.join(scratch, "new-out"), sources + [script])
    check(status != 0 and "messages.pot is not what the page says" in said and "A message of its own" in said,
          f"a message the template lacks: the build ended {status} saying {said!r}")

    status, said = build(os.path.join(WEB, "po"), os.path.join(scratch, "good-out"))
    check(status == 0, f"the catalogues as committed do not build: {said}")

    # A language written right to left, with six plural forms, added by a catalogue alone.
    po_dir = os.path.join(scratch, "with-ar")
    shutil.copytree(os.path.join(WEB, "po"), po_dir)
    po = polib.pofile(os.path.join(po_dir, "de.po"))
    po.metadata["Language"] = "ar"
    po.metadata["Plural-Forms"] = RULES["arabic"]
    for entry in po:
        if entry.msgid_plural:
            entry.msgstr_plural = {i: entry.msgstr_plural[min(i, 1)] for i in range(6)}
        if entry.msgctxt == catalogues.DIRECTION_CONTEXT:
            entry.msgstr = "rtl"
    po.save(os.path.join(po_dir, "ar.po"))
    out = os.path.join(scratch, "with-ar-out")
    status, said = build(po_dir, out)
    check(status == 0, f"a catalogue for ar does not build: {said}")
    if status == 0:
        with open(os.path.join(out, "messages-ar.json"), encoding="utf-8") as f:
            ar = json.load(f)
        with open(os.path.join(out, "index.html"), encoding="utf-8") as f:
            menu = f.read()
        listed = '<option value="ar" lang="ar">' in menu
        check(ar["dir"] == "rtl" and listed, f"a catalogue that says rtl: dir {ar['dir']!r}, in the menu: {listed}")


def plural_rules(scratch, node, page_dir):
    """Each language's rule and the rules of RULES: the tree's form for each n, in Python's gettext, here and in
    i18n.js."""
    trees = {}
    expected = {}
    for name in sorted(os.listdir(os.path.join(WEB, "po"))):
        if not name.endswith(".po"):
            continue
        po = polib.pofile(os.path.join(WEB, "po", name))
        count, tree = catalogues.plural_forms(po, name)
        trees[name] = tree
        expected[name] = [gettext.c2py(po.metadata["Plural-Forms"].split("plural=")[1].rstrip(";"))(n)
                          for n in NUMBERS]
    for name, header in RULES.items():
        po = polib.POFile()
        po.metadata = {"Plural-Forms": header, "Content-Type": "text/plain; charset=UTF-8"}
        entry = polib.POEntry(msgid="{n} device", msgid_plural="{n} devices")
        count = int(header.split(";")[0].split("=")[1])
        entry.msgstr_plural = {i: f"form {i} of {{n}}" for i in range(count)}
        po.append(entry)
        path = os.path.join(scratch, name + ".po")
        po.save(path)
        mo = path[:-3] + ".mo"
        subprocess.run(["msgfmt", "--check", "-o", mo, path], check=True, stderr=subprocess.DEVNULL)
        with open(mo, "rb") as f:
            compiled = gettext.GNUTranslations(f)
        expected[name] = [int(compiled.ngettext("{n} device", "{n} devices", n).split()[1]) for n in NUMBERS]
        _, trees[name] = catalogues.plural_forms(po, name)
    for name, tree in trees.items():
        mine = [catalogues.plural_eval(tree, n) for n in NUMBERS]
        check(mine == expected[name], f"{name}: the rule read gives {mine[:30]}..., gettext {expected[name][:30]}...")
    script = os.path.join(scratch, "plural.mjs")
    with open(script, "w", encoding="utf-8") as f:
        f.write(f"""
import {{ pluralIndex }} from {json.dumps(os.path.join(page_dir, "i18n.js"))};
const trees = {json.dumps(trees)};
const numbers = {json.dumps(NUMBERS)};
const out = {{}};
for (const [name, tree] of Object.entries(trees)) out[name] = numbers.map((n) => pluralIndex(tree, n));
console.log(JSON.stringify(out));
""")
    seen = json.loads(subprocess.run([node, script], capture_output=True, text=True, check=True).stdout)
    for name in trees:
        check(seen[name] == expected[name], f"{name}: i18n.js picks {seen[name][:30]}..., gettext "
              f"{expected[name][:30]}...")
    try:
        catalogues.plural_tree("n == 1 ? 0 : exit(1)")
        check(False, "a rule that calls something was read")
    except ValueError:
        pass


def runtime(scratch, node, page_dir):
    """i18n.js in node: the language chosen, a message's placeholders, its plural forms."""
    script = os.path.join(scratch, "runtime.mjs")
    with open(script, "w", encoding="utf-8") as f:
        f.write(f"""
import {{ chooseLanguage, t, tn }} from {json.dumps(os.path.join(page_dir, "i18n.js"))};
const have = ["en", "de", "es", "fr", "ja", "pt-BR", "zh-CN"];
const cases = [
  [["de-AT", "en"], "de"], [["en-GB", "de"], "en"], [["pt-PT"], "pt-BR"], [["pt"], "pt-BR"],
  [["zh-TW", "ja"], "ja"], [["zh-Hant", "fr-CA"], "fr"], [["zh"], "zh-CN"], [["zh-Hans-SG"], "zh-CN"],
  [["ko", "nl"], "en"], [[], "en"], [["JA-jp"], "ja"], [["es-419"], "es"], [["", "not a tag!"], "en"],
];
const out = cases.map(([preferred, want]) => [preferred, want, chooseLanguage(preferred, have)]);
console.log(JSON.stringify({{
  chosen: out,
  filled: t("Block {{n}} of {{total}}, {{left}}", {{ n: 3, total: 213, left: "x" }}),
  one: tn("{{n}} device", "{{n}} devices", 1), many: tn("{{n}} device", "{{n}} devices", 1234),
}}));
""")
    seen = json.loads(subprocess.run([node, script], capture_output=True, text=True, check=True).stdout)
    for preferred, want, got in seen["chosen"]:
        check(got == want, f"the browser's languages {preferred}: the page chose {got!r}, expected {want!r}")
    check(seen["filled"] == "Block 3 of 213, x", f"a message's placeholders filled: {seen['filled']!r}")
    check((seen["one"], seen["many"]) == ("1 device", "1,234 devices"),
          f"English's plural forms: {seen['one']!r}, {seen['many']!r}")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    node, page_dir = sys.argv[1], os.path.abspath(sys.argv[2])
    with tempfile.TemporaryDirectory(prefix="web-catalogues-") as scratch:
        faults(scratch)
        plural_rules(scratch, node, page_dir)
        runtime(scratch, node, page_dir)
    for failure in failures:
        print("FAIL", failure)
    if not failures:
        print("the catalogues and their checks hold")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
