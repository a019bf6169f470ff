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

// The cases of the backend's own save-rule tests (provider_save_rules_test.cpp), so the two cannot drift apart.
describe("the backend's provider and model rules", () => {
  const required = "Provider ID and name are required";
  const idChars = "Provider ID may contain only letters, numbers, hyphens and underscores";
  const url = "Provider URL must use HTTPS or loopback HTTP";

  test.each([
    ["letters digits hyphens underscores", "My-Provider_2", "Mine", "https://x", null],
    ["id of spaces", "   ", "Name", "https://x", required],
    ["empty name", "p", "", "https://x", required],
    ["name of unicode spaces", "p", "\u3000\u00a0", "https://x", required],
    ["blank id before bad url", "", "Name", "ftp://x", required],
    ["space inside id", "my provider", "Name", "https://x", idChars],
    ["untrimmed id is checked as received", " p", "Name", "https://x", idChars],
    ["dot in id", "a.b", "Name", "https://x", idChars],
    ["umlaut in id", "m\u00fcller", "Name", "https://x", idChars],
    ["bad id before bad url", "a/b", "Name", "", idChars],
    ["name with surrounding spaces", "p", " Name ", "https://x", null],
  ])("id and name: %s", (_label, id, name, base_url, message) => {
    expect(providerRuleError({ id, name, base_url })).toBe(message);
  });

  test.each([
    ["https anything", "https://api.example.com/v1", true],
    ["https bare prefix", "https://", true],
    ["loopback address with port and path", "http://127.0.0.1:11434/v1", true],
    ["loopback address alone", "http://127.0.0.1", true],
    ["loopback address with query", "http://127.0.0.1?x", true],
    ["loopback address with fragment", "http://127.0.0.1#x", true],
    ["localhost alone", "http://localhost", true],
    ["localhost with port", "http://localhost:8080", true],
    ["localhost with path", "http://localhost/v1", true],
    ["user part after port-like text", "http://localhost:80@evil.example/", false],
    ["at sign after path is fine", "http://localhost/a@b", true],
    ["local network address", "http://192.168.1.10:8080", false],
    ["other loopback address", "http://127.0.0.2:8080", false],
    ["https in capitals", "HTTPS://api.example.com", false],
    ["http in capitals", "HTTP://localhost", false],
    ["localhost in capitals", "http://LOCALHOST:8080", false],
    ["longer name after localhost", "http://localhost.example.com", false],
    ["longer name after address", "http://127.0.0.1.nip.io", false],
    ["localhost prefix of a name", "http://localhostx", false],
    ["user part before localhost", "http://user@localhost:8080", false],
    ["user part before address", "http://a:b@127.0.0.1", false],
    ["ipv6 loopback is not allowed", "http://[::1]:8080", false],
    ["other scheme", "ftp://localhost", false],
    ["leading space", " https://api.example.com", false],
    ["empty", "", false],
  ])("base URL: %s", (_label, base_url, passes) => {
    expect(isAllowedProviderUrl(base_url)).toBe(passes);
    expect(providerRuleError({ id: "p", name: "P", base_url })).toBe(passes ? null : url);
  });

  test("white space is Unicode White_Space, as the backend trims it", () => {
    expect(trimWhiteSpace("\u0085\u3000 id \u2029")).toBe("id");
    expect(trimWhiteSpace("\ufeffid")).toBe("\ufeffid");
  });

  test("model checks in order", () => {
    const model = (patch: Partial<ReturnType<typeof newModelDraft>>) => ({
      ...newModelDraft("p"),
      id: "m",
      name: "M",
      model_id: "up",
      ...patch,
    });
    const config = { providers: [{ id: "p" }], models: [model({ id: "other", model_id: " up " })] };
    expect(modelRuleError(model({ id: "fresh", model_id: "new" }), config)).toBeNull();
    expect(modelRuleError(model({ name: "\u3000" }), config)).toBe("Model ID, provider model ID and name are required");
    expect(modelRuleError(model({ provider_id: "gone" }), config)).toBe("Select an existing provider");
    expect(modelRuleError(model({ model_id: "up" }), config)).toBe("This model ID already exists for this provider.");
    expect(modelRuleError(model({ id: "other", model_id: "up", input_cost_per_million: -0.5 }), config)).toBe(
      "Model pricing cannot be negative",
    );
    expect(modelRuleError(model({ id: "fresh", model_id: "new", cache_cost_per_million: Number.NaN }), config)).toBe(
      "Model pricing cannot be negative",
    );
  });
});
