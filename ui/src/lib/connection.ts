// The manual connection dialog: what another client needs to reach the gateway.

export const CLIENT_KEY_PREFIX = "velmora-local-";

/**
 * Lower-case letters, digits, "_" and "-"; every other run becomes one "-"; no "-" at
 * either end, at most 80 characters. Trimmed again after the cut, which can otherwise
 * leave a "-" at the end.
 */
export function clientSlug(name: string): string {
  const trimDashes = (s: string) => s.replace(/^-+|-+$/g, "");
  const slug = trimDashes(name.toLowerCase().replace(/[^a-z0-9_-]+/g, "-"));
  return trimDashes(slug.slice(0, 80)) || "byok";
}

export function clientKey(name: string): string {
  return CLIENT_KEY_PREFIX + clientSlug(name);
}

export type ClientFormat = "openai" | "anthropic";

export function connectionBaseUrl(port: number, format: ClientFormat): string {
  return `http://127.0.0.1:${port}` + (format === "openai" ? "/v1" : "");
}

/** Single-quoted for a POSIX shell: a quote inside ends the quoting, is escaped, resumes it. */
export function shellQuote(value: string): string {
  return `'${value.replace(/'/g, `'\\''`)}'`;
}

export interface ConnectionSettings {
  format: ClientFormat;
  baseUrl: string;
  model: string;
  apiKey: string;
}

export function envLines(s: ConnectionSettings): string {
  const lines =
    s.format === "openai"
      ? [
          ["OPENAI_BASE_URL", s.baseUrl],
          ["OPENAI_API_KEY", s.apiKey],
          ["OPENAI_MODEL", s.model],
        ]
      : [
          ["ANTHROPIC_BASE_URL", s.baseUrl],
          ["ANTHROPIC_AUTH_TOKEN", s.apiKey],
          ["ANTHROPIC_MODEL", s.model],
        ];
  return lines.map(([k, v]) => `export ${k}=${shellQuote(v)}`).join("\n");
}

export function jsonSettings(s: ConnectionSettings): string {
  return JSON.stringify({ baseURL: s.baseUrl, apiKey: s.apiKey, model: s.model }, null, 2);
}

export function curlCommand(s: ConnectionSettings): string {
  if (s.format === "openai") {
    const body = JSON.stringify({ model: s.model, messages: [{ role: "user", content: "Hello" }] });
    return [
      `curl ${shellQuote(s.baseUrl + "/chat/completions")}`,
      `  -H ${shellQuote("content-type: application/json")}`,
      `  -H ${shellQuote("authorization: Bearer " + s.apiKey)}`,
      `  -d ${shellQuote(body)}`,
    ].join(" \\\n");
  }
  const body = JSON.stringify({ model: s.model, max_tokens: 256, messages: [{ role: "user", content: "Hello" }] });
  return [
    `curl ${shellQuote(s.baseUrl + "/v1/messages")}`,
    `  -H ${shellQuote("content-type: application/json")}`,
    `  -H ${shellQuote("x-api-key: " + s.apiKey)}`,
    `  -H ${shellQuote("anthropic-version: 2023-06-01")}`,
    `  -d ${shellQuote(body)}`,
  ].join(" \\\n");
}
