// A stand-in for the desktop host's bridge: serves the built page and answers
// /__velmora/invoke from per-command handlers, recording every call; /__velmora/events
// streams whatever the test pushes. `setToken` stands for a restarted host with a new token.
import { startStaticServer } from "./harness.mjs";

export async function startFakeBridge(handlers, token = "test-token") {
  const calls = [];
  const streams = new Set();
  let current = token;
  const server = await startStaticServer(undefined, (req, res, url) => {
    if (!url.pathname.startsWith("/__velmora/")) return false;
    if (req.headers["x-velmora-token"] !== current) {
      res.writeHead(403, { "content-type": "text/plain" }).end("forbidden\n");
      return true;
    }
    if (url.pathname === "/__velmora/events") {
      res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-store" });
      res.write(": open\n\n");
      streams.add(res);
      req.on("close", () => streams.delete(res));
      return true;
    }
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", async () => {
      const { cmd, args } = JSON.parse(body);
      calls.push({ cmd, args, at: Date.now() });
      res.writeHead(200, { "content-type": "application/x-ndjson" });
      const handler = handlers[cmd];
      try {
        if (!handler) throw new Error(`Unknown command: ${cmd}`);
        const value = await handler(args, (p) => res.write(JSON.stringify({ progress: p }) + "\n"));
        res.end(JSON.stringify({ ok: value ?? null }) + "\n");
      } catch (e) {
        res.end(JSON.stringify({ error: e.message }) + "\n");
      }
    });
    return true;
  });
  return {
    ...server,
    get token() {
      return current;
    },
    setToken: (next) => {
      current = next;
    },
    calls,
    names: () => calls.map((c) => c.cmd),
    // A click resolves before its command reaches the bridge: wait until `count`
    // calls of `cmd` have arrived (a loaded machine can take a while).
    waitForCalls: async (cmd, count = 1, timeoutMs = 10000) => {
      const deadline = Date.now() + timeoutMs;
      while (calls.filter((c) => c.cmd === cmd).length < count) {
        if (Date.now() > deadline) throw new Error(`${cmd} was called fewer than ${count} times`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    emit: (event, data) => {
      for (const res of streams) res.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
    },
  };
}
