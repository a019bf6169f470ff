// The pages against the real velmora executable (no display: the headless host), in
// Debian's Chromium: one backend in a temporary HOME, one mock upstream, one browser.
// The tests run in order and build on each other (provider → route → request → logs).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { VIEWPORT, launchBrowser, openPage } from "../browser/harness.mjs";
import {
  FAILING_MODEL,
  GATEWAY_PORT,
  SLOW_PROMPT,
  makeHome,
  readText,
  startBackend,
  startMockUpstream,
  storedConfig,
} from "./backend.mjs";

const CLAUDE_SETTINGS = ".claude/settings.json";
// A real Claude Code settings file (tests/fixtures/agents, provenance in its README).
const FIXTURES = process.env.VELMORA_FIXTURES_DIR;

let browser, backend, upstream, home;
before(async () => {
  if (!FIXTURES) throw new Error("VELMORA_FIXTURES_DIR names tests/fixtures");
  home = makeHome({ [CLAUDE_SETTINGS]: readText(join(FIXTURES, "agents/claude/settings.joelazar.json")) });
  upstream = await startMockUpstream();
  backend = await startBackend(home.path);
  browser = await launchBrowser();
});
after(async () => {
  // VELMORA_UI_SCREENSHOTS=<folder>: each page with the state the tests left, for a person to look at.
  if (process.env.VELMORA_UI_SCREENSHOTS && browser && backend) await screenshots(process.env.VELMORA_UI_SCREENSHOTS);
  await browser?.close();
  const code = await backend?.stop();
  await upstream?.close();
  home?.remove();
  assert.equal(code, 0, `velmora did not quit cleanly:\n${backend?.stderr()}`);
});

async function screenshots(folder) {
  mkdirSync(folder, { recursive: true });
  for (const language of ["en", "zh-CN"]) {
    const { context, page } = await open({ language });
    for (const id of ["overview", "providers", "models", "routes", "agents", "debug", "logs", "usage"]) {
      await nav(page, id);
      await page.waitForTimeout(400);
      await page.screenshot({ path: join(folder, `real-${id}-${language}.png`) });
    }
    await context.close();
  }
}

async function open(prefs = { language: "en" }) {
  const context = await browser.newContext({ viewport: VIEWPORT, locale: "en-US" });
  await context.addInitScript((p) => {
    if (!localStorage.getItem("velmora.preferences.v1")) localStorage.setItem("velmora.preferences.v1", p);
  }, JSON.stringify(prefs));
  const page = await openPage(context, `${backend.url}#token=${backend.token}`);
  await page.waitForSelector(".sidebar");
  return { context, page };
}

// The message shown now; an earlier one may still be up when the next arrives.
async function expectToast(page, text, what = "") {
  const shown = page.locator('[data-testid="toast"]');
  try {
    await page.waitForFunction((t) => document.querySelector('[data-testid="toast"]')?.innerText === t, text, {
      timeout: 5000,
    });
  } catch {
    assert.equal(await shown.innerText().catch(() => "(no message)"), text, what);
  }
}
const nav = (page, id) => page.click(`.nav [data-page="${id}"]`);

describe("the pages on the real backend", () => {
  test("the frame starts, Overview shows the running gateway, no page errors", async () => {
    const { context, page } = await open();
    assert.equal(await page.title(), "Velmora — Local model router");
    assert.equal(await page.locator('[data-testid="splash"]').count(), 0);
    assert.equal(await page.getByText("Starting local router…").count(), 0);
    // Without a window the host draws nothing, and neither does the page.
    assert.equal(await page.locator(".titlebar").count(), 0);
    assert.equal(await page.locator(".preview-banner").count(), 0);
    assert.match(await page.locator('[data-testid="gateway-status"]').innerText(), /Proxy online/);
    assert.match(
      await page.locator(".endpoint-line").innerText(),
      new RegExp(`http://127\\.0\\.0\\.1:${GATEWAY_PORT}`),
    );
    assert.equal(await page.locator('[data-testid="today-requests"] .stat-value').innerText(), "0");
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  test("a provider from a preset: tested against the mock, saved, there after a reload and stored", async () => {
    const { context, page } = await open();
    await nav(page, "providers");
    await page.click('[data-testid="add-provider"]');
    const dialog = page.locator('[data-testid="provider-dialog"]');
    await dialog.locator('[data-preset="custom-openai"]').click();
    await dialog.getByLabel("Name").fill("Mock");
    await dialog.getByLabel("Provider ID").fill("mock");
    await dialog.getByLabel("Base URL").fill(upstream.baseUrl);
    await dialog.getByLabel("Test model").fill("mock-1");
    await dialog.getByLabel("API key").fill("sk-mock-secret");
    await page.click('[data-testid="test-provider"]');
    await page.locator('[data-testid="test-result"]').getByText("Test request succeeded.").waitFor();
    const tested = upstream.requests.at(-1);
    assert.equal(tested.path, "/v1/chat/completions");
    assert.equal(tested.headers.authorization, "Bearer sk-mock-secret");
    await page.click('[data-testid="save-provider"]');
    await dialog.waitFor({ state: "detached" });
    await page.waitForSelector('[data-provider="mock"]');

    await page.reload();
    await page.waitForSelector(".sidebar");
    await nav(page, "providers");
    await page.waitForSelector('[data-provider="mock"]');
    await nav(page, "models");
    await page.waitForSelector("tr[data-model]");

    const config = storedConfig(home.path);
    const provider = config.providers.find((p) => p.id === "mock");
    assert.equal(provider.name, "Mock");
    assert.equal(provider.base_url, upstream.baseUrl);
    // The successful test's model came along with the provider.
    assert.deepEqual(
      config.models.filter((m) => m.provider_id === "mock").map((m) => m.model_id),
      ["mock-1"],
    );
    assert.equal(
      JSON.stringify(config).includes("sk-mock-secret"),
      false,
      "the key is not in the configuration document",
    );
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  test("the backend's refusals are shown as text, in English and Chinese", async () => {
    const cases = [
      {
        language: "en",
        url: "http://example.com/<b>v1</b>",
        id: "plain",
        text: "Provider URL must use HTTPS or loopback HTTP",
      },
      {
        language: "zh-CN",
        url: "http://example.com/<b>v1</b>",
        id: "plain",
        text: "提供商 URL 必须使用 HTTPS 或本机回环 HTTP",
      },
      { language: "zh-CN", url: upstream.baseUrl, id: "mock", text: "提供商 ID 已存在" },
    ];
    for (const c of cases) {
      const { context, page } = await open({ language: c.language });
      await nav(page, "providers");
      await page.click('[data-testid="add-provider"]');
      const dialog = page.locator('[data-testid="provider-dialog"]');
      await dialog.locator('[data-preset="custom-openai"]').click();
      const field = (en, zh) => dialog.locator(`input[aria-label="${c.language === "en" ? en : zh}"]`);
      await field("Provider ID", "提供商 ID").fill(c.id);
      await field("Base URL", "基础 URL").fill(c.url);
      await page.click('[data-testid="save-provider"]');
      await expectToast(page, c.text, JSON.stringify(c));
      assert.equal(await page.locator('[data-testid="toast"] b').count(), 0);
      await context.close();
    }
    const stored = storedConfig(home.path).providers;
    assert.deepEqual(
      stored.map((p) => p.id),
      ["mock"],
    );
    assert.equal(stored[0].name, "Mock", "the refused duplicate changed nothing");
  });

  test("without the token the page is the preview, and the bridge refuses calls", async () => {
    const context = await browser.newContext({ viewport: VIEWPORT });
    const page = await openPage(context, backend.url);
    await page.waitForSelector(".preview-banner");
    await nav(page, "providers");
    // The demo state, not the stored one.
    assert.equal(await page.locator('[data-provider="mock"]').count(), 0);
    await context.close();
    const reply = await fetch(new URL("/__velmora/invoke", backend.url), {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ cmd: "get_snapshot", args: {} }),
    });
    assert.equal(reply.status, 403);
  });

  test("a route saved on the model, listed after a reload and stored", async () => {
    const { context, page } = await open();
    await nav(page, "routes");
    await page.click('[data-testid="add-route"]');
    const dialog = page.locator('[data-testid="route-dialog"]');
    await dialog.getByLabel("Name").fill("Work");
    await dialog.getByLabel("Route ID").fill("work");
    await dialog.locator('[data-candidate] input[type="checkbox"]').first().check();
    await page.click('[data-testid="save-route"]');
    await page.waitForSelector('[data-route="work"]');
    await context.grantPermissions(["clipboard-read", "clipboard-write"]);
    await page.locator('[data-route="work"] [data-testid="copy-route"]').click();
    await expectToast(page, "Copied velmora/work");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "velmora/work");
    await page.reload();
    await page.waitForSelector(".sidebar");
    await nav(page, "routes");
    await page.waitForSelector('[data-route="work"]');
    const config = storedConfig(home.path);
    const route = config.routes.find((r) => r.id === "work");
    assert.ok(route, "route stored");
    assert.equal(route.name, "Work");
    assert.equal(route.enabled, true);
    assert.deepEqual(
      route.model_ids,
      config.models.filter((m) => m.provider_id === "mock").map((m) => m.id),
    );
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  test("requests through the gateway show in Logs, a page at a time, and in Usage", async () => {
    const ask = async () => {
      const reply = await fetch(`http://127.0.0.1:${GATEWAY_PORT}/v1/chat/completions`, {
        method: "POST",
        headers: { "content-type": "application/json", authorization: "Bearer velmora-local-test" },
        body: JSON.stringify({ model: "velmora/work", messages: [{ role: "user", content: "hi" }] }),
      });
      const body = await reply.text();
      assert.equal(reply.status, 200, body);
      assert.equal(JSON.parse(body).choices[0].message.content, "Hello from the mock.");
    };
    for (let i = 0; i < 26; i++) await ask();

    const { context, page } = await open();
    await nav(page, "logs");
    await page.waitForFunction(() => document.querySelectorAll("tr[data-log]").length === 25);
    assert.equal(await page.locator('[data-testid="page-indicator"]').innerText(), "Page 1 of 2");
    // The client's key names the agent; the model and provider are the route's.
    const row = await page.locator("tr[data-log]").first().innerText();
    for (const part of ["test", "mock-1", "Mock", "Success 200", "11 / 7"])
      assert.ok(row.includes(part), `${part} in ${row}`);
    await page.getByRole("button", { name: "Next" }).click();
    assert.equal(await page.locator("tr[data-log]").count(), 1);
    await page.getByLabel("Search").fill("no such text");
    assert.equal(await page.locator("tr[data-log]").count(), 0);
    // The route's id is among the searched fields, whatever the case.
    await page.getByLabel("Search").fill("WORK");
    await page.waitForFunction(() => document.querySelectorAll("tr[data-log]").length === 25);
    await page.getByLabel("Status").selectOption("error");
    assert.equal(await page.locator("tr[data-log]").count(), 0);

    await nav(page, "usage");
    await page.waitForFunction(
      () => document.querySelector('[data-testid="total-requests"] .stat-value')?.textContent === "26",
    );
    assert.equal(await page.locator('[data-testid="total-successes"] .stat-value').innerText(), "26");
    assert.equal(await page.locator('[data-testid="total-input"] .stat-value').innerText(), String(26 * 11));
    assert.equal(await page.locator('[data-testid="total-output"] .stat-value').innerText(), String(26 * 7));

    await nav(page, "overview");
    await page.waitForFunction(
      () => document.querySelector('[data-testid="today-requests"] .stat-value')?.textContent === "26",
    );
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  test("debug console: a reply through the route; a curl run stopped while the upstream waits", async () => {
    const { context, page } = await open();
    await nav(page, "debug");
    await page.fill('[data-testid="prompt"]', "hello");
    await page.press('[data-testid="prompt"]', "Enter");
    await page.locator(".turn.assistant .meta").waitFor();
    assert.equal(await page.locator(".turn.assistant .turn-text").innerText(), "Hello from the mock.");

    await page.getByRole("tab", { name: "cURL" }).click();
    await page.fill(
      '[data-testid="curl-body"]',
      JSON.stringify({ model: "velmora/work", stream: true, messages: [{ role: "user", content: SLOW_PROMPT }] }),
    );
    await page.click('[data-testid="curl-send"]');
    await page.locator('[data-testid="curl-reply-body"]').getByText("wait", { exact: false }).waitFor();
    await page.click('[data-testid="curl-stop"]');
    await page.locator('[data-testid="curl-error"]').waitFor();
    assert.equal(await page.locator('[data-testid="curl-error"]').innerText(), "Request stopped");
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  test("models: a failing model is cooled down and the cooldown cleared", async () => {
    const { context, page } = await open();
    await nav(page, "models");
    await page.click('[data-testid="add-model"]');
    const dialog = page.locator('[data-testid="model-dialog"]');
    await dialog.getByLabel("Upstream model ID", { exact: true }).fill(FAILING_MODEL);
    await dialog.getByLabel("Name", { exact: true }).fill("Failing");
    await dialog.getByLabel("Model ID", { exact: true }).fill("failing");
    await dialog.getByRole("button", { name: "Save" }).click();
    await expectToast(page, "Model saved");
    await dialog.waitFor({ state: "detached" });
    await page.waitForSelector('tr[data-model="failing"]');

    const cooled = async () =>
      (await backend.invoke("get_gateway_health")).some((h) => h.model_id === "failing" && h.state === "cooldown");
    for (let i = 0; i < 6 && !(await cooled()); i++) {
      const reply = await fetch(`http://127.0.0.1:${GATEWAY_PORT}/v1/chat/completions`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ model: "velmora/model/failing", messages: [{ role: "user", content: "hi" }] }),
      });
      await reply.text();
      assert.notEqual(reply.status, 200);
    }
    assert.ok(await cooled(), "the model is cooling down");
    const clear = page.locator('tr[data-model="failing"]').getByRole("button", { name: "Clear cooldown" });
    await clear.waitFor({ timeout: 10000 });
    await clear.click();
    await expectToast(page, "Cooldown cleared");
    assert.equal(await cooled(), false);
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  test("agents: Claude Code, whose settings are in HOME, is listed, connects to the route and is restored", async () => {
    const settings = join(home.path, CLAUDE_SETTINGS);
    const original = readText(settings);
    const { context, page } = await open();
    await nav(page, "agents");
    const claude = page.locator('[data-agent="claude"]');
    await claude.waitFor();
    // Installed only through its file; agents with neither file nor executable are not listed.
    assert.equal(await page.locator('[data-agent="codex"]').count(), 0);
    await claude.getByLabel("Add model or route").selectOption("work");
    await claude.locator('[data-testid="connect"]').click();
    await claude.getByText("Connected", { exact: true }).waitFor();
    const connected = JSON.parse(readText(settings));
    assert.match(connected.env.ANTHROPIC_BASE_URL, new RegExp(`^http://127\\.0\\.0\\.1:${GATEWAY_PORT}`));
    assert.equal(connected.env.ANTHROPIC_MODEL, "velmora/work");
    assert.equal(connected.cleanupPeriodDays, 365, "the user's own settings stay");

    await page.click('[data-testid="update-all"]');
    assert.equal(await page.locator('[data-testid="update-report"] div').first().innerText(), "Updated: Claude Code");

    await claude.getByRole("button", { name: "Restore" }).click();
    await claude.getByText("Not connected", { exact: true }).waitFor();
    assert.equal(readText(settings), original);
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  test("each page renders the real state in Chinese", async () => {
    const { context, page } = await open({ language: "zh-CN" });
    for (const [id, zh] of Object.entries({
      overview: "概览",
      providers: "提供商",
      models: "模型",
      routes: "路由",
      agents: "智能体",
      debug: "调试",
      logs: "日志",
      usage: "用量",
    })) {
      await nav(page, id);
      assert.equal(await page.locator("main h1").innerText(), zh);
    }
    await nav(page, "overview");
    assert.match(await page.locator('[data-testid="gateway-status"]').innerText(), /代理在线/);
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  test("in Chinese, the URL parser's refusals of a custom proxy are Chinese", async () => {
    const cases = [
      ["", "相对 URL 缺少基础地址"],
      ["http://", "主机为空"],
      ["http://example.com:99999", "无效的端口号"],
      ["http://[1::", "无效的 IPv6 地址"],
    ];
    const { context, page } = await open({ language: "zh-CN" });
    await page.click('[data-testid="open-settings"]');
    await page.click('[data-section="gateway"]');
    await page.getByRole("tab", { name: "网关设置" }).click();
    const settings = page.locator('[data-testid="settings-dialog"]');
    await settings.getByLabel("出站代理").selectOption("custom");
    for (const [url, text] of cases) {
      await settings.getByLabel("代理 URL").fill(url);
      await settings.getByRole("button", { name: "保存" }).click();
      await expectToast(page, text, JSON.stringify(url));
    }
    assert.equal(storedConfig(home.path).gateway?.proxy_mode ?? "system", "system", "nothing refused was stored");
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  // Last: it replaces the backend with a new process.
  test("a page left open while Velmora quits and starts again says so until it answers", async () => {
    const { context, page } = await open();
    await nav(page, "models");
    await page.locator("tr[data-model] .badge", { hasText: "Healthy" }).first().waitFor();
    const status = page.locator('[data-testid="gateway-status"]');
    const notice = page.locator('[data-testid="link-notice"]');
    const shows = async (text, what) => {
      await page
        .waitForFunction(
          (t) => document.querySelector('[data-testid="gateway-status"]')?.innerText.trim() === t,
          text,
          {
            timeout: 20000,
          },
        )
        .catch(() => undefined);
      assert.equal((await status.innerText()).trim(), text, what);
    };

    assert.equal(await backend.stop(20000, "SIGINT"), 0, backend.stderr());
    await shows("Velmora not reachable", "after the quit");
    assert.equal(
      await notice.innerText(),
      "Velmora is not reachable: it has quit or is restarting. This page reconnects once it answers.",
    );
    // Nothing the page cannot know any more is shown as current.
    assert.equal(await page.locator("tr[data-model] .badge", { hasText: "Healthy" }).count(), 0);
    assert.equal(await page.locator(".gateway-control button").count(), 0);
    await nav(page, "agents");
    assert.equal(await notice.count(), 1, "the notice stays on every page");
    await page.waitForTimeout(2500);
    assert.equal((await status.innerText()).trim(), "Velmora not reachable", "it stays");

    const old = backend;
    backend = await startBackend(home.path);
    assert.equal(backend.url, old.url, "the bridge keeps its address");
    await shows("Session not accepted", "a new process refuses the old token");
    assert.equal(
      await notice.innerText(),
      "Velmora did not accept this page's session, as happens after it restarts. Open the address Velmora printed when it started.",
    );

    await page.evaluate((token) => {
      location.hash = `#token=${token}`;
    }, backend.token);
    await shows("Proxy online", "the new address");
    assert.equal(await notice.count(), 0);
    await page.locator('[data-agent="claude"]').waitFor();
    // Only the calls that found nothing or were refused complain.
    assert.deepEqual(
      page.problems.filter(
        (p) => !/ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|ERR_INCOMPLETE_CHUNKED_ENCODING|403 \(Forbidden\)/.test(p),
      ),
      [],
    );
    await context.close();
  });
});
