// Texts are written in English and looked up in the Chinese dictionary when Chinese is in
// effect. Backend messages go through the same lookup; dictionary keys holding "{}" are
// the backend's fill-in templates, matched as patterns so filled messages translate too.

import type { Language } from "./preferences";
import { zhCN } from "./dict.zh-CN";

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

/** The dictionary entry for a text, or the filled template, or null. */
export function lookup(text: string, dict: Record<string, string> = zhCN): string | null {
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
      return translation.replace(/\{\}/g, () => match[i++] ?? "");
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
  const base = language === "zh-CN" ? lookup(text, dict) ?? text : text;
  return fill(base, params);
}

/** Translates a UI text in the current language. */
export function t(text: string, params?: Params): string {
  return translate(text, current, params);
}

/** Translates a text that came from the backend (an error or a result message). */
export function tb(text: string): string {
  return translate(text, current);
}

export function errorText(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  return tb(text);
}
