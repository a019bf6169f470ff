// Texts are written in English and looked up in the Chinese dictionary when Chinese is in
// effect. Backend messages go through the same lookup; dictionary keys holding "{}" are
// the backend's fill-in templates, matched as patterns so filled messages translate too.

import type { Language } from "./preferences";
import { zhCN } from "./dict.zh-CN";
import { BACKEND_MESSAGES } from "./backendMessages";

export type Params = Record<string, string | number | null | undefined>;

let current: Language = "en";

export function setLanguage(language: Language) {
  current = language;
}

export function getLanguage(): Language {
  return current;
}

interface Template {
  pattern: RegExp;
  translation: string;
}

function escapeRegExp(text: string) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

function buildTemplates(dict: Record<string, string>): Template[] {
  return Object.keys(dict)
    .filter((key) => key.includes("{}"))
    .map((key) => ({
      pattern: new RegExp("^" + key.split("{}").map(escapeRegExp).join("([\\s\\S]*?)") + "$"),
      translation: dict[key],
    }));
}

const templateCache = new WeakMap<Record<string, string>, Template[]>();
const backendCache = new WeakMap<Record<string, string>, Record<string, string>>();

/** The entries of `dict` for backend messages only. */
function backendEntries(dict: Record<string, string>): Record<string, string> {
  let entries = backendCache.get(dict);
  if (!entries) {
    entries = Object.fromEntries(
      BACKEND_MESSAGES.filter((m) => Object.prototype.hasOwnProperty.call(dict, m)).map((m) => [m, dict[m]]),
    );
    backendCache.set(dict, entries);
  }
  return entries;
}

// The backend builds some texts from others (a routing reason inside a reason, a list
// of task signals): a filled-in part that is itself a backend message, or a list of
// them, is translated too. Any other value (a model, route or file name) stays as sent.
const MAX_NESTING = 3;

function filledPart(value: string, dict: Record<string, string>, depth: number): string {
  if (!value || depth >= MAX_NESTING) return value;
  const inner = backendEntries(dict);
  const whole = lookup(value, inner, depth + 1);
  if (whole !== null) return whole;
  const parts = value.split(", ");
  if (parts.length < 2) return value;
  const translated = parts.map((p) => lookup(p, inner, depth + 1));
  return translated.every((p) => p !== null) ? translated.join("、") : value;
}

/** The dictionary entry for a text, or the filled template, or null. */
export function lookup(text: string, dict: Record<string, string> = zhCN, depth = 0): string | null {
  if (Object.prototype.hasOwnProperty.call(dict, text)) return dict[text];
  let templates = templateCache.get(dict);
  if (!templates) {
    templates = buildTemplates(dict);
    templateCache.set(dict, templates);
  }
  for (const { pattern, translation } of templates) {
    const match = pattern.exec(text);
    if (match) {
      let i = 1;
      return translation.replace(/\{\}/g, () => filledPart(match[i++] ?? "", dict, depth));
    }
  }
  return null;
}

export function fill(text: string, params?: Params): string {
  if (!params) return text;
  return text.replace(/\{([A-Za-z_][A-Za-z0-9_]*)\}/g, (whole, name: string) => {
    const value = params[name];
    return value === undefined || value === null ? whole : String(value);
  });
}

export function translate(text: string, language: Language, params?: Params, dict: Record<string, string> = zhCN) {
  const base = language === "zh-CN" ? (lookup(text, dict) ?? text) : text;
  return fill(base, params);
}

/** Translates a UI text in the current language. */
export function t(text: string, params?: Params): string {
  return translate(text, current, params);
}

/**
 * The English text for one (`one`) or any other count (`other`), translated and filled
 * with `count` and `params`; Chinese has one form for both.
 */
export function tn(one: string, other: string, count: number, params?: Params): string {
  return t(count === 1 ? one : other, { count, ...params });
}

/** Translates a text that came from the backend (an error or a result message). */
export function tb(text: string): string {
  return translate(text, current);
}

export function errorText(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  return tb(text);
}
