// The page as the desktop host serves it, against a fake bridge that records the calls.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { VIEWPORT, launchBrowser, openPage } from "./harness.mjs";
import { baseHandlers, openDesktop } from "./desktop-page.mjs";
import { startFakeBridge } from "./fake-bridge.mjs";
import { logs, snapshot } from "./fixtures.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const base = baseHandlers;
const open = (bridge, options) => openDesktop(browser, bridge, options);

describe("desktop mode", () => {
  test("own title bar with window controls only when the host has a window", async () => {
    const bridge = await startFakeBridge(
      base({
        "shell.window_minimize": () => null,
        "shell.window_toggle_maximize": () => true,
        "shell.window_close": () => null,
        "shell.window_start_drag": () => null,
        "shell.window_start_resize": () => null,
      }),
    );
    try {
      const { context, page } = await open(bridge);
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains("desktop-window")), true);
      await page.getByRole("button", { name: "Minimize" }).click();
      await page.getByRole("button", { name: "Maximize" }).click();
      await page.getByRole("button", { name: "Restore" }).waitFor();
      await page.locator(".titlebar-drag").dblclick();
      await page.locator(".resize-handle.se").dispatchEvent("mousedown", { button: 0 });
      await page.keyboard.press("Control+w");
      await page.keyboard.press("Control+Shift+w");
      await bridge.waitForCalls("shell.window_minimize");
      await bridge.waitForCalls("shell.window_close");
      await bridge.waitForCalls("shell.window_toggle_maximize", 2);
      await bridge.waitForCalls("shell.window_start_resize");
      const names = bridge.names();
      assert.ok(names.includes("shell.window_minimize"));
      assert.equal(names.filter((n) => n === "shell.window_toggle_maximize").length, 2);
      assert.equal(names.filter((n) => n === "shell.window_close").length, 1);
      assert.deepEqual(bridge.calls.find((c) => c.cmd === "shell.window_start_resize").args, { edge: "se" });
      assert.deepEqual(page.problems, []);
      await context.close();

      const headless = await open(bridge, { window: false });
      assert.equal(await headless.page.locator(".titlebar").count(), 0);
      assert.equal(await headless.page.evaluate(() => location.hash), "");
      assert.equal(await headless.page.evaluate(() => sessionStorage.getItem("velmora.bridge.token")), bridge.token);
      assert.equal(await headless.page.locator(".preview-banner").count(), 0);
      await headless.context.close();
    } finally {
      await bridge.close();
    }
  });

  test("a lifecycle error event is shown in a blocking alert, as text", async () => {
    const bridge = await startFakeBridge(base());
    try {
      const { context, page } = await open(bridge, { prefs: { language: "zh-CN" } });
      await page.waitForTimeout(300);
      bridge.emit("gateway-lifecycle-error", "Cannot restore <b>codex</b>; gateway remains running");
      const alert = page.locator('[data-testid="lifecycle-alert"]');
      await alert.waitFor();
      assert.equal(await alert.locator("p").innerText(), "无法恢复 <b>codex</b>；网关仍在运行");
      await alert.getByRole("button", { name: "确定" }).click();
      await alert.waitFor({ state: "detached" });
      await context.close();
    } finally {
      await bridge.close();
    }
  });

  test("logs: list, filter and pages; usage totals; texts stay text", async () => {
    const data = logs(30);
    const bridge = await startFakeBridge(base({ get_request_logs: () => data }));
    try {
      const { context, page } = await open(bridge);
      await page.click('.nav [data-page="logs"]');
      await page.waitForSelector('[data-testid="log-table"]');
      const since = bridge.calls.find((c) => c.cmd === "get_request_logs" && c.args.since).args.since;
      assert.match(since, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z$/);
      assert.equal(await page.locator("tr[data-log]").count(), 25);
      assert.equal(await page.locator('[data-testid="page-indicator"]').innerText(), "Page 1 of 2");
      await page.getByRole("button", { name: "Next" }).click();
      assert.equal(await page.locator("tr[data-log]").count(), 5);
      await page.getByLabel("Status").selectOption("error");
      assert.equal(await page.locator("tr[data-log]").count(), 6);
      await page.locator("tr[data-log]").first().click();
      assert.match(await page.locator("tr.detail .error-text").innerText(), /^<img src=x onerror/);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await page.getByLabel("Search").fill("LOG-00");
      assert.equal(await page.locator("tr[data-log]").count(), 2);
      await page.click('.nav [data-page="usage"]');
      await page.waitForFunction(
        () => document.querySelector('[data-testid="total-requests"] .stat-value')?.textContent === "30",
      );
      assert.equal(await page.locator('[data-testid="total-successes"] .stat-value').innerText(), "24");
      assert.equal(await page.locator('[data-testid="total-input"] .stat-value').innerText(), "300");
      assert.equal(await page.locator('[data-testid="total-cost"] .stat-value').innerText(), "$0.02");
      assert.match(
        await page.locator('[data-testid="usage-caveats"]').innerText(),
        /^6 requests without a price and 0 /,
      );
      await page.getByLabel("Range").selectOption("30");
      await page.waitForFunction(() => true);
      await context.close();
    } finally {
      await bridge.close();
    }
  });

  test("logs poll from shortly before the newest row held and show what a full read shows", async () => {
    const NOW = Date.UTC(2026, 11, 16, 12);
    const stored = (ms) =>
      new Date(ms)
        .toISOString()
        .replace(/\.000Z$/, "Z")
        .replace("Z", "+00:00");
    const storedSince = (iso) => stored(Date.parse(iso));
    // The command over a table: rows from `since` on (inclusive), newest first, equal times by id descending.
    const rows = logs(40, NOW).map((r) => ({ ...r, created_at: stored(Date.parse(r.created_at)) }));
    const read = (since) =>
      rows
        .filter((r) => r.created_at >= storedSince(since))
        .sort((a, b) =>
          a.created_at === b.created_at ? (a.id < b.id ? 1 : -1) : a.created_at < b.created_at ? 1 : -1,
        );
    let renamed = false;
    const bridge = await startFakeBridge(
      base({
        get_request_logs: ({ since }) => read(since),
        pause_proxy: () => {
          renamed = true;
          return snapshot({
            proxy: { running: true, paused: true, port: 9527, base_url: "http://127.0.0.1:9527" },
            models: [{ ...snapshot().models[0], name: "Mock Renamed" }],
          });
        },
      }),
    );
    // The Overview page reads today's rows before the Logs page is opened: its calls are not counted.
    let overview = 0;
    const sinces = () =>
      bridge.calls
        .filter((c) => c.cmd === "get_request_logs")
        .map((c) => c.args.since)
        .slice(overview);
    const waitForPolls = (n) => bridge.waitForCalls("get_request_logs", overview + n);
    const shown = async (page) => {
      await page.waitForFunction((n) => document.body.innerText.includes(`${n} requests`), read(sinces()[0]).length);
      return page.locator("tr[data-log]").evaluateAll((trs) => trs.map((tr) => tr.dataset.log));
    };
    try {
      const context = await browser.newContext({ viewport: VIEWPORT });
      await context.clock.install({ time: NOW });
      await context.addInitScript((token) => {
        globalThis.__VELMORA__ = { token, window: true };
      }, bridge.token);
      const page = await openPage(context, bridge.url);
      await page.waitForSelector(".sidebar");
      await bridge.waitForCalls("get_request_logs");
      overview = sinces().length;
      await page.click('.nav [data-page="logs"]');
      await waitForPolls(1);
      const rangeStart = sinces()[0];
      assert.match(rangeStart, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z$/);
      assert.deepEqual(
        await shown(page),
        read(rangeStart)
          .slice(0, 25)
          .map((r) => r.id),
      );

      // A new request, and a long one that began before the newest row held but ended only now.
      rows.push({ ...rows[0], id: "log-new", created_at: stored(NOW + 2000) });
      rows.push({ ...rows[0], id: "log-late", created_at: stored(NOW - 60_000 + 500), duration_ms: 61_000 });
      await page.clock.runFor(5000);
      await waitForPolls(2);
      assert.equal(
        sinces()[1],
        new Date(NOW - 10 * 60_000).toISOString(),
        "from 10 minutes before the newest row held",
      );
      assert.ok(read(sinces()[1]).length < 15, "the poll moves only the newest rows");
      await page.waitForSelector('tr[data-log="log-new"]');
      assert.deepEqual(
        await shown(page),
        read(rangeStart)
          .slice(0, 25)
          .map((r) => r.id),
      );
      assert.ok((await shown(page)).includes("log-late"));

      // Nothing new: the poll still asks only from the newest rows.
      await page.clock.runFor(5000);
      await waitForPolls(3);
      assert.equal(sinces()[2], new Date(NOW + 2000 - 10 * 60_000).toISOString());

      // A new name for a model the rows are completed with reads the range whole again.
      // The page's clock runs on meanwhile, so a regular poll (from the newest
      // rows) may come first.
      const regular = new Date(NOW + 2000 - 10 * 60_000).toISOString();
      const firstOther = async (after) => {
        for (let n = after + 1; n <= after + 6; n++) {
          await waitForPolls(n);
          const at = sinces().findIndex((since, i) => i >= after && since !== regular);
          if (at >= 0) return at;
        }
        assert.fail(`only regular polls: ${sinces().slice(after).join(", ")}`);
      };
      let after = sinces().length;
      await page.getByRole("button", { name: "Running" }).click();
      await page.getByRole("menuitem", { name: "Pause" }).click();
      let at = await firstOther(after);
      assert.equal(renamed, true);
      assert.equal(sinces()[at], rangeStart);

      // So does another range.
      after = sinces().length;
      await page.getByLabel("Range").selectOption("30");
      at = await firstOther(after);
      assert.notEqual(sinces()[at], rangeStart);
      assert.match(sinces()[at], /\.000Z$/);
      assert.deepEqual(page.problems, []);
      await context.close();
    } finally {
      await bridge.close();
    }
  });

  test("update card: install stops the gateway first; a failing stop means no download", async () => {
    let stopFails = true;
    const bridge = await startFakeBridge(
      base({
        "shell.check_update": () => ({ version: "0.2.0", notes: "New things" }),
        stop_proxy: () => {
          if (stopFails) throw new Error("Cannot restore codex; gateway remains running");
          return snapshot({ proxy: { running: false, paused: false, port: 9527, base_url: "http://127.0.0.1:9527" } });
        },
        "shell.download_and_install_update": async (_args, progress) => {
          progress({ downloaded: 50, total: 100 });
          await new Promise((r) => setTimeout(r, 300));
          progress({ downloaded: 100, total: 100 });
          return null;
        },
        "shell.restart": () => {
          throw new Error("no");
        },
      }),
    );
    try {
      const { context, page } = await open(bridge, { prefs: { autoCheckUpdates: false } });
      await page.click('[data-testid="open-settings"]');
      await page.click('[data-section="about"]');
      await page.click('[data-testid="check-updates"]');
      await page.getByText("Version 0.2.0 is available.").waitFor();
      assert.equal(await page.locator(".nav-settings .update-mark").count(), 1);
      await page.click('[data-testid="install-update"]');
      await page.getByText("Cannot restore codex; gateway remains running").waitFor();
      assert.equal(bridge.names().includes("shell.download_and_install_update"), false);
      stopFails = false;
      await page.click('[data-testid="install-update"]');
      await page.locator('[data-testid="update-progress"]').waitFor();
      await page.getByText("The update is installed. Restart Velmora to finish.").waitFor();
      const order = bridge.names().filter((n) => n === "stop_proxy" || n.startsWith("shell.download"));
      assert.deepEqual(order, ["stop_proxy", "stop_proxy", "shell.download_and_install_update"]);
      const download = bridge.calls.find((c) => c.cmd === "shell.download_and_install_update");
      assert.deepEqual(download.args, { onProgress: { __channel: true } });
      await page.click('[data-testid="restart-app"]');
      await page.getByText("Could not restart. Quit and reopen Velmora to finish updating.").waitFor();
      await context.close();
    } finally {
      await bridge.close();
    }
  });

  test("automatic check 3 s after start, with the platform message", async () => {
    const bridge = await startFakeBridge(
      base({
        "shell.check_update": () => {
          throw new Error("This release does not include an update for your platform yet.");
        },
      }),
    );
    try {
      // The page's 3 s timer starts after the navigation does and before its first call
      // (the snapshot) reaches the bridge, so those two times bound it from either side.
      const opened = Date.now();
      const { context, page } = await open(bridge);
      await page.waitForFunction(() => true);
      const deadline = Date.now() + 10_000;
      while (!bridge.names().includes("shell.check_update") && Date.now() < deadline)
        await new Promise((r) => setTimeout(r, 100));
      const snapshotAt = bridge.calls.find((c) => c.cmd === "get_snapshot").at;
      const check = bridge.calls.find((c) => c.cmd === "shell.check_update").at;
      assert.ok(check - opened >= 3000, `checked ${check - opened} ms after the page was opened`);
      assert.ok(check - snapshotAt < 6000, `checked ${check - snapshotAt} ms after the first snapshot`);
      assert.equal(bridge.names().filter((n) => n === "shell.check_update").length, 1);
      await page.click('[data-testid="open-settings"]');
      await page.click('[data-section="about"]');
      assert.equal(
        await page.locator('[data-testid="update-message"]').innerText(),
        "This release does not include an update for your platform yet.",
      );
      await context.close();
    } finally {
      await bridge.close();
    }
  });

  test("models: clear cooldown, speed test of the selection", async () => {
    const bridge = await startFakeBridge(
      base({
        get_gateway_health: () => [
          { model_id: "m1", failures: 3, state: "cooldown", retry_after_seconds: 20, last_status: 502 },
        ],
        reset_gateway_health: () => snapshot(),
        start_model_speed_tests: () => null,
      }),
    );
    try {
      const { context, page } = await open(bridge);
      await page.click('.nav [data-page="models"]');
      await page.getByRole("button", { name: "Clear cooldown" }).click();
      assert.equal(await page.locator('[data-testid="toast"]').innerText(), "Cooldown cleared");
      assert.deepEqual(bridge.calls.find((c) => c.cmd === "reset_gateway_health").args, { modelId: "m1" });
      await page.click('[data-testid="speed-test"]');
      await bridge.waitForCalls("start_model_speed_tests", 1);
      await page.locator('tr[data-model="m1"] input[type="checkbox"]').first().check();
      await page.click('[data-testid="speed-test"]');
      await bridge.waitForCalls("start_model_speed_tests", 2);
      const runs = bridge.calls.filter((c) => c.cmd === "start_model_speed_tests").map((c) => c.args.ids);
      assert.deepEqual(runs, [["m1"], ["m1"]]);
      await context.close();
    } finally {
      await bridge.close();
    }
  });

  test("debug console: streamed reply shown as text; curl run can be stopped", async () => {
    let curlCancelled = false;
    const bridge = await startFakeBridge(
      base({
        debug_request: async (args, progress) => {
          progress({ text: "thinking…", reasoning: true });
          progress({ text: "<script>window.__pwned=1</script>Hel" });
          await new Promise((r) => setTimeout(r, 100));
          progress({ text: "lo" });
          return {
            status: 200,
            model: "mock-1",
            source: "fixed",
            elapsed_ms: 120,
            body: "",
            telemetry: null,
            request_body: {},
            parsed_body: null,
          };
        },
        debug_curl: async (args, progress) => {
          progress({ started: true });
          progress({ status: 200, headers: { "content-type": "text/event-stream" } });
          progress({ bytes: [...Buffer.from("data: 1\n\n")] });
          for (let i = 0; i < 100 && !curlCancelled; i++) await new Promise((r) => setTimeout(r, 50));
          throw new Error("Request stopped");
        },
        cancel_debug_curl: () => {
          curlCancelled = true;
          return null;
        },
      }),
    );
    try {
      const { context, page } = await open(bridge);
      await page.click('.nav [data-page="debug"]');
      await page.fill('[data-testid="prompt"]', "line one");
      await page.press('[data-testid="prompt"]', "Shift+Enter");
      await page.type('[data-testid="prompt"]', "line two");
      await page.press('[data-testid="prompt"]', "Enter");
      await page.locator(".turn.assistant .meta").waitFor();
      assert.equal(
        await page.locator(".turn.assistant .turn-text").innerText(),
        "<script>window.__pwned=1</script>Hello",
      );
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      const req = bridge.calls.find((c) => c.cmd === "debug_request").args;
      assert.equal(req.prompt, "line one\nline two");
      assert.equal(req.target, "velmora/model/m1");
      assert.equal(req.endpoint, "chat/completions");
      assert.deepEqual(req.parameters, { temperature: 0.2 });
      assert.match(req.sessionId, /^[0-9a-f-]{36}$/);
      await page.click('[data-testid="clear-conversation"]');
      await page.fill('[data-testid="prompt"]', "again");
      await page.press('[data-testid="prompt"]', "Enter");
      await page.locator(".turn.assistant .meta").waitFor();
      const second = bridge.calls.filter((c) => c.cmd === "debug_request")[1].args;
      assert.notEqual(second.sessionId, req.sessionId);
      assert.deepEqual(second.history, []);

      await page.getByRole("tab", { name: "cURL" }).click();
      await page.click('[data-testid="curl-send"]');
      await page.locator('[data-testid="curl-reply-body"]').waitFor();
      assert.equal(await page.locator('[data-testid="curl-reply-body"]').textContent(), "data: 1\n\n");
      await page.click('[data-testid="curl-stop"]');
      await page.locator('[data-testid="curl-error"]').waitFor();
      assert.equal(await page.locator('[data-testid="curl-error"]').innerText(), "Request stopped");
      const curl = bridge.calls.find((c) => c.cmd === "debug_curl").args;
      assert.deepEqual(bridge.calls.find((c) => c.cmd === "cancel_debug_curl").args, { id: curl.id });
      assert.deepEqual(curl.headers, {});
      assert.equal(curl.endpoint, "chat/completions");
      await context.close();
    } finally {
      await bridge.close();
    }
  });
});
