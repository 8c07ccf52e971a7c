// The page's words in the owner's language: English in the sources, the
// other languages from the catalogues (web/po/*.po, turned by
// catalogues.py into messages-LANG.json beside the page and into
// globalThis.ZRM_CATALOGUES in the one-file page). The language is the
// one chosen in the page's menu before (kept in the browser's storage),
// else the first of the browser's preferred languages the page has, else
// English.
//
//   t("Block {n} of {total}", { n, total })        a message, numbers as the language writes them
//   tn("{n} device", "{n} devices", count, args)   the plural form the language's rule picks
//   tc("context", "message", args)                 a message whose English says more than one thing
//   N_("message"), N_n("one", "many")              mark a message a table holds, said where shown
//   phrase(msgid, values)                          a message with its values, said when made a string
//   say(element, "message", args)                  the element's text, in the language shown now and later
//   showWords(element, render)                        render() now and again when the language changes

const LANGUAGE_KEY = "zrm-updater-language";

let shownLanguage = "en";
let shownCatalogue = null; // { name, dir, plural, words } of the language, null for English
const liveWords = new Map(); // element -> how its words are made
let htmlWords = []; // the elements of the page's HTML marked data-t, with their English
let wordsVersion = "";

export const N_ = (msgid) => msgid;
// Marks a message with a plural, [singular, plural], for phrase() where shown.
export const N_n = (singular, plural) => [singular, plural];

// A message with its values, said in the language shown whenever it is made
// a string (so that what holds it says it anew after a change of language).
// msgid: a message, or [singular, plural] said for values.count. Values
// that are phrases are said in the same language; others as they are.
class Phrase {
  constructor(msgid, values = {}, context = null) {
    this.msgid = msgid;
    this.values = values;
    this.context = context;
  }

  toString() {
    const values = {};
    for (const [name, value] of Object.entries(this.values)) {
      values[name] = value instanceof Phrase || (value && value.joined) ? String(value) : value;
    }
    if (Array.isArray(this.msgid)) return tn(this.msgid[0], this.msgid[1], values.count, values);
    return this.context ? tc(this.context, this.msgid, values) : t(this.msgid, values);
  }
}
export const phrase = (msgid, values) => new Phrase(msgid, values);
export const phraseIn = (context, msgid, values) => new Phrase(msgid, values, context);
// Phrases and messages said one after the other, with a space between.
export const joined = (...parts) => ({
  joined: true,
  toString: () => parts.filter(Boolean).map(words).filter(Boolean).join(" "),
});
// A message, a phrase or a joining, said in the language shown.
export function words(x) {
  if (x === null || x === undefined) return "";
  return typeof x === "string" ? t(x) : String(x);
}

// The value of a plural rule's tree (catalogues.py reads the catalogue's
// C expression into it) for n, as C computes it.
export function pluralIndex(tree, n) {
  if (typeof tree === "number") return tree;
  const [op, a, b, c] = tree;
  if (op === "n") return n;
  if (op === "?:") return pluralIndex(pluralIndex(a, n) ? b : c, n);
  if (op === "!") return pluralIndex(a, n) ? 0 : 1;
  const x = pluralIndex(a, n);
  const y = pluralIndex(b, n);
  switch (op) {
    case "||": return x || y ? 1 : 0;
    case "&&": return x && y ? 1 : 0;
    case "==": return x === y ? 1 : 0;
    case "!=": return x !== y ? 1 : 0;
    case "<": return x < y ? 1 : 0;
    case ">": return x > y ? 1 : 0;
    case "<=": return x <= y ? 1 : 0;
    case ">=": return x >= y ? 1 : 0;
    case "+": return x + y;
    case "-": return x - y;
    case "*": return x * y;
    case "/": return y === 0 ? 0 : Math.trunc(x / y);
    case "%": return y === 0 ? 0 : x % y;
    default: return 0;
  }
}

let numberFormat = null;
function wordsNumber(value) {
  try {
    if (!numberFormat || numberFormat.language !== shownLanguage) {
      numberFormat = { language: shownLanguage, format: new Intl.NumberFormat(shownLanguage) };
    }
    return numberFormat.format.format(value);
  } catch (error) {
    return String(value);
  }
}

// {name} in text replaced by args[name]; numbers written as the language writes them.
function fillWords(text, args = {}) {
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) => {
    if (name === "version" && !(name in args)) return wordsVersion;
    if (!(name in args)) return whole;
    const value = args[name];
    return typeof value === "number" ? wordsNumber(value) : String(value);
  });
}

function wordsOf(key) {
  const words = shownCatalogue && shownCatalogue.words[key];
  return words === undefined ? null : words;
}

export function t(msgid, args) {
  const words = wordsOf(msgid);
  return fillWords(typeof words === "string" ? words : msgid, args);
}

export function tc(context, msgid, args) {
  const words = wordsOf(context + "\u0004" + msgid);
  return fillWords(typeof words === "string" ? words : msgid, args);
}

export function tn(singular, plural, count, args = {}) {
  const forms = wordsOf(singular);
  const all = { n: count, ...args };
  if (Array.isArray(forms)) {
    const i = pluralIndex(shownCatalogue.plural, count);
    return fillWords(forms[Math.min(Math.max(i, 0), forms.length - 1)], all);
  }
  return fillWords(count === 1 ? singular : plural, all);
}

export function currentLanguage() {
  return shownLanguage;
}

// The first of the preferred languages (BCP 47 tags) the page has: the
// same tag, else the same language in the same script (de-AT -> de,
// pt-PT -> pt-BR, but zh-TW, written in traditional characters, not
// zh-CN); "en" when none is.
export function chooseLanguage(preferred, available) {
  const have = available.map((code) => code.toLowerCase());
  const base = (tag) => {
    try {
      const locale = new Intl.Locale(tag).maximize();
      return `${locale.language}-${locale.script}`;
    } catch (error) {
      return tag.toLowerCase().split("-")[0];
    }
  };
  for (const tag of preferred || []) {
    if (!tag) continue;
    const exact = have.indexOf(tag.toLowerCase());
    if (exact >= 0) return available[exact];
    const near = available.findIndex((code) => base(code) === base(tag));
    if (near >= 0) return available[near];
  }
  return "en";
}

// Right to left for the languages the catalogue says are written so.
function writingDirection() {
  return shownCatalogue && shownCatalogue.dir === "rtl" ? "rtl" : "ltr";
}

function keptLanguage() {
  try {
    return localStorage.getItem(LANGUAGE_KEY);
  } catch (error) {
    return null;
  }
}

function keepLanguage(code) {
  try {
    localStorage.setItem(LANGUAGE_KEY, code);
  } catch (error) {
    // Storage refused (a private window's limits): the choice lasts for this visit.
  }
}

async function loadCatalogue(code) {
  if (code === "en") return null;
  // The one-file page carries every language: the English keys once, each language's words in their order.
  const carried = globalThis.ZRM_CATALOGUES;
  if (carried) {
    const one = carried.languages[code];
    if (!one) return null;
    const words = {};
    carried.keys.forEach((key, i) => {
      words[key] = one.words[i];
    });
    return { ...one, words };
  }
  try {
    const response = await fetch(new URL(`messages-${code}.json`, document.baseURI));
    return response.ok ? await response.json() : null;
  } catch (error) {
    return null;
  }
}

// ---- the page's own HTML -------------------------------------------------------

// An element marked data-t says its English with its child elements in
// it as {1}, {2}, ...; the version as {version}.
function englishOfElement(element) {
  const children = [];
  let text = "";
  for (const node of element.childNodes) {
    if (node.nodeType === 3) text += node.nodeValue;
    else if (node.nodeType === 1) {
      children.push(node);
      text += `{${children.length}}`;
    }
  }
  text = text.replace(/\s+/g, " ").trim();
  if (wordsVersion) text = text.split(wordsVersion).join("{version}");
  return { element, key: text, children };
}

function englishOfAttributes(element) {
  return (element.dataset.tAttrs || "").split(/\s+/).filter(Boolean).map((name) => {
    let key = element.getAttribute(name) || "";
    if (wordsVersion) key = key.split(wordsVersion).join("{version}");
    return { name, key };
  });
}

// An element's English in this language, unless a script has given it
// other words since (those say themselves through showWords()).
function translateElement({ element, key, children }) {
  const parts = t(key).split(/\{(\d+)\}/);
  const nodes = parts.map((part, i) => (i % 2 ? children[Number(part) - 1] : document.createTextNode(part)));
  element.replaceChildren(...nodes.filter(Boolean));
}

function applyLanguage() {
  const root = document.documentElement;
  root.lang = shownLanguage;
  root.dir = writingDirection();
  const mine = htmlWords.filter(
    (item) => !liveWords.has(item.element) && (item.shown === undefined || item.element.textContent === item.shown)
  );
  for (const item of mine) {
    // The HTML's own English, the first time the page is shown in English, stays as it is.
    if (item.key && (shownCatalogue || item.shown !== undefined)) translateElement(item);
    for (const { name, key } of item.attributes) item.element.setAttribute(name, t(key));
  }
  for (const item of htmlWords) item.shown = item.element.textContent;
  // The elements of these keep their English children, which they show again in this language.
  for (const [element, render] of liveWords) {
    if (element.isConnected) render(element);
    else liveWords.delete(element);
  }
  const menu = document.getElementById("language");
  if (menu) menu.value = shownLanguage;
}

// Shows an element's words now and after each change of language.
export function showWords(element, render) {
  liveWords.set(element, render);
  render(element);
}

// Sets an element's text to a message (with its values), a phrase or a joining.
export function say(element, msgid, args) {
  showWords(element, (e) => {
    e.textContent = args ? t(msgid, args) : words(msgid);
  });
}

async function useLanguage(code) {
  const words = await loadCatalogue(code);
  shownLanguage = words || code === "en" ? code : "en";
  shownCatalogue = words;
  applyLanguage();
}

// The page's languages (its menu's), the one to show chosen and loaded,
// and the menu made to change it. Resolves once the page speaks it.
export async function startLanguages({ onChange = () => {} } = {}) {
  const root = document.documentElement;
  wordsVersion = root.dataset.version || "";
  htmlWords = [...document.querySelectorAll("[data-t], [data-t-attrs]")].map((element) => ({
    ...(element.hasAttribute("data-t") ? englishOfElement(element) : { element, key: "", children: [] }),
    attributes: englishOfAttributes(element),
  }));
  const menu = document.getElementById("language");
  const available = menu ? [...menu.options].map((option) => option.value) : ["en"];
  const kept = keptLanguage();
  const code = kept && available.includes(kept) ? kept : chooseLanguage(navigator.languages || [navigator.language], available);
  await useLanguage(code);
  if (menu) {
    menu.addEventListener("change", async () => {
      keepLanguage(menu.value);
      await useLanguage(menu.value);
      onChange(shownLanguage);
    });
  }
  return shownLanguage;
}
