import { describe, expect, test } from "vitest";
import { PRESETS, applyPreset, detectPreset, newProviderDraft, normalizeApiType, sameTest, testEndpoint, testFingerprint } from "../../src/lib/providers";

describe("presets", () => {
  test("the table, in order", () => {
    expect(PRESETS.map((p) => [p.id, p.name, p.kind, p.baseUrl])).toEqual([
      ["openai", "OpenAI", "openai_compatible", "https://api.openai.com/v1"],
      ["deepseek", "DeepSeek", "openai_compatible", "https://api.deepseek.com"],
      ["openrouter", "OpenRouter", "openrouter", "https://openrouter.ai/api"],
      ["ollama", "Ollama", "ollama", "http://127.0.0.1:11434"],
      ["custom-openai", "OpenAI Compatible", "openai_compatible", ""],
      ["custom-anthropic", "Anthropic Compatible", "openai_compatible", ""],
    ]);
  });

  test.each([
    ["stored preset wins over the URL", { preset: "deepseek", base_url: "https://openrouter.ai/api", api_type: "" }, "deepseek"],
    ["unknown stored preset falls back to the URL", { preset: "gone", base_url: "https://openrouter.ai/api/v1", api_type: "" }, "openrouter"],
    ["URL prefix", { preset: "", base_url: "http://127.0.0.1:11434/v1", api_type: "" }, "ollama"],
    ["messages API without a matching URL", { preset: "", base_url: "https://llm.example.com", api_type: "messages" }, "custom-anthropic"],
    ["other APIs without a matching URL", { preset: "", base_url: "https://llm.example.com", api_type: "responses" }, "custom-openai"],
    ["empty URL with messages is still Anthropic compatible", { preset: "", base_url: "", api_type: "messages" }, "custom-anthropic"],
  ])("detection: %s", (_l, provider, expected) => {
    expect(detectPreset(provider).id).toBe(expected);
  });

  test("choosing a preset sets kind, URL and type, clears the test model, names and proposes an id", () => {
    const draft = { ...newProviderDraft(), test_model: "gpt-4o", name: "Mine", id: "mine" };
    const custom = applyPreset(draft, PRESETS[5], true);
    expect(custom).toMatchObject({ preset: "custom-anthropic", kind: "openai_compatible", base_url: "", api_type: "messages", test_model: "", name: "Custom", id: "custom" });
    const router = applyPreset(draft, PRESETS[2], true);
    expect(router).toMatchObject({ kind: "openrouter", base_url: "https://openrouter.ai/api", api_type: "chat_completions", name: "OpenRouter", id: "openrouter" });
    expect(applyPreset(draft, PRESETS[4], false)).toMatchObject({ name: "Custom", id: "mine", api_type: "chat_completions" });
  });
});

describe("API type and test endpoint", () => {
  test.each([
    ["responses", "responses"],
    ["messages", "messages"],
    ["chat_completions", "chat_completions"],
    ["chat/completions", "chat_completions"],
    ["", "chat_completions"],
    ["gemini", "chat_completions"],
  ])("%s is shown and saved as %s", (input, expected) => {
    expect(normalizeApiType(input)).toBe(expected);
  });

  test.each([
    ["https://api.openai.com/v1", "chat_completions", "https://api.openai.com/v1/chat/completions"],
    ["  https://api.deepseek.com/ ", "", "https://api.deepseek.com/v1/chat/completions"],
    ["https://openrouter.ai/api", "responses", "https://openrouter.ai/api/v1/responses"],
    ["https://x.example/v1///", "messages", "https://x.example/v1/messages"],
    ["https://x.example/v1beta", "messages", "https://x.example/v1beta/v1/messages"],
    ["", "", "/v1/chat/completions"],
  ])("%s with %s reaches %s", (base, api, expected) => {
    expect(testEndpoint(base, api)).toBe(expected);
  });
});

describe("adding the test model on save", () => {
  const draft = { ...newProviderDraft(), test_model: "gpt-4o-mini" };
  const tested = testFingerprint(draft, "sk-1");
  test.each([
    ["same settings", {}, "sk-1", true],
    ["another base URL", { base_url: "https://other.example/v1" }, "sk-1", false],
    ["another API type", { api_type: "responses" }, "sk-1", false],
    ["another kind", { kind: "openrouter" as const }, "sk-1", false],
    ["another test model", { test_model: "gpt-4o" }, "sk-1", false],
    ["another key", {}, "sk-2", false],
  ])("%s", (_l, patch, key, expected) => {
    expect(sameTest(tested, testFingerprint({ ...draft, ...patch }, key))).toBe(expected);
  });
  test("no successful test", () => {
    expect(sameTest(null, tested)).toBe(false);
  });
});
