import { describe, expect, test } from "vitest";
import {
  DEFAULT_PREFERENCES,
  effectiveLanguage,
  effectiveTheme,
  isPreferencesEvent,
  parsePreferences,
  writePreferences,
} from "../../src/lib/preferences";

describe("stored preferences", () => {
  test.each([
    [
      "an unknown language keeps a valid theme",
      '{"language":"fr","theme":"dark"}',
      { ...DEFAULT_PREFERENCES, theme: "dark" },
    ],
    ["nothing stored", null, DEFAULT_PREFERENCES],
    ["unreadable JSON", "{language:", DEFAULT_PREFERENCES],
    ["an array", '["dark"]', DEFAULT_PREFERENCES],
    ["JSON null", "null", DEFAULT_PREFERENCES],
    [
      "each bad member falls back alone",
      '{"language":"zh-CN","theme":"blue","accent":"violet","autoCheckUpdates":"no"}',
      { language: "zh-CN", theme: "system", accent: "violet", autoCheckUpdates: true },
    ],
    ["case matters", '{"language":"ZH-cn","accent":"Orange"}', DEFAULT_PREFERENCES],
    [
      "automatic checks switched off",
      '{"autoCheckUpdates":false,"accent":"green"}',
      { ...DEFAULT_PREFERENCES, accent: "green", autoCheckUpdates: false },
    ],
  ])("%s", (_label, text, expected) => {
    expect(parsePreferences(text)).toEqual(expected);
  });

  test("a failed write reports false instead of throwing", () => {
    const full = {
      setItem: () => {
        throw new DOMException("quota", "QuotaExceededError");
      },
    } as unknown as Storage;
    expect(writePreferences(full, DEFAULT_PREFERENCES)).toBe(false);
    const saved: Record<string, string> = {};
    const ok = {
      setItem: (k: string, v: string) => {
        saved[k] = v;
      },
    } as unknown as Storage;
    expect(writePreferences(ok, { ...DEFAULT_PREFERENCES, theme: "light" })).toBe(true);
    expect(JSON.parse(saved["velmora.preferences.v1"]).theme).toBe("light");
  });

  test("storage events for the key or a cleared storage are taken over, others not", () => {
    expect(isPreferencesEvent({ key: "velmora.preferences.v1" })).toBe(true);
    expect(isPreferencesEvent({ key: null })).toBe(true);
    expect(isPreferencesEvent({ key: "velmora.agent.selections.v1" })).toBe(false);
  });
});

describe("effective language and theme", () => {
  test.each([
    ["zh-TW", "zh-CN"],
    ["zh", "zh-CN"],
    ["ZH-hk", "zh-CN"],
    ["zh-Hans-CN", "zh-CN"],
    ["en-GB", "en"],
    ["zhx", "en"],
    ["fr", "en"],
    ["", "en"],
  ])("system language with browser tag %s gives %s", (tag, expected) => {
    expect(effectiveLanguage("system", tag)).toBe(expected);
  });

  test("a chosen language ignores the browser", () => {
    expect(effectiveLanguage("en", "zh-CN")).toBe("en");
    expect(effectiveLanguage("zh-CN", "en-GB")).toBe("zh-CN");
  });

  test("system theme follows the colour-scheme preference", () => {
    expect(effectiveTheme("system", true)).toBe("dark");
    expect(effectiveTheme("system", false)).toBe("light");
    expect(effectiveTheme("light", true)).toBe("light");
  });
});
