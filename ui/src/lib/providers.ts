// Provider presets, preset detection, and the provider dialog's rules.

import type { Model, Provider, ProviderKind } from "./types";

export interface Preset {
  id: string;
  name: string;
  kind: ProviderKind;
  baseUrl: string;
}

export const PRESETS: readonly Preset[] = [
  { id: "openai", name: "OpenAI", kind: "openai_compatible", baseUrl: "https://api.openai.com/v1" },
  { id: "deepseek", name: "DeepSeek", kind: "openai_compatible", baseUrl: "https://api.deepseek.com" },
  { id: "openrouter", name: "OpenRouter", kind: "openrouter", baseUrl: "https://openrouter.ai/api" },
  { id: "ollama", name: "Ollama", kind: "ollama", baseUrl: "http://127.0.0.1:11434" },
  { id: "custom-openai", name: "OpenAI Compatible", kind: "openai_compatible", baseUrl: "" },
  { id: "custom-anthropic", name: "Anthropic Compatible", kind: "openai_compatible", baseUrl: "" },
];

export const IMPORT_SOURCES = ["ccswitch", "pellwick"] as const;

export function isCustomPreset(id: string) {
  return id === "custom-openai" || id === "custom-anthropic";
}

/**
 * The stored `preset` when it names a row; else the row whose base URL prefixes the
 * provider's. Rows with an empty URL take no part in the prefix match: the empty text
 * prefixes every URL, so they would otherwise swallow every provider and the API-type
 * fallback could never give custom-anthropic.
 */
export function detectPreset(provider: Pick<Provider, "preset" | "base_url" | "api_type">): Preset {
  const named = PRESETS.find((p) => p.id === provider.preset);
  if (named) return named;
  const byUrl = PRESETS.find((p) => p.baseUrl !== "" && provider.base_url.startsWith(p.baseUrl));
  if (byUrl) return byUrl;
  return PRESETS.find((p) => p.id === (provider.api_type === "messages" ? "custom-anthropic" : "custom-openai"))!;
}

export type ApiType = "chat_completions" | "responses" | "messages";

export function normalizeApiType(apiType: string): ApiType {
  return apiType === "responses" || apiType === "messages" ? apiType : "chat_completions";
}

const API_PATH: Record<ApiType, string> = {
  chat_completions: "chat/completions",
  responses: "responses",
  messages: "messages",
};

/** The URL a provider test reaches for this base URL and API type. */
export function testEndpoint(baseUrl: string, apiType: string): string {
  let base = baseUrl.trim().replace(/\/+$/, "");
  if (!base.endsWith("/v1")) base += "/v1";
  return `${base}/${API_PATH[normalizeApiType(apiType)]}`;
}

/** Applies a preset choice to the dialog's draft. */
export function applyPreset(draft: Provider, preset: Preset, creating: boolean): Provider {
  const custom = isCustomPreset(preset.id);
  return {
    ...draft,
    preset: preset.id,
    kind: preset.kind,
    base_url: preset.baseUrl,
    api_type: preset.id === "custom-anthropic" ? "messages" : "chat_completions",
    test_model: "",
    name: custom ? "Custom" : preset.name,
    id: creating ? (custom ? "custom" : preset.id) : draft.id,
  };
}

export function newProviderDraft(): Provider {
  return applyPreset(
    {
      preset: "",
      api_type: "chat_completions",
      test_model: "",
      id: "",
      name: "",
      kind: "openai_compatible",
      base_url: "",
      enabled: false,
      has_api_key: false,
    },
    PRESETS[0],
    true,
  );
}

/** What a successful test was made with; a save adds the test model only for the same. */
export interface TestFingerprint {
  baseUrl: string;
  apiType: string;
  kind: string;
  testModel: string;
  apiKey: string;
}

export function testFingerprint(draft: Provider, apiKey: string): TestFingerprint {
  return {
    baseUrl: draft.base_url,
    apiType: normalizeApiType(draft.api_type),
    kind: draft.kind,
    testModel: draft.test_model,
    apiKey,
  };
}

export function sameTest(a: TestFingerprint | null, b: TestFingerprint): boolean {
  return (
    a !== null &&
    a.baseUrl === b.baseUrl &&
    a.apiType === b.apiType &&
    a.kind === b.kind &&
    a.testModel === b.testModel &&
    a.apiKey === b.apiKey
  );
}

// Unicode White_Space, as the backend trims: JavaScript's trim() also takes U+FEFF and leaves U+0085.
const WHITE_SPACE = "\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000";
const SURROUNDING_WHITE_SPACE = new RegExp(`^[${WHITE_SPACE}]+|[${WHITE_SPACE}]+$`, "g");

export function trimWhiteSpace(text: string): string {
  return text.replace(SURROUNDING_WHITE_SPACE, "");
}

/**
 * The backend's base URL rule: HTTPS, or plain HTTP to exactly 127.0.0.1 or localhost (then a port, path,
 * query or fragment, or nothing), with no user part that could make the real host another one.
 */
export function isAllowedProviderUrl(url: string): boolean {
  if (url.startsWith("https://")) return true;
  if (!url.startsWith("http://")) return false;
  const afterScheme = url.slice("http://".length);
  const authority = afterScheme.split(/[/?#]/, 1)[0];
  if (authority.includes("@")) return false;
  return ["127.0.0.1", "localhost"].some((host) => {
    if (!afterScheme.startsWith(host)) return false;
    const rest = afterScheme.slice(host.length);
    return rest === "" || ":/?#".includes(rest[0]);
  });
}

/** The backend's provider checks, in its order: the first refusal, or null. The id is checked as given. */
export function providerRuleError(provider: Pick<Provider, "id" | "name" | "base_url">): string | null {
  if (!trimWhiteSpace(provider.id) || !trimWhiteSpace(provider.name)) return "Provider ID and name are required";
  if (!/^[A-Za-z0-9_-]+$/.test(provider.id))
    return "Provider ID may contain only letters, numbers, hyphens and underscores";
  if (!isAllowedProviderUrl(provider.base_url)) return "Provider URL must use HTTPS or loopback HTTP";
  return null;
}

/** The backend's model checks against the configuration, in its order: the first refusal, or null. */
export function modelRuleError(
  model: Model,
  config: { providers: Pick<Provider, "id">[]; models: Model[] },
): string | null {
  const upstream = trimWhiteSpace(model.model_id);
  if (!trimWhiteSpace(model.id) || !trimWhiteSpace(model.name) || !upstream)
    return "Model ID, provider model ID and name are required";
  if (!config.providers.some((p) => p.id === model.provider_id)) return "Select an existing provider";
  if (
    config.models.some(
      (m) => m.id !== model.id && m.provider_id === model.provider_id && trimWhiteSpace(m.model_id) === upstream,
    )
  )
    return "This model ID already exists for this provider.";
  for (const price of [model.input_cost_per_million, model.output_cost_per_million, model.cache_cost_per_million])
    if (!Number.isFinite(price) || price < 0) return "Model pricing cannot be negative";
  return null;
}

export function keyArg(key: string): string | null {
  return key.trim() === "" ? null : key;
}

export function newModelDraft(providerId: string): Model {
  return {
    input_price_known: false,
    output_price_known: false,
    cache_price_known: false,
    api_type: "",
    cache_cost_per_million: 0,
    id: "",
    provider_id: providerId,
    model_id: "",
    name: "",
    tier: "balanced",
    enabled: true,
    supports_tools: true,
    supports_vision: false,
    supports_reasoning: false,
    context_window: 1_000_000,
    input_cost_per_million: 0,
    output_cost_per_million: 0,
  };
}
