// Display preferences kept in local storage; every member falls back on its own.

export const PREFERENCES_KEY = "velmora.preferences.v1";

export type LanguagePref = "system" | "en" | "zh-CN";
export type ThemePref = "system" | "light" | "dark";
export type Accent = "orange" | "blue" | "green" | "violet";
export type Language = "en" | "zh-CN";
export type Theme = "light" | "dark";

export interface Preferences {
  language: LanguagePref;
  theme: ThemePref;
  accent: Accent;
  autoCheckUpdates: boolean;
}

export const LANGUAGES: readonly LanguagePref[] = ["system", "en", "zh-CN"];
export const THEMES: readonly ThemePref[] = ["system", "light", "dark"];
export const ACCENTS: readonly Accent[] = ["orange", "blue", "green", "violet"];

export const DEFAULT_PREFERENCES: Preferences = {
  language: "system",
  theme: "system",
  accent: "orange",
  autoCheckUpdates: true,
};

function pick<T extends string>(value: unknown, allowed: readonly T[], fallback: T): T {
  return typeof value === "string" && (allowed as readonly string[]).includes(value) ? (value as T) : fallback;
}

/** Reads stored text; unreadable JSON or a non-object gives all defaults. */
export function parsePreferences(text: string | null | undefined): Preferences {
  if (text == null) return { ...DEFAULT_PREFERENCES };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { ...DEFAULT_PREFERENCES };
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) return { ...DEFAULT_PREFERENCES };
  const v = value as Record<string, unknown>;
  return {
    language: pick(v.language, LANGUAGES, DEFAULT_PREFERENCES.language),
    theme: pick(v.theme, THEMES, DEFAULT_PREFERENCES.theme),
    accent: pick(v.accent, ACCENTS, DEFAULT_PREFERENCES.accent),
    autoCheckUpdates:
      typeof v.autoCheckUpdates === "boolean" ? v.autoCheckUpdates : DEFAULT_PREFERENCES.autoCheckUpdates,
  };
}

export function effectiveLanguage(pref: LanguagePref, browserLanguage: string | undefined): Language {
  if (pref !== "system") return pref;
  return /^zh(-|$)/i.test(browserLanguage ?? "") ? "zh-CN" : "en";
}

export function effectiveTheme(pref: ThemePref, systemDark: boolean): Theme {
  if (pref !== "system") return pref;
  return systemDark ? "dark" : "light";
}

export function readPreferences(storage: Storage | undefined): Preferences {
  try {
    return parsePreferences(storage?.getItem(PREFERENCES_KEY));
  } catch {
    return { ...DEFAULT_PREFERENCES };
  }
}

/** Answers false when the storage refused the write (quota, disabled storage). */
export function writePreferences(storage: Storage | undefined, prefs: Preferences): boolean {
  try {
    if (!storage) return false;
    storage.setItem(PREFERENCES_KEY, JSON.stringify(prefs));
    return true;
  } catch {
    return false;
  }
}

export function applyToRoot(root: HTMLElement, language: Language, theme: Theme, accent: Accent) {
  root.lang = language;
  root.dataset.theme = theme;
  root.dataset.accent = accent;
  root.style.colorScheme = theme;
}

/** A storage event that concerns the preferences: this key changed, or storage was cleared. */
export function isPreferencesEvent(event: Pick<StorageEvent, "key">): boolean {
  return event.key === PREFERENCES_KEY || event.key === null;
}
