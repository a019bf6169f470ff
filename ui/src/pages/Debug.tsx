import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { useApp } from "../app/context";
import { icons } from "../components/icons";
import { Field, PageHeader, Select, Tabs } from "../components/ui";
import { fmtMs } from "../lib/format";
import { errorText, t, tb } from "../lib/i18n";
import {
  DEBUG_PREFERENCES_KEY,
  ENDPOINTS,
  MAX_PROMPT,
  addAttachments,
  newSessionId,
  parseDebugPreferences,
  parseHeaderLines,
  parametersObject,
  promptContent,
  replyError,
  replyText,
  sampleCurlBody,
  type Attachment,
  type DebugPreferences,
  type Endpoint,
} from "../lib/debug";
import { buildTargets } from "../lib/targets";
import { sourceLabel } from "./Routes";

interface Turn {
  role: "user" | "assistant";
  text: string;
  reasoning?: string;
  attachments?: string[];
  content?: unknown;
  meta?: { status: number; model: string; source: string; elapsed: number; body: string; telemetry: unknown };
  error?: string;
  pending?: boolean;
}

function readFile(file: File): Promise<Attachment> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () =>
      resolve({
        name: file.name,
        type: file.type || "application/octet-stream",
        size: file.size,
        dataUrl: String(reader.result),
      });
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

function endpointLabel(e: Endpoint) {
  switch (e) {
    case "responses":
      return t("Responses");
    case "messages":
      return t("Messages");
    default:
      return t("Chat Completions");
  }
}

function useDebugPreferences(targets: string[]) {
  const [prefs, setPrefs] = useState<DebugPreferences>(() => {
    let text: string | null = null;
    try {
      text = window.localStorage.getItem(DEBUG_PREFERENCES_KEY);
    } catch {
      text = null;
    }
    return parseDebugPreferences(text, targets);
  });
  const update = (next: DebugPreferences) => {
    setPrefs(next);
    try {
      window.localStorage.setItem(DEBUG_PREFERENCES_KEY, JSON.stringify(next));
    } catch {
      /* display settings only */
    }
  };
  return [prefs, update] as const;
}

function Conversation(props: { prefs: DebugPreferences }) {
  const { call, notify } = useApp();
  const { prefs } = props;
  const [turns, setTurns] = useState<Turn[]>([]);
  const [prompt, setPrompt] = useState("");
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const [sessionId, setSessionId] = useState(newSessionId);
  const [sending, setSending] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  const endRef = useRef<HTMLDivElement>(null);
  useEffect(() => endRef.current?.scrollIntoView?.({ block: "end" }), [turns]);

  const addFiles = async (files: FileList | null) => {
    if (!files || files.length === 0) return;
    const list = [...files];
    if (!addAttachments<{ size: number }>(attachments, list)) {
      notify(t("Add up to 4 attachments, each under 4 MB."), "error");
      return;
    }
    try {
      const read = await Promise.all(list.map(readFile));
      setAttachments((cur) => addAttachments(cur, read) ?? cur);
    } catch (error) {
      notify(errorText(error), "error");
    }
  };

  const send = async () => {
    const text = prompt.trim();
    if ((!text && attachments.length === 0) || sending) return;
    if (!prefs.target) {
      notify(t("Add an enabled model first."), "error");
      return;
    }
    const content = promptContent(prompt, attachments, prefs.endpoint);
    const history = turns
      .filter((x) => !x.error && !x.pending)
      .map((x) => ({ role: x.role, content: x.role === "user" ? x.content : x.text }));
    const user: Turn = { role: "user", text: prompt, content, attachments: attachments.map((a) => a.name) };
    setTurns([...turns, user, { role: "assistant", text: "", reasoning: "", pending: true }]);
    setPrompt("");
    setAttachments([]);
    setSending(true);
    const patchLast = (f: (x: Turn) => Turn) => setTurns((list) => [...list.slice(0, -1), f(list[list.length - 1])]);
    try {
      const result = await call(
        "debug_request",
        {
          target: prefs.target,
          endpoint: prefs.endpoint,
          prompt: content,
          history,
          parameters: parametersObject(prefs.parameters),
          sessionId,
        },
        (msg) => {
          const m = msg as { text?: string; reasoning?: boolean };
          if (typeof m?.text !== "string") return;
          patchLast((x) =>
            m.reasoning ? { ...x, reasoning: (x.reasoning ?? "") + m.text } : { ...x, text: x.text + m.text },
          );
        },
      );
      // An error reply is answered, not thrown: its body says why the request failed.
      const failure = result.status >= 400 ? replyError(result.body) : null;
      patchLast((x) => ({
        ...x,
        pending: false,
        text:
          x.text ||
          (result.parsed_body
            ? replyText(prefs.endpoint, JSON.stringify(result.parsed_body))
            : replyText(prefs.endpoint, result.body)),
        error: failure === null ? undefined : tb(failure),
        meta: {
          status: result.status,
          model: result.model,
          source: result.source,
          elapsed: result.elapsed_ms,
          body: result.body,
          telemetry: result.telemetry,
        },
      }));
    } catch (error) {
      patchLast((x) => ({ ...x, pending: false, error: errorText(error) }));
    } finally {
      setSending(false);
    }
  };

  return (
    <div class="conversation">
      <div class="turns" data-testid="turns">
        {turns.length === 0 && (
          <p class="muted center">{t("Send a prompt through the gateway exactly as an agent would.")}</p>
        )}
        {turns.map((turn, i) => (
          <div key={i} class={"turn " + turn.role}>
            {turn.reasoning && (
              <details class="reasoning">
                <summary>{t("Reasoning")}</summary>
                <pre>{turn.reasoning}</pre>
              </details>
            )}
            {turn.text && <div class="turn-text">{turn.text}</div>}
            {turn.attachments && turn.attachments.length > 0 && (
              <div class="muted small">📎 {turn.attachments.join(", ")}</div>
            )}
            {turn.pending && !turn.text && <div class="muted">{t("Waiting for the reply…")}</div>}
            {turn.error && (
              <div class="error-text" data-testid="turn-error">
                {turn.error}
              </div>
            )}
            {turn.meta && (
              <details class="meta">
                <summary>
                  {t("HTTP {status}", { status: turn.meta.status })} · {turn.meta.model || "—"} ·{" "}
                  {turn.meta.source ? sourceLabel(turn.meta.source) : "—"} · {fmtMs(turn.meta.elapsed)}
                </summary>
                {turn.meta.body && (
                  <>
                    <div class="muted small">{t("Reply body")}</div>
                    <pre data-testid="reply-body">{turn.meta.body}</pre>
                  </>
                )}
                <div class="muted small">{t("Request log")}</div>
                <pre>{JSON.stringify(turn.meta.telemetry, null, 2)}</pre>
              </details>
            )}
          </div>
        ))}
        <div ref={endRef} />
      </div>
      {attachments.length > 0 && (
        <div class="attachments">
          {attachments.map((a, i) => (
            <span class="chip" key={i}>
              {a.name}
              <button
                class="chip-action"
                aria-label={t("Remove {name}", { name: a.name })}
                onClick={() => setAttachments(attachments.filter((_, j) => j !== i))}
              >
                ×
              </button>
            </span>
          ))}
        </div>
      )}
      <div class="composer">
        <textarea
          value={prompt}
          maxLength={MAX_PROMPT}
          rows={3}
          aria-label={t("Prompt")}
          data-testid="prompt"
          placeholder={t("Type a prompt. Enter sends, Shift+Enter starts a new line.")}
          onInput={(e) => setPrompt((e.target as HTMLTextAreaElement).value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
              e.preventDefault();
              void send();
            }
          }}
        />
        <div class="composer-actions">
          <span class="muted small">
            {prompt.length}/{MAX_PROMPT}
          </span>
          <input
            ref={fileInput}
            type="file"
            multiple
            hidden
            data-testid="attach-input"
            onChange={(e) => {
              const input = e.target as HTMLInputElement;
              void addFiles(input.files).then(() => {
                input.value = "";
              });
            }}
          />
          <button
            class="icon-button"
            title={t("Attach files")}
            aria-label={t("Attach files")}
            onClick={() => fileInput.current?.click()}
          >
            <icons.paperclip size={16} />
          </button>
          <button
            onClick={() => {
              setTurns([]);
              setSessionId(newSessionId());
            }}
            data-testid="clear-conversation"
          >
            {t("Clear")}
          </button>
          <button class="primary" onClick={() => void send()} disabled={sending} data-testid="send">
            <icons.send size={15} /> {t("Send")}
          </button>
        </div>
      </div>
    </div>
  );
}

function CurlMode(props: { prefs: DebugPreferences }) {
  const { call } = useApp();
  const [endpoint, setEndpoint] = useState<Endpoint>(props.prefs.endpoint);
  const [body, setBody] = useState(() => sampleCurlBody(props.prefs.endpoint, props.prefs.target || "velmora/auto"));
  const [headers, setHeaders] = useState("");
  const [runId, setRunId] = useState<string | null>(null);
  const [status, setStatus] = useState<number | null>(null);
  const [replyHeaders, setReplyHeaders] = useState<Record<string, string>>({});
  const [replyBody, setReplyBody] = useState("");
  const [result, setResult] = useState<{ elapsed: number; telemetry: unknown } | null>(null);
  const [error, setError] = useState<string | null>(null);

  const send = async () => {
    let parsed: unknown;
    try {
      parsed = JSON.parse(body);
    } catch {
      setError(t("The body is not valid JSON."));
      return;
    }
    const id = newSessionId();
    setRunId(id);
    setStatus(null);
    setReplyHeaders({});
    setReplyBody("");
    setResult(null);
    setError(null);
    const decoder = new TextDecoder();
    try {
      const answer = await call(
        "debug_curl",
        { id, endpoint, body: parsed, headers: parseHeaderLines(headers) },
        (msg) => {
          const m = msg as { started?: boolean; status?: number; headers?: Record<string, string>; bytes?: number[] };
          if (typeof m?.status === "number") setStatus(m.status);
          if (m?.headers) setReplyHeaders(m.headers);
          if (Array.isArray(m?.bytes)) {
            const chunk = decoder.decode(new Uint8Array(m.bytes), { stream: true });
            setReplyBody((b) => b + chunk);
          }
        },
      );
      setStatus(answer.status);
      setReplyHeaders(answer.headers ?? {});
      setReplyBody(answer.body);
      setResult({ elapsed: answer.elapsed_ms, telemetry: answer.telemetry });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setRunId(null);
    }
  };

  const stop = () => {
    if (runId) void call("cancel_debug_curl", { id: runId }).catch(() => undefined);
  };

  return (
    <div class="curl">
      <div class="curl-request">
        <Field label={t("Endpoint")}>
          <Select<Endpoint>
            value={endpoint}
            onValue={(e) => setEndpoint(e)}
            aria-label={t("Endpoint")}
            options={ENDPOINTS.map((e) => ({ value: e, label: `/v1/${e}` }))}
          />
        </Field>
        <Field label={t("Headers")} hint={t("One per line: Name: value")}>
          <textarea
            rows={3}
            class="mono"
            value={headers}
            aria-label={t("Headers")}
            onInput={(e) => setHeaders((e.target as HTMLTextAreaElement).value)}
          />
        </Field>
        <Field label={t("Body")}>
          <textarea
            rows={12}
            class="mono"
            value={body}
            aria-label={t("Body")}
            data-testid="curl-body"
            onInput={(e) => setBody((e.target as HTMLTextAreaElement).value)}
          />
        </Field>
        <div class="actions">
          <button onClick={() => setBody(sampleCurlBody(endpoint, props.prefs.target || "velmora/auto"))}>
            {t("Reset body")}
          </button>
          {runId ? (
            <button class="primary danger" onClick={stop} data-testid="curl-stop">
              <icons.stop size={15} /> {t("Stop")}
            </button>
          ) : (
            <button class="primary" onClick={() => void send()} data-testid="curl-send">
              <icons.send size={15} /> {t("Send")}
            </button>
          )}
        </div>
      </div>
      <div class="curl-reply card">
        <h2 class="section-title">{t("Reply")}</h2>
        {error && (
          <div class="notice error" data-testid="curl-error">
            {error}
          </div>
        )}
        {status !== null && (
          <div>
            <strong>{t("HTTP {status}", { status })}</strong>{" "}
            {result && <span class="muted">· {fmtMs(result.elapsed)}</span>}
          </div>
        )}
        {Object.keys(replyHeaders).length > 0 && (
          <pre class="output small">
            {Object.entries(replyHeaders)
              .map(([k, v]) => `${k}: ${v}`)
              .join("\n")}
          </pre>
        )}
        {replyBody && (
          <pre class="output" data-testid="curl-reply-body">
            {replyBody}
          </pre>
        )}
        {result?.telemetry != null && (
          <details>
            <summary>{t("Request log")}</summary>
            <pre class="output small">{JSON.stringify(result.telemetry, null, 2)}</pre>
          </details>
        )}
        {!error && status === null && !runId && (
          <p class="muted">{t("The gateway's reply appears here as it arrives.")}</p>
        )}
        {runId && status === null && <p class="muted">{t("Waiting for the reply…")}</p>}
      </div>
    </div>
  );
}

export function DebugPage() {
  const { snapshot } = useApp();
  const targets = useMemo(() => buildTargets(snapshot), [snapshot]);
  const targetOptions = targets.map((x) => ({
    value: x.value,
    label: x.label,
    group: x.group === "Routes" ? t("Routes") : t("Models"),
  }));
  const [prefs, setPrefs] = useDebugPreferences(targets.map((x) => x.value));
  const [mode, setMode] = useState<"chat" | "curl">("chat");
  const setParam = (i: number, patch: Partial<{ key: string; value: string }>) =>
    setPrefs({ ...prefs, parameters: prefs.parameters.map((p, j) => (j === i ? { ...p, ...patch } : p)) });
  return (
    <section class="page debug-page">
      <PageHeader
        title={t("Debug")}
        subtitle={t("Send requests through the running gateway and inspect what it did.")}
        actions={
          <Tabs
            value={mode}
            onValue={setMode}
            tabs={[
              { value: "chat", label: t("Conversation") },
              { value: "curl", label: "cURL" },
            ]}
          />
        }
      />
      <div class="debug-layout">
        <aside class="card debug-settings">
          <Field label={t("Target")}>
            {targets.length === 0 ? (
              <span class="muted small">{t("No enabled models or routes.")}</span>
            ) : (
              <Select
                value={prefs.target}
                onValue={(target) => setPrefs({ ...prefs, target })}
                options={targetOptions}
                aria-label={t("Target")}
              />
            )}
          </Field>
          <Field label={t("Endpoint")}>
            <Select<Endpoint>
              value={prefs.endpoint}
              onValue={(endpoint) => setPrefs({ ...prefs, endpoint })}
              aria-label={t("Endpoint")}
              options={ENDPOINTS.map((e) => ({ value: e, label: endpointLabel(e) }))}
            />
          </Field>
          <div class="field">
            <span class="field-label">{t("Parameters")}</span>
            {prefs.parameters.map((p, i) => (
              <div class="param" key={i}>
                <input
                  class="mono"
                  value={p.key}
                  aria-label={t("Name")}
                  onInput={(e) => setParam(i, { key: (e.target as HTMLInputElement).value })}
                />
                <input
                  class="mono"
                  value={p.value}
                  aria-label={t("Value")}
                  onInput={(e) => setParam(i, { value: (e.target as HTMLInputElement).value })}
                />
                <button
                  class="icon-button"
                  aria-label={t("Remove parameter {name}", { name: p.key.trim() || String(i + 1) })}
                  title={t("Remove")}
                  onClick={() => setPrefs({ ...prefs, parameters: prefs.parameters.filter((_, j) => j !== i) })}
                >
                  <icons.close size={14} />
                </button>
              </div>
            ))}
            <button
              class="link"
              onClick={() => setPrefs({ ...prefs, parameters: [...prefs.parameters, { key: "", value: "" }] })}
            >
              {t("Add parameter")}
            </button>
          </div>
        </aside>
        <div class="card debug-main">
          {mode === "chat" ? <Conversation prefs={prefs} /> : <CurlMode prefs={prefs} />}
        </div>
      </div>
    </section>
  );
}
