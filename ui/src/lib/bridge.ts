// Transport to the desktop host: commands over POST /__velmora/invoke (NDJSON answer),
// events over GET /__velmora/events (server-sent events read with fetch, because the
// token travels in a header that EventSource cannot set).

import type { Call } from "./commands";
import type { ProgressHandler } from "./shell";

export { SHELL, UPDATE_NO_PLATFORM } from "./shell";
export type { Call, ProgressHandler };

export const EVENT_LIFECYCLE_ERROR = "gateway-lifecycle-error";

/** What a refused bridge call (403: a token from before a restart, another address) shows. */
export const MSG_BRIDGE_REFUSED =
  "Velmora did not accept this page's session, as happens after it restarts. Open the address Velmora printed when it started.";

/** What a call shows when nothing answers at the bridge's address (Velmora quit or is restarting). */
export const MSG_BRIDGE_UNREACHABLE =
  "Velmora is not reachable: it has quit or is restarting. This page reconnects once it answers.";

/** Whether the bridge answers: "up", nothing at its address ("unreachable"), or this page's token refused. */
export type Link = "up" | "unreachable" | "refused";

/** A call that never reached a command: the transport's own failure. */
export class BridgeFault extends Error {
  constructor(readonly link: Exclude<Link, "up">) {
    super(link === "refused" ? MSG_BRIDGE_REFUSED : MSG_BRIDGE_UNREACHABLE);
  }
}

/** The link state a call's outcome shows: any answer, a command's error included, is "up". */
export function linkOf(outcome: unknown): Link {
  return outcome instanceof BridgeFault ? outcome.link : "up";
}

const TOKEN_KEY = "velmora.bridge.token";
const INVOKE_PATH = "/__velmora/invoke";
const EVENTS_PATH = "/__velmora/events";

export interface HostObject {
  token?: string;
  window?: boolean;
}

export interface Mode {
  desktop: boolean;
  /** the host draws no frame, so the page draws the title bar */
  hasWindow: boolean;
  /** replaced when the address brings a new one (a host restarted with a new token) */
  token: string | null;
  baseUrl: string;
}

declare global {
  interface Window {
    __VELMORA__?: HostObject;
  }
}

/**
 * The token of a "#token=" fragment (a headless host prints such an address), or null. It
 * moves to session storage so a reload keeps working and leaves the address bar.
 */
export function takeFragmentToken(win: Window = window): string | null {
  const match = /^#token=([^&]+)/.exec(win.location.hash);
  if (!match) return null;
  let token: string;
  try {
    token = decodeURIComponent(match[1]);
  } catch {
    return null;
  }
  try {
    win.sessionStorage.setItem(TOKEN_KEY, token);
  } catch {
    // Without session storage the token still works for this page load.
  }
  win.history.replaceState(null, "", win.location.pathname + win.location.search);
  return token;
}

/** Desktop when the GTK host injected its object or the address carried a token. */
export function detectMode(win: Window = window): Mode {
  const host = win.__VELMORA__;
  const baseUrl = win.location.origin;
  if (host && typeof host === "object" && typeof host.token === "string" && host.token) {
    return { desktop: true, hasWindow: host.window === true, token: host.token, baseUrl };
  }
  const token = takeFragmentToken(win);
  if (token !== null) return { desktop: true, hasWindow: false, token, baseUrl };
  let stored: string | null = null;
  try {
    stored = win.sessionStorage.getItem(TOKEN_KEY);
  } catch {
    stored = null;
  }
  if (stored) return { desktop: true, hasWindow: false, token: stored, baseUrl };
  return { desktop: false, hasWindow: false, token: null, baseUrl };
}

/** The same call by a name and arguments not known to the compiler (a transport, a wrapper). */
export type UntypedCall = (
  cmd: string,
  args?: Record<string, unknown>,
  onProgress?: ProgressHandler,
) => Promise<unknown>;

/** Splits a byte stream into lines; the tail without a line break stays pending. */
export class LineSplitter {
  private pending = "";
  private decoder = new TextDecoder();

  push(chunk: Uint8Array | string): string[] {
    this.pending += typeof chunk === "string" ? chunk : this.decoder.decode(chunk, { stream: true });
    const lines = this.pending.split("\n");
    this.pending = lines.pop() ?? "";
    return lines.map((line) => (line.endsWith("\r") ? line.slice(0, -1) : line));
  }

  finish(): string[] {
    const rest = this.pending + this.decoder.decode();
    this.pending = "";
    return rest ? [rest] : [];
  }
}

export type InvokeLine = { progress: unknown } | { ok: unknown } | { error: string };

/** Reads one NDJSON answer line; anything else is a protocol fault. */
export function parseInvokeLine(line: string): InvokeLine | null {
  if (!line.trim()) return null;
  const value = JSON.parse(line) as Record<string, unknown>;
  if (value && typeof value === "object") {
    if ("progress" in value) return { progress: value.progress };
    if ("ok" in value) return { ok: value.ok };
    if ("error" in value) return { error: String(value.error) };
  }
  throw new Error("Unexpected answer from the desktop app");
}

/** Marks the channel argument so the host streams its messages as progress lines. */
export function withChannel(args: Record<string, unknown>, onProgress?: ProgressHandler) {
  return onProgress ? { ...args, onProgress: { __channel: true } } : args;
}

export function makeInvoke(mode: Mode, fetchImpl: typeof fetch = fetch.bind(globalThis)): Call {
  return async function invoke(
    cmd: string,
    args: Record<string, unknown> = {},
    onProgress?: ProgressHandler,
  ): Promise<unknown> {
    let response: Response;
    try {
      response = await fetchImpl(mode.baseUrl + INVOKE_PATH, {
        method: "POST",
        headers: { "content-type": "application/json", "x-velmora-token": mode.token ?? "" },
        body: JSON.stringify({ cmd, args: withChannel(args, onProgress) }),
      });
    } catch {
      // fetch fails only when no HTTP answer came at all.
      throw new BridgeFault("unreachable");
    }
    if (response.status === 403) throw new BridgeFault("refused");
    if (!response.body) throw new Error(`HTTP ${response.status}`);
    const reader = response.body.getReader();
    const splitter = new LineSplitter();
    let result: InvokeLine | null = null;
    const handle = (line: string) => {
      let parsed: InvokeLine | null;
      try {
        parsed = parseInvokeLine(line);
      } catch {
        // A plain-text refusal (wrong token, bad host) arrives without NDJSON.
        if (!response.ok) throw new Error(line.trim() || `HTTP ${response.status}`);
        throw new Error("Unexpected answer from the desktop app");
      }
      if (!parsed) return;
      if ("progress" in parsed) onProgress?.(parsed.progress);
      else result = parsed;
    };
    for (;;) {
      let chunk: ReadableStreamReadResult<Uint8Array>;
      try {
        chunk = await reader.read();
      } catch {
        // The host went away in the middle of its answer.
        throw new BridgeFault("unreachable");
      }
      if (chunk.done) break;
      for (const line of splitter.push(chunk.value)) handle(line);
    }
    for (const line of splitter.finish()) handle(line);
    const final = result as InvokeLine | null;
    if (!final)
      throw new Error(response.ok ? "The desktop app closed the call without an answer" : `HTTP ${response.status}`);
    if ("error" in final) throw new Error(final.error);
    return (final as { ok: unknown }).ok;
  } as UntypedCall as Call;
}

export interface SseEvent {
  event: string;
  data: string;
}

/** Incremental server-sent events parser (event and data fields; comments ignored). */
export class SseParser {
  private lines = new LineSplitter();
  private event = "";
  private data: string[] = [];

  push(chunk: Uint8Array | string): SseEvent[] {
    const out: SseEvent[] = [];
    for (const line of this.lines.push(chunk)) {
      if (line === "") {
        if (this.data.length) out.push({ event: this.event || "message", data: this.data.join("\n") });
        this.event = "";
        this.data = [];
      } else if (line.startsWith(":")) {
        continue;
      } else {
        const colon = line.indexOf(":");
        const field = colon < 0 ? line : line.slice(0, colon);
        let value = colon < 0 ? "" : line.slice(colon + 1);
        if (value.startsWith(" ")) value = value.slice(1);
        if (field === "event") this.event = value;
        else if (field === "data") this.data.push(value);
      }
    }
    return out;
  }
}

/**
 * Follows the host's event stream until stopped; a dropped stream is reopened after a
 * growing pause (0.5 s doubling to 15 s, back to the start after a stream that delivered).
 * `onLink` hears of each attempt to open it: opened, refused (403), or nothing answering.
 */
export function subscribeEvents(
  mode: Mode,
  onEvent: (name: string, data: unknown) => void,
  fetchImpl: typeof fetch = fetch.bind(globalThis),
  onLink: (link: Link) => void = () => undefined,
): () => void {
  let stopped = false;
  let controller: AbortController | null = null;
  let delay = 500;
  const loop = async () => {
    while (!stopped) {
      controller = new AbortController();
      let opened = false;
      try {
        const response = await fetchImpl(mode.baseUrl + EVENTS_PATH, {
          headers: { "x-velmora-token": mode.token ?? "", accept: "text/event-stream" },
          signal: controller.signal,
        });
        opened = true;
        if (!stopped) onLink(response.status === 403 ? "refused" : "up");
        if (response.ok && response.body) {
          const reader = response.body.getReader();
          const parser = new SseParser();
          for (;;) {
            const { done, value } = await reader.read();
            if (done) break;
            delay = 500;
            for (const ev of parser.push(value)) {
              let data: unknown = ev.data;
              try {
                data = JSON.parse(ev.data);
              } catch {
                data = ev.data;
              }
              onEvent(ev.event, data);
            }
          }
        }
      } catch {
        // Reopened below; a stream that opened and then broke says nothing yet.
        if (!stopped && !opened) onLink("unreachable");
      }
      if (stopped) return;
      await new Promise((resolve) => setTimeout(resolve, delay));
      delay = Math.min(delay * 2, 15000);
    }
  };
  void loop();
  return () => {
    stopped = true;
    controller?.abort();
  };
}
