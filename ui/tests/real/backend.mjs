// The real velmora executable for the browser tests: started without a display in a
// temporary HOME, it prints the page's address with its token. The gateway always
// listens on 9527, so these tests run in a network namespace of their own
// (tests/ui/private-network.sh); a mock upstream on a free loopback port stands in
// for the provider.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";

export const GATEWAY_PORT = 9527;
const BANNER = /Open (http:\/\/127\.0\.0\.1:\d+\/)#token=([0-9a-f]{64}) /;

/** A temporary HOME; `files` maps paths under it to their text. */
export function makeHome(files = {}) {
  const home = mkdtempSync(join(tmpdir(), "velmora-ui-home-"));
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(home, path)), { recursive: true });
    writeFileSync(join(home, path), text);
  }
  return { path: home, remove: () => rmSync(home, { recursive: true, force: true }) };
}

/** Starts the executable in `home`; resolves once it printed the page's address. */
export async function startBackend(home, { timeoutMs = 30000 } = {}) {
  const executable = process.env.VELMORA_EXECUTABLE;
  if (!executable) throw new Error("VELMORA_EXECUTABLE names the velmora executable to test");
  const env = { ...process.env, HOME: home };
  for (const name of ["DISPLAY", "WAYLAND_DISPLAY", "VELMORA_UI_URL", "VELMORA_UI_TOKEN"]) delete env[name];
  const child = spawn(executable, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  const exited = new Promise((ok) =>
    child.on("exit", (code, signal) => ok(code ?? 128 + (signal === "SIGKILL" ? 9 : 15))),
  );
  const banner = await new Promise((ok, fail) => {
    const timer = setTimeout(
      () => fail(new Error(`no address printed in ${timeoutMs} ms:\n${out}\n${err}`)),
      timeoutMs,
    );
    child.stdout.on("data", (d) => {
      out += d;
      const m = BANNER.exec(out);
      if (m) {
        clearTimeout(timer);
        ok(m);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      fail(new Error(`velmora ended (${code}) before printing its address:\n${out}\n${err}`));
    });
  });
  const [, url, token] = banner;
  return {
    url,
    token,
    stderr: () => err,
    /** One command through the bridge, as the page sends it; the last NDJSON line. */
    async invoke(cmd, args = {}) {
      const reply = await fetch(new URL("/__velmora/invoke", url), {
        method: "POST",
        headers: { "content-type": "application/json", "x-velmora-token": token },
        body: JSON.stringify({ cmd, args }),
      });
      const lines = (await reply.text())
        .trim()
        .split("\n")
        .map((l) => JSON.parse(l));
      const last = lines[lines.length - 1];
      if ("error" in last) throw new Error(last.error);
      return last.ok;
    },
    /** SIGTERM or `signal` (a safe quit), then SIGKILL if it has not ended after `limitMs`. */
    async stop(limitMs = 20000, signal = "SIGTERM") {
      if (child.exitCode !== null || child.signalCode !== null) return exited;
      child.kill(signal);
      const timer = setTimeout(() => child.kill("SIGKILL"), limitMs);
      const code = await exited;
      clearTimeout(timer);
      return code;
    },
  };
}

/** The stored configuration document, read from the database as another program would. */
export function storedConfig(home) {
  const db = join(home, ".velmora", "velmora.db");
  const text = execFileSync("sqlite3", ["-readonly", db, "SELECT value FROM app_meta WHERE key = 'config'"], {
    encoding: "utf8",
  });
  return JSON.parse(text);
}

/** The mock's model that always fails with HTTP 500. */
export const FAILING_MODEL = "fail-1";
/** A streamed request whose messages hold this text gets one chunk, then waits. */
export const SLOW_PROMPT = "answer slowly";

/**
 * A Chat Completions upstream: answers every POST to /v1/chat/completions with one
 * reply and its token counts, streamed when asked, and records what it was sent.
 */
export async function startMockUpstream() {
  const requests = [];
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      const url = new URL(req.url ?? "/", "http://127.0.0.1");
      let json = null;
      try {
        json = body ? JSON.parse(body) : null;
      } catch {}
      requests.push({ method: req.method, path: url.pathname, headers: req.headers, body: json });
      if (req.method !== "POST" || !url.pathname.endsWith("/chat/completions")) {
        res.writeHead(404, { "content-type": "application/json" });
        res.end(JSON.stringify({ error: { message: "not found" } }));
        return;
      }
      const model = json?.model ?? "unknown";
      if (model === FAILING_MODEL) {
        res.writeHead(500, { "content-type": "application/json" });
        res.end(JSON.stringify({ error: { message: "mock failure" } }));
        return;
      }
      if (json?.stream && JSON.stringify(json.messages ?? []).includes(SLOW_PROMPT)) {
        // One chunk, then nothing until the client goes away.
        res.writeHead(200, { "content-type": "text/event-stream" });
        res.write(
          `data: ${JSON.stringify({ id: "chatcmpl-slow", object: "chat.completion.chunk", created: 1, model, choices: [{ index: 0, delta: { role: "assistant", content: "wait" }, finish_reason: null }] })}\n\n`,
        );
        return;
      }
      const usage = { prompt_tokens: 11, completion_tokens: 7, total_tokens: 18 };
      if (json?.stream) {
        res.writeHead(200, { "content-type": "text/event-stream" });
        const chunk = (delta, finish = null, extra = {}) =>
          `data: ${JSON.stringify({ id: "chatcmpl-mock", object: "chat.completion.chunk", created: 1, model, choices: [{ index: 0, delta, finish_reason: finish }], ...extra })}\n\n`;
        res.write(chunk({ role: "assistant", content: "" }));
        res.write(chunk({ content: "Hello from " }));
        res.write(chunk({ content: "the mock." }));
        res.write(chunk({}, "stop"));
        res.write(
          `data: ${JSON.stringify({ id: "chatcmpl-mock", object: "chat.completion.chunk", created: 1, model, choices: [], usage })}\n\n`,
        );
        res.end("data: [DONE]\n\n");
        return;
      }
      res.writeHead(200, { "content-type": "application/json" });
      res.end(
        JSON.stringify({
          id: "chatcmpl-mock",
          object: "chat.completion",
          created: 1,
          model,
          choices: [
            { index: 0, message: { role: "assistant", content: "Hello from the mock." }, finish_reason: "stop" },
          ],
          usage,
        }),
      );
    });
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address();
  return {
    baseUrl: `http://127.0.0.1:${port}/v1`,
    requests,
    close: () =>
      new Promise((ok) => {
        server.close(ok);
        server.closeAllConnections();
      }),
  };
}

export function readText(path) {
  return readFileSync(path, "utf8");
}
