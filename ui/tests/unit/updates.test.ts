import { describe, expect, test, vi } from "vitest";
import { SHELL, UPDATE_NO_PLATFORM } from "../../src/lib/shell";
import {
  MSG_CHECK_FAILED,
  MSG_INSTALL_FAILED,
  MSG_NO_PLATFORM,
  MSG_RESTART_FAILED,
  checkForUpdate,
  installUpdate,
  restartApp,
  type Call,
} from "../../src/lib/updates";

/** A fake host: records calls in order and answers from a script of handlers. */
function fakeHost(
  handlers: Record<string, (args: Record<string, unknown>, progress?: (v: unknown) => void) => unknown>,
) {
  const calls: string[] = [];
  const call = (async (cmd: string, args: Record<string, unknown> = {}, onProgress?: (v: unknown) => void) => {
    calls.push(cmd);
    const handler = handlers[cmd];
    if (!handler) throw new Error(`unexpected ${cmd}`);
    return handler(args, onProgress);
  }) as Call;
  return { call, calls };
}

const fail = (text: string) => () => {
  throw new Error(text);
};

describe("check", () => {
  test.each([
    [
      "an update",
      () => ({ version: "0.1.8", notes: "Fixes" }),
      { kind: "available", update: { version: "0.1.8", notes: "Fixes" } },
    ],
    ["up to date", () => null, { kind: "none" }],
    ["no build for this platform", fail(UPDATE_NO_PLATFORM), { kind: "error", message: MSG_NO_PLATFORM }],
    ["any other failure", fail("network down"), { kind: "error", message: MSG_CHECK_FAILED }],
  ])("%s", async (_l, handler, expected) => {
    const host = fakeHost({ [SHELL.checkUpdate]: handler });
    expect(await checkForUpdate(host.call)).toEqual(expected);
  });

  test("gives up after the time limit", async () => {
    vi.useFakeTimers();
    try {
      const host = fakeHost({ [SHELL.checkUpdate]: () => new Promise(() => {}) });
      const result = checkForUpdate(host.call, 15_000);
      await vi.advanceTimersByTimeAsync(14_999);
      let settled = false;
      void result.then(() => (settled = true));
      await Promise.resolve();
      expect(settled).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(await result).toEqual({ kind: "error", message: MSG_CHECK_FAILED });
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("install and restart", () => {
  test("install stops the gateway first, then downloads with progress", async () => {
    const host = fakeHost({
      stop_proxy: () => ({}),
      [SHELL.downloadAndInstallUpdate]: (_a, progress) => {
        progress?.({ downloaded: 5, total: 10 });
        progress?.({ downloaded: 10, total: null });
        return null;
      },
    });
    const seen: unknown[] = [];
    await installUpdate(host.call, (p) => seen.push(p));
    expect(host.calls).toEqual(["stop_proxy", SHELL.downloadAndInstallUpdate]);
    expect(seen).toEqual([
      { downloaded: 5, total: 10 },
      { downloaded: 10, total: null },
    ]);
  });

  test("the stop's answer is handed over before the download or restart, even when that fails", async () => {
    const answer = { proxy: { running: false } };
    const host = fakeHost({
      stop_proxy: () => answer,
      [SHELL.downloadAndInstallUpdate]: fail("signature mismatch"),
      [SHELL.restart]: fail("no"),
    });
    const installStopped: unknown[] = [];
    await expect(
      installUpdate(
        host.call,
        () => {},
        (a) => installStopped.push(a),
      ),
    ).rejects.toThrow(MSG_INSTALL_FAILED);
    const restartStopped: unknown[] = [];
    await expect(restartApp(host.call, (a) => restartStopped.push(a))).rejects.toThrow(MSG_RESTART_FAILED);
    expect([installStopped, restartStopped]).toEqual([[answer], [answer]]);
  });

  test("a failing stop reports its own error and downloads nothing", async () => {
    const host = fakeHost({
      stop_proxy: fail("Cannot restore codex; gateway remains running"),
      [SHELL.downloadAndInstallUpdate]: () => null,
    });
    await expect(installUpdate(host.call, () => {})).rejects.toThrow("Cannot restore codex; gateway remains running");
    expect(host.calls).toEqual(["stop_proxy"]);
  });

  test("a failed download gives the retry message", async () => {
    const host = fakeHost({ stop_proxy: () => ({}), [SHELL.downloadAndInstallUpdate]: fail("signature mismatch") });
    await expect(installUpdate(host.call, () => {})).rejects.toThrow(MSG_INSTALL_FAILED);
  });

  test("restart stops first and reports a failed restart; a failing stop means no restart", async () => {
    const ok = fakeHost({ stop_proxy: () => ({}), [SHELL.restart]: fail("no") });
    await expect(restartApp(ok.call)).rejects.toThrow(MSG_RESTART_FAILED);
    expect(ok.calls).toEqual(["stop_proxy", SHELL.restart]);
    const stuck = fakeHost({
      stop_proxy: fail("Cannot restore claude; gateway remains running"),
      [SHELL.restart]: () => null,
    });
    await expect(restartApp(stuck.call)).rejects.toThrow("Cannot restore claude");
    expect(stuck.calls).toEqual(["stop_proxy"]);
  });
});
