import { describe, expect, test } from "vitest";
import {
  BridgeFault,
  MSG_BRIDGE_REFUSED,
  MSG_BRIDGE_UNREACHABLE,
  SseParser,
  detectMode,
  linkOf,
  makeInvoke,
  type Mode,
} from "../../src/lib/bridge";

const mode: Mode = { desktop: true, hasWindow: true, token: "tok", baseUrl: "http://127.0.0.1:4000" };

/** A fetch that answers with the given body chunks and records the request. */
function fakeFetch(chunks: string[], status = 200) {
  const seen: { url: string; init: RequestInit }[] = [];
  const impl = (async (url: string, init: RequestInit) => {
    seen.push({ url, init });
    const enc = new TextEncoder();
    const body = new ReadableStream({
      start(c) {
        for (const chunk of chunks) c.enqueue(enc.encode(chunk));
        c.close();
      },
    });
    return new Response(body, { status });
  }) as unknown as typeof fetch;
  return { impl, seen };
}

describe("invoke", () => {
  test("sends the command with the token and a channel marker, streams progress, answers ok", async () => {
    const f = fakeFetch(['{"progress":{"text":"he"}}\n{"progr', 'ess":{"text":"llo"}}\n{"ok":{"status":200}}\n']);
    const progress: unknown[] = [];
    const result = await makeInvoke(mode, f.impl)("debug_request", { target: "velmora/auto" }, (p) => progress.push(p));
    expect(result).toEqual({ status: 200 });
    expect(progress).toEqual([{ text: "he" }, { text: "llo" }]);
    expect(f.seen[0].url).toBe("http://127.0.0.1:4000/__velmora/invoke");
    expect((f.seen[0].init.headers as Record<string, string>)["x-velmora-token"]).toBe("tok");
    expect(JSON.parse(String(f.seen[0].init.body))).toEqual({
      cmd: "debug_request",
      args: { target: "velmora/auto", onProgress: { __channel: true } },
    });
  });

  test.each([
    [
      "an error line rejects with the backend text",
      ['{"error":"Route is unavailable"}\n'],
      200,
      "Route is unavailable",
    ],
    ["a last line without a line break still counts", ['{"error":"Request stopped"}'], 200, "Request stopped"],
    ["a plain-text refusal", ["Bad Request\n"], 400, "Bad Request"],
    ["a refused session, in plain words whatever the body", ["forbidden\n"], 403, MSG_BRIDGE_REFUSED],
    ["a refused session without a body", [], 403, MSG_BRIDGE_REFUSED],
    ["no final line", ['{"progress":1}\n'], 200, "The desktop app closed the call without an answer"],
  ])("%s", async (_l, chunks, status, message) => {
    await expect(makeInvoke(mode, fakeFetch(chunks, status).impl)("x")).rejects.toThrow(message);
  });

  test("a call that reached no command says whether nothing answered or the session was refused", async () => {
    const refused = (async () => new Response("forbidden\n", { status: 403 })) as unknown as typeof fetch;
    const nothing = (async () => {
      throw new TypeError("Failed to fetch");
    }) as unknown as typeof fetch;
    // The host goes away after the head, in the middle of the answer.
    const cut = (async () =>
      new Response(
        new ReadableStream({
          start(c) {
            c.enqueue(new TextEncoder().encode('{"progress":1}\n'));
            c.error(new TypeError("network error"));
          },
        }),
        { status: 200 },
      )) as unknown as typeof fetch;
    const answered = fakeFetch(['{"error":"Route is unavailable"}\n']).impl;
    const cases: [typeof fetch, string, string][] = [
      [nothing, "unreachable", MSG_BRIDGE_UNREACHABLE],
      [cut, "unreachable", MSG_BRIDGE_UNREACHABLE],
      [refused, "refused", MSG_BRIDGE_REFUSED],
      [answered, "up", "Route is unavailable"],
    ];
    for (const [impl, link, message] of cases) {
      const error = await makeInvoke(mode, impl)("x").catch((e: unknown) => e);
      expect(error).toBeInstanceOf(Error);
      expect([linkOf(error), (error as Error).message]).toEqual([link, message]);
      expect(error instanceof BridgeFault).toBe(link !== "up");
    }
  });

  test("null is a valid answer", async () => {
    expect(await makeInvoke(mode, fakeFetch(['{"ok":null}\n']).impl)("cancel_debug_curl", { id: "1" })).toBeNull();
  });
});

test("server-sent events split across chunks", () => {
  const p = new SseParser();
  expect(p.push('event: gateway-lifecycle-error\ndata: "Could not')).toEqual([]);
  expect(p.push(' reconnect"\n\n: keep-alive\n\ndata: {"a":1}\r\n\r\n')).toEqual([
    { event: "gateway-lifecycle-error", data: '"Could not reconnect"' },
    { event: "message", data: '{"a":1}' },
  ]);
});

describe("mode", () => {
  function fakeWindow(hash: string, host?: object, stored: Record<string, string> = {}) {
    const replaced: string[] = [];
    const win = {
      __VELMORA__: host,
      location: { origin: "http://127.0.0.1:4000", hash, pathname: "/", search: "" },
      sessionStorage: {
        getItem: (k: string) => stored[k] ?? null,
        setItem: (k: string, v: string) => {
          stored[k] = v;
        },
      },
      history: { replaceState: (_s: unknown, _t: string, url: string) => replaced.push(url) },
    } as unknown as Window;
    return { win, replaced, stored };
  }

  test("the host object means desktop, with a window only when it says so", () => {
    expect(detectMode(fakeWindow("", { token: "a", window: true }).win)).toMatchObject({
      desktop: true,
      hasWindow: true,
      token: "a",
    });
    expect(detectMode(fakeWindow("", { token: "a" }).win)).toMatchObject({ desktop: true, hasWindow: false });
  });

  test("a fragment token moves to session storage and leaves the address", () => {
    const w = fakeWindow("#token=s%3Dcret");
    expect(detectMode(w.win)).toMatchObject({ desktop: true, hasWindow: false, token: "s=cret" });
    expect(w.replaced).toEqual(["/"]);
    expect(detectMode(fakeWindow("", undefined, w.stored).win)).toMatchObject({ desktop: true, token: "s=cret" });
  });

  test("nothing at all is the browser preview", () => {
    expect(detectMode(fakeWindow("").win)).toMatchObject({ desktop: false, hasWindow: false, token: null });
  });
});

test("the event stream is reopened after a drop, with the token", async () => {
  const { subscribeEvents } = await import("../../src/lib/bridge");
  const headers: string[] = [];
  let opened = 0;
  const impl = (async (_url: string, init: RequestInit) => {
    headers.push((init.headers as Record<string, string>)["x-velmora-token"]);
    opened += 1;
    if (opened === 1) throw new TypeError("connection refused");
    const body = new ReadableStream({
      start(c) {
        c.enqueue(new TextEncoder().encode(`event: gateway-lifecycle-error\ndata: "drop ${opened}"\n\n`));
        c.close();
      },
    });
    return new Response(body, { status: 200 });
  }) as unknown as typeof fetch;
  const events: unknown[] = [];
  const links: string[] = [];
  const stop = subscribeEvents(
    mode,
    (name, data) => events.push([name, data]),
    impl,
    (l) => links.push(l),
  );
  const deadline = Date.now() + 5000;
  while (events.length < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  stop();
  expect(events).toEqual([
    ["gateway-lifecycle-error", "drop 2"],
    ["gateway-lifecycle-error", "drop 3"],
  ]);
  expect(headers.slice(0, 3)).toEqual(["tok", "tok", "tok"]);
  // The first open found nothing; each later one opened.
  expect(links.slice(0, 3)).toEqual(["unreachable", "up", "up"]);
});
