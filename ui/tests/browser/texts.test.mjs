// What the pages say: codes shown by their labels, the preview's demo texts in Chinese,
// hints beside the fields that need them, and the page's structure as axe reads it.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { VIEWPORT, launchBrowser, openPage, startStaticServer } from "./harness.mjs";
import { openDesktop, withBridge } from "./desktop-page.mjs";
import { crowded, logs, snapshot } from "./fixtures.mjs";

const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const cells = (page, column) =>
  page.locator(`.page table tbody tr td:nth-child(${column})`).evaluateAll((tds) => tds.map((td) => td.innerText));

describe("texts", () => {
  test("the preview's routing events in Chinese: their sources by label and their reasons translated", async () => {
    const site = await startStaticServer();
    try {
      const context = await browser.newContext({ viewport: VIEWPORT });
      await context.addInitScript((p) => localStorage.setItem("velmora.preferences.v1", p), '{"language":"zh-CN"}');
      const page = await openPage(context, site.url);
      await page.waitForSelector(".sidebar");
      assert.deepEqual(await cells(page, 4), ["本地规则", "速度"]);
      assert.deepEqual(await cells(page, 5), ["短提示优先使用本地模型", "实测最快的模型"]);
      assert.deepEqual(page.problems, []);
      await context.close();
    } finally {
      await site.close();
    }
  });

  test("a request's route strategy, preference and decision source are shown by their labels", async () => {
    const record = {
      ...logs(1)[0],
      route_id: "work",
      route_strategy: "round_robin",
      route_preference: "",
      source: "local",
      reason: "Routine request; selected the lowest-cost fast eligible model.",
    };
    const cases = [
      [{}, "work (Load balancing)", "Local rules: Routine request; selected the lowest-cost fast eligible model."],
      [
        { route_strategy: "zun", route_preference: "speed", source: "zun" },
        "work (Intelligent selection, Speed)",
        "Zun:",
      ],
    ];
    for (const [patch, route, decision] of cases) {
      await withBridge({ get_request_logs: () => [{ ...record, ...patch }] }, async (bridge) => {
        const { context, page } = await openDesktop(browser, bridge, { window: false });
        await page.click('.nav [data-page="logs"]');
        await page.locator("tr[data-log]").first().click();
        const details = page.locator("dl").filter({ hasText: route });
        await details.waitFor({ timeout: 10000 });
        assert.ok((await details.innerText()).includes(decision), `${decision} in ${await details.innerText()}`);
        await context.close();
      });
    }
  });

  test("a provider card names its kind once; the key and custom agent id fields say what they need", async () => {
    const anthropic = {
      ...snapshot().providers[0],
      id: "claude-proxy",
      name: "Claude proxy",
      base_url: "https://claude-proxy.example/v1",
      api_type: "messages",
      has_api_key: false,
    };
    await withBridge({ get_snapshot: () => snapshot({ providers: [anthropic] }) }, async (bridge) => {
      const { context, page } = await openDesktop(browser, bridge, { window: false });
      await page.click('.nav [data-page="providers"]');
      const card = await page.locator('[data-provider="claude-proxy"]').innerText();
      assert.ok(card.includes("Anthropic Compatible"), card);
      assert.ok(!/OpenAI compatible/i.test(card), card);

      await page.click('[data-testid="add-provider"]');
      const dialog = page.locator('[data-testid="provider-dialog"]');
      const keyHint = () => dialog.locator(".field", { has: page.getByLabel("API key") }).locator(".field-hint");
      await dialog.locator('[data-preset="custom-openai"]').click();
      assert.match(await keyHint().innerText(), /^Required: the gateway sends no request to this provider until/);
      await dialog.locator('[data-preset="ollama"]').click();
      assert.equal(await keyHint().innerText(), "Ollama needs no key.");
      await page.keyboard.press("Escape");

      await page.click('.nav [data-page="agents"]');
      await page.getByRole("button", { name: "Add custom agent" }).click();
      const agent = page.locator('[data-testid="custom-agent-dialog"]');
      const idField = agent.locator(".field", { has: page.getByLabel("Agent ID") });
      assert.equal(
        await idField.locator(".field-hint").innerText(),
        "Starts with “custom-”, for example custom-my-agent",
      );
      assert.equal(await agent.getByLabel("Agent ID").getAttribute("placeholder"), "custom-");
      assert.deepEqual(page.problems, []);
      await context.close();
    });
  });

  test("axe: headings in order, named table headers and every part of the window in a landmark", async () => {
    const rules = { runOnly: { type: "rule", values: ["heading-order", "empty-table-header", "region"] } };
    const found = [];
    const state = crowded();
    await withBridge(
      { get_snapshot: () => state, get_request_logs: () => logs(30), get_gateway_health: () => state.health },
      async (bridge) => {
        const { context, page } = await openDesktop(browser, bridge);
        await page.evaluate(AXE);
        for (const name of ["overview", "models", "usage", "debug"]) {
          await page.click(`.nav [data-page="${name}"]`);
          await page.waitForTimeout(200);
          const violations = await page.evaluate((o) => window.axe.run(document, o), rules);
          for (const v of violations.violations)
            found.push(`${name}: ${v.id} at ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
        }
        await context.close();
      },
    );
    assert.deepEqual(found, []);
  });
});
