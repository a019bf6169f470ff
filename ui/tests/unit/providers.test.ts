import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, test } from "vitest";
import {
  PRESETS,
  applyPreset,
  detectPreset,
  isAllowedProviderUrl,
  modelRuleError,
  newModelDraft,
  newProviderDraft,
  normalizeApiType,
  providerRuleError,
  sameTest,
  testEndpoint,
  testFingerprint,
  trimWhiteSpace,
} from "../../src/lib/providers";
import type { Model } from "../../src/lib/types";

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
    [
      "stored preset wins over the URL",
      { preset: "deepseek", base_url: "https://openrouter.ai/api", api_type: "" },
      "deepseek",
    ],
    [
      "unknown stored preset falls back to the URL",
      { preset: "gone", base_url: "https://openrouter.ai/api/v1", api_type: "" },
      "openrouter",
    ],
    ["URL prefix", { preset: "", base_url: "http://127.0.0.1:11434/v1", api_type: "" }, "ollama"],
    [
      "messages API without a matching URL",
      { preset: "", base_url: "https://llm.example.com", api_type: "messages" },
      "custom-anthropic",
    ],
    [
      "other APIs without a matching URL",
      { preset: "", base_url: "https://llm.example.com", api_type: "responses" },
      "custom-openai",
    ],
    [
      "empty URL with messages is still Anthropic compatible",
      { preset: "", base_url: "", api_type: "messages" },
      "custom-anthropic",
    ],
  ])("detection: %s", (_l, provider, expected) => {
    expect(detectPreset(provider).id).toBe(expected);
  });

  test("choosing a preset sets kind, URL and type, clears the test model, names and proposes an id", () => {
    const draft = { ...newProviderDraft(), test_model: "gpt-4o", name: "Mine", id: "mine" };
    const custom = applyPreset(draft, PRESETS[5], true);
    expect(custom).toMatchObject({
      preset: "custom-anthropic",
      kind: "openai_compatible",
      base_url: "",
      api_type: "messages",
      test_model: "",
      name: "Custom",
      id: "custom",
    });
    const router = applyPreset(draft, PRESETS[2], true);
    expect(router).toMatchObject({
      kind: "openrouter",
      base_url: "https://openrouter.ai/api",
      api_type: "chat_completions",
      name: "OpenRouter",
      id: "openrouter",
    });
    expect(applyPreset(draft, PRESETS[4], false)).toMatchObject({
      name: "Custom",
      id: "mine",
      api_type: "chat_completions",
    });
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

// The cases the backend's own save-rule tests read too, so the two cannot drift apart.
interface SharedCases {
  providers: { label: string; id: string; name: string; base_url: string; message: string | null }[];
  base_urls: { label: string; base_url: string; passes: boolean }[];
  models: {
    base: Model;
    provider_ids: string[];
    configured: Partial<Model>[];
    cases: { label: string; change: Partial<Model>; message: string | null }[];
  };
}
const shared: SharedCases = JSON.parse(readFileSync(join(__dirname, "../fixtures/provider_save_rules.json"), "utf8"));

describe("the backend's provider and model rules", () => {
  const url = "Provider URL must use HTTPS or loopback HTTP";

  test("the shared table is there", () => {
    expect(shared.providers.length).toBeGreaterThanOrEqual(10);
    expect(shared.base_urls.length).toBeGreaterThanOrEqual(20);
    expect(shared.models.cases.length).toBeGreaterThanOrEqual(15);
  });

  test.each(shared.providers.map((c) => [c.label, c]))("id and name: %s", (_label, c) => {
    expect(providerRuleError({ id: c.id, name: c.name, base_url: c.base_url })).toBe(c.message);
  });

  test.each(shared.base_urls.map((c) => [c.label, c]))("base URL: %s", (_label, c) => {
    expect(isAllowedProviderUrl(c.base_url)).toBe(c.passes);
    expect(providerRuleError({ id: "p", name: "P", base_url: c.base_url })).toBe(c.passes ? null : url);
  });

  test("white space is Unicode White_Space, as the backend trims it", () => {
    expect(trimWhiteSpace("\u0085\u3000 id \u2029")).toBe("id");
    expect(trimWhiteSpace("\ufeffid")).toBe("\ufeffid");
  });

  const model = (change: Partial<Model>): Model => ({
    ...newModelDraft(shared.models.base.provider_id),
    ...shared.models.base,
    ...change,
  });
  const config = {
    providers: shared.models.provider_ids.map((id) => ({ id })),
    models: shared.models.configured.map(model),
  };

  test.each(shared.models.cases.map((c) => [c.label, c]))("model: %s", (_label, c) => {
    expect(modelRuleError(model(c.change), config)).toBe(c.message);
  });

  test("model prices JSON cannot hold", () => {
    for (const price of [Number.NaN, Number.POSITIVE_INFINITY])
      expect(modelRuleError(model({ cache_cost_per_million: price }), config)).toBe("Model pricing cannot be negative");
  });
});
