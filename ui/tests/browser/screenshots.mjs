// Screenshots of every page and the settings dialog in English and Chinese, for a person
// to look at: node tests/browser/screenshots.mjs [folder]
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { VIEWPORT, launchBrowser, openPage, target } from "./harness.mjs";

const out = process.argv[2] || process.env.VELMORA_UI_SCREENSHOTS || "/tmp/velmora-ui-shots";
mkdirSync(out, { recursive: true });
const pages = ["overview", "providers", "models", "routes", "agents", "debug", "logs", "usage"];
const site = await target();
const browser = await launchBrowser();
try {
  for (const [lang, theme] of [
    ["en", "light"],
    ["zh-CN", "light"],
    ["en", "dark"],
  ]) {
    const context = await browser.newContext({ viewport: VIEWPORT, locale: lang });
    await context.addInitScript(
      ([l, th]) => {
        localStorage.setItem("velmora.preferences.v1", JSON.stringify({ language: l, theme: th }));
      },
      [lang, theme],
    );
    const page = await openPage(context, site.url);
    await page.waitForSelector(".sidebar");
    for (const name of pages) {
      await page.click(`.nav [data-page="${name}"]`);
      await page.waitForTimeout(250);
      await page.screenshot({ path: join(out, `${name}-${lang}-${theme}.png`) });
    }
    await page.click(`.nav [data-page="providers"]`);
    await page.click('[data-testid="add-provider"]');
    await page.screenshot({ path: join(out, `provider-dialog-${lang}-${theme}.png`) });
    await page.keyboard.press("Escape");
    await page.click(`.nav [data-page="routes"]`);
    await page.click('[data-testid="add-route"]');
    await page.locator('[data-testid="route-dialog"] [data-candidate] input[type="checkbox"]').first().check();
    await page.screenshot({ path: join(out, `route-dialog-${lang}-${theme}.png`) });
    await page.keyboard.press("Escape");
    await page.click(`.nav [data-page="agents"]`);
    await page.click('[data-testid="manual-connection"]');
    await page.screenshot({ path: join(out, `manual-connection-${lang}-${theme}.png`) });
    await page.keyboard.press("Escape");
    for (const section of ["general", "appearance", "gateway", "about"]) {
      await page.click('[data-testid="open-settings"]');
      await page.click(`[data-section="${section}"]`);
      await page.waitForTimeout(150);
      await page.screenshot({ path: join(out, `settings-${section}-${lang}-${theme}.png`) });
      await page.keyboard.press("Escape");
    }
    if (page.problems.length) console.log(`${lang}: page problems:\n  ${page.problems.join("\n  ")}`);
    await context.close();
  }
  console.log(`screenshots in ${out}`);
} finally {
  await browser.close();
  await site.close();
}

// The desktop window (own title bar) against a fake bridge with request logs.
const { startFakeBridge } = await import("./fake-bridge.mjs");
const { logs, snapshot } = await import("./fixtures.mjs");
const bridge = await startFakeBridge({
  get_snapshot: () => snapshot(),
  get_request_logs: () => logs(30),
  get_gateway_health: () => [
    { model_id: "m1", failures: 3, state: "cooldown", retry_after_seconds: 21, last_status: 502 },
  ],
  get_model_performance: () => ({
    settings: { version: 1, enabled: true, interval_minutes: 30 },
    models: {
      m1: {
        first_content_ms: 420,
        duration_ms: 1800,
        tokens_per_second: 61.5,
        success_rate: 1,
        samples: 4,
        last_test_at: null,
        stale: false,
      },
    },
    job: {
      running: false,
      completed: 0,
      completed_models: 0,
      total_models: 0,
      total: 0,
      current_models: [],
      error: null,
    },
  }),
  "shell.check_update": () => ({ version: "0.2.0" }),
  "shell.app_version": () => "0.1.7",
});
const desktopBrowser = await launchBrowser();
try {
  for (const lang of ["en", "zh-CN"]) {
    const context = await desktopBrowser.newContext({ viewport: VIEWPORT });
    await context.addInitScript(
      ([token, l]) => {
        globalThis.__VELMORA__ = { token, window: true };
        localStorage.setItem("velmora.preferences.v1", JSON.stringify({ language: l, autoCheckUpdates: false }));
      },
      [bridge.token, lang],
    );
    const page = await openPage(context, bridge.url);
    await page.waitForSelector(".sidebar");
    for (const name of ["logs", "usage", "models"]) {
      await page.click(`.nav [data-page="${name}"]`);
      await page.waitForTimeout(400);
      if (name === "logs") await page.locator("tr[data-log]").nth(0).click();
      await page.screenshot({ path: join(out, `desktop-${name}-${lang}.png`) });
    }
    await page.click('[data-testid="open-settings"]');
    await page.click('[data-section="about"]');
    await page.click('[data-testid="check-updates"]');
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(out, `desktop-about-${lang}.png`) });
    await context.close();
  }
} finally {
  await desktopBrowser.close();
  await bridge.close();
}
