// axe-core over every page, dialog and menu, light and dark, English and Chinese, in the
// preview and in the window against a fake bridge: no serious or critical violation.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { VIEWPORT, launchBrowser, openPage, startStaticServer } from "./harness.mjs";
import { baseHandlers, openDesktop } from "./desktop-page.mjs";
import { startFakeBridge } from "./fake-bridge.mjs";
import { crowded, logs } from "./fixtures.mjs";

const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const PAGES = ["overview", "providers", "models", "routes", "agents", "debug", "logs", "usage"];
const LOOKS = [
  ["en", "light"],
  ["en", "dark"],
  ["zh-CN", "light"],
  ["zh-CN", "dark"],
];

let browser, site;
before(async () => {
  browser = await launchBrowser();
  site = await startStaticServer();
});
after(async () => {
  await browser?.close();
  await site?.close();
});

// One bridge for each test: the lifecycle event goes to every page a bridge serves.
function startBridge() {
  const state = crowded();
  return startFakeBridge(
    baseHandlers({
      get_snapshot: () => state,
      get_request_logs: () => logs(30),
      get_gateway_health: () => state.health,
      "shell.check_update": () => ({ version: "0.2.0", notes: "New things" }),
    }),
  );
}

// The page's own policy allows no inline script; the audit goes in through the debugger.
async function audit(page, where, options = {}) {
  // A table box learns that it scrolls one frame after its rows arrive; give it that
  // frame (a box that never learns it is then reported).
  const settled = () =>
    [...document.querySelectorAll(".table-scroll")].every((b) => b.scrollWidth <= b.clientWidth || b.tabIndex === 0);
  await page.waitForFunction(settled, undefined, { timeout: 2000 }).catch(() => undefined);
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE);
  const violations = await page.evaluate(
    (o) =>
      window.axe.run(document, o).then((r) =>
        r.violations.map((v) => ({
          id: v.id,
          impact: v.impact,
          nodes: v.nodes
            .slice(0, 4)
            .map((n) => `${n.target.join(" ")}: ${n.failureSummary?.split("\n").slice(1, 2).join("").trim()}`),
        })),
      ),
    options,
  );
  return violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => ({ where, ...v }));
}

// Every page, then every dialog and menu a user can open, each audited while open. The
// window shows the same dialogs as the preview; it adds its title bar, the gateway menu,
// a model cooling down, an opened log record and an available update.
async function walk(page, found, { desktop }) {
  const check = async (where) => found.push(...(await audit(page, where)));
  const escape = async (selector) => {
    await page.keyboard.press("Escape");
    await page.locator(selector).waitFor({ state: "detached" });
  };
  for (const name of PAGES) {
    await page.click(`.nav [data-page="${name}"]`);
    if (name === "logs" && desktop) await page.locator("tr[data-log]").first().click();
    await page.waitForTimeout(150);
    await check(`${name} page`);
  }
  const dialogs = desktop
    ? []
    : [
        ["providers", '[data-testid="add-provider"]', '[data-testid="provider-dialog"]'],
        ["providers", "[data-provider] .icon-button.danger", '[role="dialog"]'],
        ["models", '[data-testid="add-model"]', '[data-testid="model-dialog"]'],
        ["routes", '[data-testid="add-route"]', '[data-testid="route-dialog"]'],
        ["agents", '[data-testid="manual-connection"]', '[role="dialog"]'],
        [
          "agents",
          'button:has-text("Add custom agent"), button:has-text("添加自定义智能体")',
          '[data-testid="custom-agent-dialog"]',
        ],
      ];
  for (const [name, opener, dialog] of dialogs) {
    await page.click(`.nav [data-page="${name}"]`);
    await page.locator(opener).first().click();
    await page.locator(dialog).waitFor();
    await check(`${name}: ${dialog}`);
    await escape(dialog);
  }
  if (!desktop) {
    await page.click('.nav [data-page="providers"]');
    await page.locator('.menu-anchor > button[aria-haspopup="menu"]').click();
    await check("import menu");
    await escape(".menu-anchor .menu");
  } else {
    await page.locator('.gateway-control > button[aria-haspopup="menu"]').click();
    await check("gateway menu");
    await escape(".gateway-control .menu");
  }
  await page.click('[data-testid="open-settings"]');
  for (const section of desktop ? ["about"] : ["general", "appearance", "gateway", "about"]) {
    await page.click(`[data-section="${section}"]`);
    if (section === "about" && desktop) {
      await page.click('[data-testid="check-updates"]');
      await page.locator('[data-testid="install-update"]').waitFor();
    }
    if (section === "gateway") {
      for (const tab of await page.locator('[data-testid="settings-dialog"] [role="tab"]').all()) {
        await tab.click();
        await page.waitForTimeout(100);
        await check(`settings: ${section}, tab ${await tab.innerText()}`);
      }
    } else {
      await page.waitForTimeout(100);
      await check(`settings: ${section}`);
    }
  }
  await escape('[data-testid="settings-dialog"]');
}

// Two at a time: each test is mostly waiting for the browser.
describe("accessibility", { concurrency: 2 }, () => {
  for (const [language, theme] of LOOKS) {
    test(`preview and window in ${language}, ${theme}: no serious or critical axe violation`, async () => {
      const prefs = JSON.stringify({ language, theme, autoCheckUpdates: false });
      const found = [];
      const context = await browser.newContext({ viewport: VIEWPORT });
      await context.addInitScript((p) => localStorage.setItem("velmora.preferences.v1", p), prefs);
      const preview = await openPage(context, site.url);
      await preview.waitForSelector(".sidebar");
      await walk(preview, found, { desktop: false });
      await context.close();

      const bridge = await startBridge();
      try {
        const window = await openDesktop(browser, bridge, { prefs: JSON.parse(prefs) });
        await walk(window.page, found, { desktop: true });
        // At the smallest window the tables scroll sideways inside their cards.
        await window.page.setViewportSize({ width: 960, height: 640 });
        for (const name of ["models", "logs"]) {
          await window.page.click(`.nav [data-page="${name}"]`);
          await window.page.waitForTimeout(150);
          found.push(...(await audit(window.page, `${name} page at 960×640`)));
        }
        bridge.emit("gateway-lifecycle-error", "Cannot restore codex; gateway remains running");
        await window.page.locator('[data-testid="lifecycle-alert"]').waitFor();
        found.push(...(await audit(window.page, "lifecycle alert")));
        await window.context.close();
      } finally {
        await bridge.close();
      }
      assert.deepEqual(found, []);
    });
  }

  // Every accent in both themes: text on the accent and the accent as text.
  test("each accent reaches AA contrast in both themes", async () => {
    const found = [];
    for (const theme of ["light", "dark"]) {
      for (const accent of ["orange", "blue", "green", "violet"]) {
        const context = await browser.newContext({ viewport: VIEWPORT });
        await context.addInitScript(
          (p) => localStorage.setItem("velmora.preferences.v1", p),
          JSON.stringify({ theme, accent }),
        );
        const page = await openPage(context, site.url);
        await page.waitForSelector(".sidebar");
        const only = { runOnly: { type: "rule", values: ["color-contrast"] } };
        found.push(...(await audit(page, `${theme} ${accent}: overview`, only)));
        await page.click('.nav [data-page="agents"]');
        found.push(...(await audit(page, `${theme} ${accent}: agents`, only)));
        await page.click('[data-testid="open-settings"]');
        await page.click('[data-section="appearance"]');
        found.push(...(await audit(page, `${theme} ${accent}: appearance`, only)));
        await context.close();
      }
    }
    assert.deepEqual(found, []);
  });
});
