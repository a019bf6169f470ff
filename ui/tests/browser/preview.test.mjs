// The page in the browser preview (demo state), in Debian's Chromium.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { VIEWPORT, launchBrowser, openPage, startStaticServer } from "./harness.mjs";

const PAGES = {
  overview: ["Overview", "概览"],
  providers: ["Providers", "提供商"],
  models: ["Models", "模型"],
  routes: ["Routes", "路由"],
  agents: ["Agents", "智能体"],
  debug: ["Debug", "调试"],
  logs: ["Logs", "日志"],
  usage: ["Usage", "用量"],
};

let browser, site;
before(async () => {
  browser = await launchBrowser();
  site = await startStaticServer();
});
after(async () => {
  await browser?.close();
  await site?.close();
});

async function fresh(prefs) {
  const context = await browser.newContext({ viewport: VIEWPORT, locale: "en-US" });
  if (prefs)
    await context.addInitScript((p) => localStorage.setItem("velmora.preferences.v1", p), JSON.stringify(prefs));
  const page = await openPage(context, site.url);
  await page.waitForSelector(".sidebar");
  return { context, page };
}

// The toast of the step before may still be showing when the next one is due:
// wait (a few seconds at most) for the expected text, then compare what is shown.
async function expectToast(page, expected) {
  const shows = (want) => document.querySelector('[data-testid="toast"]')?.innerText === want;
  await page.waitForFunction(shows, expected, { timeout: 3000 }).catch(() => {});
  assert.equal(await page.locator('[data-testid="toast"]').innerText(), expected);
}

describe("browser preview", () => {
  test("every page renders from the side bar, in order, without page errors or blocked resources", async () => {
    const { context, page } = await fresh();
    assert.equal(await page.title(), "Velmora — Local model router");
    const order = await page.locator(".nav button").evaluateAll((b) => b.map((x) => x.dataset.page));
    assert.deepEqual(order, Object.keys(PAGES));
    assert.equal(await page.locator("main").getAttribute("data-page"), "overview");
    for (const [id, [en]] of Object.entries(PAGES)) {
      await page.click(`.nav [data-page="${id}"]`);
      assert.equal(await page.locator("main h1").innerText(), en);
    }
    assert.equal(await page.locator(".titlebar").count(), 0);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains("desktop-window")), false);
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  test("each page in Chinese, with Chinese backend refusals", async () => {
    const { context, page } = await fresh({ language: "zh-CN" });
    assert.equal(await page.evaluate(() => document.documentElement.lang), "zh-CN");
    for (const [id, [, zh]] of Object.entries(PAGES)) {
      await page.click(`.nav [data-page="${id}"]`);
      assert.equal(await page.locator("main h1").innerText(), zh);
    }
    assert.match(await page.locator('[data-testid="gateway-status"]').innerText(), /代理在线/);
    await page.click('.nav [data-page="providers"]');
    await page.locator('[data-provider="openrouter"] button', { hasText: "测试" }).click();
    await expectToast(page, "请打开桌面应用来测试提供商连接。");
    await context.close();
  });

  test("the demo state: gateway on 9526, two providers, two models, Codex and Claude Code, two events", async () => {
    const { context, page } = await fresh();
    assert.match(await page.locator(".endpoint-line").innerText(), /http:\/\/127\.0\.0\.1:9526/);
    assert.equal(await page.locator(".table tbody tr").count(), 2);
    await page.click('.nav [data-page="providers"]');
    assert.equal(await page.locator("[data-provider]").count(), 2);
    await page.click('.nav [data-page="models"]');
    assert.equal(await page.locator("tr[data-model]").count(), 2);
    await page.click('.nav [data-page="agents"]');
    assert.deepEqual(await page.locator("[data-agent] .row-title strong").allInnerTexts(), ["Codex", "Claude Code"]);
    await context.close();
  });

  test("preset chooser fills the provider dialog", async () => {
    const { context, page } = await fresh();
    await page.click('.nav [data-page="providers"]');
    await page.click('[data-testid="add-provider"]');
    const dialog = page.locator('[data-testid="provider-dialog"]');
    await dialog.locator('[data-preset="custom-anthropic"]').click();
    assert.equal(await dialog.getByLabel("API type").inputValue(), "messages");
    assert.equal(await dialog.getByLabel("Name").inputValue(), "Custom");
    assert.equal(await dialog.getByLabel("Provider ID").inputValue(), "custom");
    assert.equal(await dialog.getByLabel("Base URL").inputValue(), "");
    await dialog.locator('[data-preset="openrouter"]').click();
    assert.equal(await dialog.getByLabel("Name").inputValue(), "OpenRouter");
    assert.equal(
      await page.locator('[data-testid="test-endpoint"]').innerText(),
      "https://openrouter.ai/api/v1/chat/completions",
    );
    await dialog.getByLabel("API type").selectOption("responses");
    assert.equal(
      await page.locator('[data-testid="test-endpoint"]').innerText(),
      "https://openrouter.ai/api/v1/responses",
    );
    await page.locator('[data-testid="test-provider"]').click();
    assert.equal(await page.locator('[data-testid="test-result"]').innerText(), "Enter a test model");
    await dialog.getByLabel("Test model").fill("openai/gpt-4o");
    await page.locator('[data-testid="test-provider"]').click();
    assert.equal(
      await page.locator('[data-testid="test-result"]').innerText(),
      "Open the desktop app to test provider connections.",
    );
    // The demo already has an "openrouter" provider.
    await page.click('[data-testid="save-provider"]');
    await expectToast(page, "Provider ID already exists");
    await dialog.getByLabel("Provider ID").fill("openrouter-2");
    await page.click('[data-testid="save-provider"]');
    await page.waitForSelector('[data-provider="openrouter-2"]');
    assert.equal(await page.locator("[data-provider]").count(), 3);
    await context.close();
  });

  test("preview refusals of the desktop-only actions", async () => {
    const { context, page } = await fresh();
    await page.click('.nav [data-page="providers"]');
    await page.getByRole("button", { name: "Import" }).click();
    await page.getByRole("menuitem", { name: "From Pellwick" }).click();
    await expectToast(page, "Open the desktop app to import local providers.");
    await page.click('.nav [data-page="models"]');
    await page.click('[data-testid="speed-test"]');
    await expectToast(page, "Speed tests are available in the desktop app.");
    await page.click('.nav [data-page="agents"]');
    await page.locator('[data-agent="codex"]').getByRole("button", { name: "Launch Codex in a terminal" }).click();
    await expectToast(page, "Launching agents requires the desktop app");
    await page
      .locator('[data-agent="codex"]')
      .getByRole("button", { name: "Open the configuration file of Codex" })
      .click();
    await expectToast(page, "Opening configuration files requires the desktop app");
    await page.click('.nav [data-page="debug"]');
    await page.fill('[data-testid="prompt"]', "hello");
    await page.press('[data-testid="prompt"]', "Enter");
    await page.waitForSelector(".turn.assistant .error-text");
    assert.equal(
      await page.locator(".turn.assistant .error-text").innerText(),
      "Real requests require the desktop app",
    );
    await page.click('[data-testid="open-settings"]');
    await page.click('[data-section="gateway"]');
    await page.click('[data-testid="test-zun"]');
    assert.equal(await page.locator('[data-testid="zun-result"]').innerText(), "Open the desktop app to test Zun.");
    await context.close();
  });

  test("agents: connect, then update all reports; a disconnected agent is not updated", async () => {
    const { context, page } = await fresh();
    await page.click('.nav [data-page="agents"]');
    const codex = page.locator('[data-agent="codex"]');
    await codex.getByLabel("Add model or route").selectOption({ label: "OpenRouter/openai/gpt-4o-mini" });
    await codex.locator('[data-testid="connect"]').click();
    await codex.getByText("Connected", { exact: true }).waitFor();
    await page.click('[data-testid="update-all"]');
    assert.equal(await page.locator('[data-testid="update-report"] div').first().innerText(), "Updated: Codex");
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("velmora.agent.selections.v1")));
    assert.deepEqual(stored, { codex: ["model/openrouter-gpt-4o-mini"] });
    await page.click('[data-testid="manual-connection"]');
    await page.getByLabel("Client name").fill("  My App!  ");
    assert.equal(await page.locator('[data-testid="manual-key"]').innerText(), "velmora-local-my-app");
    assert.equal(await page.locator('[data-testid="manual-base-url"]').innerText(), "http://127.0.0.1:9526/v1");
    await context.close();
  });

  test("routes: a fixed route edits as load balancing; saved, copied, duplicate refused in Chinese", async () => {
    const { context, page } = await fresh({ language: "zh-CN" });
    await page.click('.nav [data-page="routes"]');
    await page.click('[data-testid="add-route"]');
    const dialog = page.locator('[data-testid="route-dialog"]');
    await dialog.getByLabel("名称").fill("Work");
    await dialog.getByLabel("路由 ID").fill("work");
    await dialog.locator('[data-candidate="openrouter-gpt-4o-mini"] input[type="checkbox"]').check();
    await dialog.locator('[data-candidate="ollama-qwen-coder"] input[type="checkbox"]').check();
    await dialog.locator('[data-candidate="ollama-qwen-coder"]').getByLabel("优先级").fill("5");
    await dialog.locator('[data-candidate="ollama-qwen-coder"]').getByLabel("权重").fill("3");
    await page.click('[data-testid="save-route"]');
    await page.waitForSelector('[data-route="work"]');
    await page.locator('[data-route="work"] [data-testid="copy-route"]').click();
    await expectToast(page, "已复制 velmora/work");
    await page.click('[data-testid="add-route"]');
    await dialog.getByLabel("路由 ID").fill("work");
    await dialog.locator('[data-candidate="ollama-qwen-coder"] input[type="checkbox"]').check();
    await page.click('[data-testid="save-route"]');
    await expectToast(page, "路由 ID 已存在");
    await page.keyboard.press("Escape");
    await page.click('.nav [data-page="providers"]');
    await page.click('[data-testid="add-provider"]');
    await page.locator('[data-testid="provider-dialog"] [data-preset="ollama"]').click();
    await page.click('[data-testid="save-provider"]');
    await expectToast(page, "提供商 ID 已存在");
    await context.close();
  });

  test("preferences survive a reload and follow a second tab", async () => {
    const { context, page } = await fresh();
    const second = await openPage(context, site.url);
    await second.waitForSelector(".sidebar");
    await page.click('[data-testid="open-settings"]');
    await page.click('[data-section="appearance"]');
    await page.click('[data-theme-choice="dark"]');
    await page.click('[data-accent-choice="violet"]');
    await page.waitForFunction(() => document.documentElement.dataset.accent === "violet");
    const root = (p) =>
      p.evaluate(() => ({
        theme: document.documentElement.dataset.theme,
        accent: document.documentElement.dataset.accent,
        lang: document.documentElement.lang,
        scheme: document.documentElement.style.colorScheme,
      }));
    assert.deepEqual(await root(page), { theme: "dark", accent: "violet", lang: "en", scheme: "dark" });
    // Each choice is saved as it is made, so the other tab may see the theme before the accent.
    await second.waitForFunction(
      () => document.documentElement.dataset.theme === "dark" && document.documentElement.dataset.accent === "violet",
    );
    assert.deepEqual(await root(second), { theme: "dark", accent: "violet", lang: "en", scheme: "dark" });
    await page.click('[data-section="general"]');
    await page.getByLabel("Display language").selectOption("zh-CN");
    await second.waitForFunction(() => document.documentElement.lang === "zh-CN");
    assert.equal(await second.locator("main h1").innerText(), "概览");
    await page.reload();
    await page.waitForSelector(".sidebar");
    await page.waitForFunction(() => document.documentElement.lang === "zh-CN");
    assert.deepEqual(await root(page), { theme: "dark", accent: "violet", lang: "zh-CN", scheme: "dark" });
    await second.evaluate(() => localStorage.clear());
    await page.waitForFunction(() => document.documentElement.lang === "en");
    await context.close();
  });

  test("Ctrl+, opens the settings; messages leave after 3200 ms", async () => {
    const { context, page } = await fresh();
    await page.keyboard.press("Control+,");
    await page.waitForSelector('[data-testid="settings-dialog"]');
    await page.keyboard.press("Escape");
    await page.click('.nav [data-page="models"]');
    await page.click('[data-testid="speed-test"]');
    await page.locator('[data-testid="toast"]').waitFor();
    const shown = Date.now();
    await page.locator('[data-testid="toast"]').waitFor({ state: "detached", timeout: 6000 });
    const gone = Date.now() - shown;
    assert.ok(gone > 2800 && gone < 4500, `toast left after ${gone} ms`);
    await context.close();
  });
});
