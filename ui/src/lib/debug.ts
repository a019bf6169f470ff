// Debug console: its stored settings, attachments and conversation content.

export const DEBUG_PREFERENCES_KEY = "velmora.debug.preferences.v1";
export const ENDPOINTS = ["chat/completions", "responses", "messages"] as const;
export type Endpoint = (typeof ENDPOINTS)[number];
export const MAX_PROMPT = 8000;
export const MAX_ATTACHMENTS = 4;
export const MAX_ATTACHMENT_BYTES = 4 * 1024 * 1024;

export interface Parameter {
  key: string;
  value: string;
}

export interface DebugPreferences {
  target: string;
  endpoint: Endpoint;
  parameters: Parameter[];
}

export function defaultParameters(): Parameter[] {
  return [{ key: "temperature", value: "0.2" }];
}

export function parseDebugPreferences(text: string | null | undefined, targets: string[]): DebugPreferences {
  let v: Record<string, unknown> = {};
  try {
    const parsed = text == null ? null : JSON.parse(text);
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) v = parsed;
  } catch {
    v = {};
  }
  const target = typeof v.target === "string" && targets.includes(v.target) ? v.target : (targets[0] ?? "");
  const endpoint = (ENDPOINTS as readonly unknown[]).includes(v.endpoint)
    ? (v.endpoint as Endpoint)
    : "chat/completions";
  const parameters =
    Array.isArray(v.parameters) &&
    v.parameters.every((p) => p && typeof p === "object" && typeof p.key === "string" && typeof p.value === "string")
      ? (v.parameters as Parameter[]).map((p) => ({ key: p.key, value: p.value }))
      : defaultParameters();
  return { target, endpoint, parameters };
}

/** Parameter values are JSON when they read as JSON ("0.2", "true", "{...}"), text otherwise. */
export function parametersObject(params: Parameter[]): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const { key, value } of params) {
    const k = key.trim();
    if (!k) continue;
    try {
      out[k] = JSON.parse(value);
    } catch {
      out[k] = value;
    }
  }
  return out;
}

export interface Attachment {
  name: string;
  type: string;
  size: number;
  dataUrl: string;
}

/** The attachments after adding `files`, or null when a limit refuses them (nothing added). */
export function addAttachments<T extends { size: number }>(current: T[], files: T[]): T[] | null {
  if (current.length + files.length > MAX_ATTACHMENTS) return null;
  if (files.some((f) => f.size >= MAX_ATTACHMENT_BYTES)) return null;
  return [...current, ...files];
}

/** The user turn's content in the endpoint's format: plain text, or parts with attachments. */
export function promptContent(text: string, attachments: Attachment[], endpoint: Endpoint): unknown {
  if (attachments.length === 0) return text;
  const parts: unknown[] = [];
  if (endpoint === "messages") {
    if (text) parts.push({ type: "text", text });
    for (const a of attachments) {
      const [, media, data] = /^data:([^;]+);base64,(.*)$/.exec(a.dataUrl) ?? [];
      if (a.type.startsWith("image/"))
        parts.push({ type: "image", source: { type: "base64", media_type: media, data } });
      else parts.push({ type: "document", source: { type: "base64", media_type: media, data } });
    }
  } else if (endpoint === "responses") {
    if (text) parts.push({ type: "input_text", text });
    for (const a of attachments) {
      if (a.type.startsWith("image/")) parts.push({ type: "input_image", image_url: a.dataUrl });
      else parts.push({ type: "input_file", filename: a.name, file_data: a.dataUrl });
    }
  } else {
    if (text) parts.push({ type: "text", text });
    for (const a of attachments) {
      if (a.type.startsWith("image/")) parts.push({ type: "image_url", image_url: { url: a.dataUrl } });
      else parts.push({ type: "file", file: { filename: a.name, file_data: a.dataUrl } });
    }
  }
  return parts;
}

export function newSessionId(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

/** The reply text of a non-streamed answer body in the endpoint's format. */
export function replyText(endpoint: Endpoint, body: string): string {
  let value: any;
  try {
    value = JSON.parse(body);
  } catch {
    return body;
  }
  const texts: string[] = [];
  if (endpoint === "chat/completions") {
    const content = value?.choices?.[0]?.message?.content;
    if (typeof content === "string") texts.push(content);
    else if (Array.isArray(content)) for (const p of content) if (typeof p?.text === "string") texts.push(p.text);
  } else if (endpoint === "responses") {
    if (typeof value?.output_text === "string") texts.push(value.output_text);
    else
      for (const item of value?.output ?? [])
        for (const p of item?.content ?? []) if (typeof p?.text === "string") texts.push(p.text);
  } else {
    for (const p of value?.content ?? []) if (p?.type === "text" && typeof p.text === "string") texts.push(p.text);
  }
  return texts.join("");
}

/**
 * The error message an error reply's body carries, in any of the client formats
 * ({"error": {"message"}}, {"error": "..."}, {"message"}), or null.
 */
export function replyError(body: string): string | null {
  let value: any;
  try {
    value = JSON.parse(body);
  } catch {
    return null;
  }
  const candidates = [value?.error?.message, value?.error, value?.message];
  const found = candidates.find((c) => typeof c === "string" && c.trim() !== "");
  return found === undefined ? null : found;
}

/** "Name: value" lines into a header object; blank lines and lines without a colon are skipped. */
export function parseHeaderLines(text: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const line of text.split("\n")) {
    const i = line.indexOf(":");
    if (i <= 0) continue;
    const name = line.slice(0, i).trim();
    if (name) out[name] = line.slice(i + 1).trim();
  }
  return out;
}

export function sampleCurlBody(endpoint: Endpoint, model: string): string {
  const messages = [{ role: "user", content: "Say hello." }];
  const body =
    endpoint === "responses"
      ? { model, input: messages, stream: true }
      : endpoint === "messages"
        ? { model, max_tokens: 256, messages, stream: true }
        : { model, messages, stream: true };
  return JSON.stringify(body, null, 2);
}
