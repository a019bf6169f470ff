// An action sends one command per click: a bridge that holds every answer, and a double
// click on each action's control, which is busy until its answer is in.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "./harness.mjs";
import { openDesktop, withBridge } from "./desktop-page.mjs";
import { crowded, snapshot } from "./fixtures.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// The command under test is answered only once the test has clicked its fill, so every
// click lands while the first call is out, however slow the machine.
function held(value) {
  let release;
  const gate = new Promise((ok) => (release = ok));
  return { handler: () => gate.then(value), release };
}

const openSettingsTab = async (page, tab) => {
  await page.click('[data-testid="open-settings"]');
  await page.click('[data-section="gateway"]');
  await page.getByRole("tab", { name: tab }).click();
};
const dialog = (page, id) => page.locator(`[data-testid="${id}"]`);

// Each case: the page and steps that lead to the control, the control, and the command it sends.
const CASES = [
  {
    name: "Save of a new provider",
    cmd: "save_provider",
    result: () => crowded(),
    go: async (page) => {
      await page.click('.nav [data-page="providers"]');
      await page.click('[data-testid="add-provider"]');
      const d = dialog(page, "provider-dialog");
      await d.locator('[data-preset="custom-openai"]').click();
      await d.getByLabel("Provider ID").fill("fresh");
      await d.getByLabel("Base URL").fill("https://example.com/v1");
      return d.locator('[data-testid="save-provider"]');
    },
  },
  {
    name: "Test in the provider dialog",
    cmd: "test_provider_draft",
    result: () => "Test request succeeded.",
    go: async (page) => {
      await page.click('.nav [data-page="providers"]');
      await page.click('[data-testid="add-provider"]');
      await dialog(page, "provider-dialog").getByLabel("Test model").fill("m");
      return page.locator('[data-testid="test-provider"]');
    },
  },
  {
    name: "Test on a provider card",
    cmd: "test_provider",
    result: () => "Test request succeeded.",
    go: async (page) => {
      await page.click('.nav [data-page="providers"]');
      return page.locator('[data-provider="mock"]').getByRole("button", { name: "Test" });
    },
  },
  {
    name: "Save of a new route",
    cmd: "save_route",
    result: () => crowded(),
    go: async (page) => {
      await page.click('.nav [data-page="routes"]');
      await page.click('[data-testid="add-route"]');
      const d = dialog(page, "route-dialog");
      await d.getByLabel("Route ID").fill("fresh");
      return d.locator('[data-testid="save-route"]');
    },
  },
  {
    name: "Save of a new model",
    cmd: "save_model",
    result: () => crowded(),
    go: async (page) => {
      await page.click('.nav [data-page="models"]');
      await page.click('[data-testid="add-model"]');
      const d = dialog(page, "model-dialog");
      await d.getByLabel("Upstream model ID", { exact: true }).fill("fresh-1");
      await d.getByLabel("Name", { exact: true }).fill("Fresh");
      return d.getByRole("button", { name: "Save" });
    },
  },
  {
    name: "Clear cooldown",
    cmd: "reset_gateway_health",
    result: () => crowded(),
    go: async (page) => {
      await page.click('.nav [data-page="models"]');
      return page.locator('tr[data-model="m1"]').getByRole("button", { name: "Clear cooldown" });
    },
  },
  {
    name: "Restore of a connected agent",
    cmd: "restore_agent",
    result: () => crowded(),
    go: async (page) => {
      await page.click('.nav [data-page="agents"]');
      return page.locator('[data-agent="codex"]').getByRole("button", { name: "Restore" });
    },
  },
  {
    name: "Detect agents",
    cmd: "detect_agents",
    result: () => crowded().agents,
    go: async (page) => {
      await page.click('.nav [data-page="agents"]');
      return page.getByRole("button", { name: "Detect" });
    },
  },
  {
    name: "Save of the routing policy",
    cmd: "save_policy",
    result: () => crowded(),
    go: async (page) => {
      await openSettingsTab(page, "Decision model");
      return dialog(page, "settings-dialog").getByRole("button", { name: "Save" });
    },
  },
  {
    name: "Save of the gateway settings",
    cmd: "save_gateway_settings",
    result: () => crowded(),
    go: async (page) => {
      await openSettingsTab(page, "Gateway settings");
      return dialog(page, "settings-dialog").getByRole("button", { name: "Save" });
    },
  },
  {
    name: "Start of a stopped gateway",
    cmd: "start_proxy",
    state: () => ({ ...crowded(), proxy: { ...crowded().proxy, running: false } }),
    result: () => crowded(),
    go: async (page) => page.locator(".gateway-control").getByRole("button", { name: "Start" }),
  },
];

describe("one command per click", () => {
  test("a double click sends an action's command once, and its control is busy until the answer", async () => {
    const faults = [];
    for (const c of CASES) {
      const state = c.state ?? crowded;
      const answer = held(c.result);
      await withBridge(
        {
          get_snapshot: state,
          get_gateway_health: () => state().health,
          [c.cmd]: answer.handler,
        },
        async (bridge) => {
          const { context, page } = await openDesktop(browser, bridge, { window: false });
          const control = await c.go(page);
          await control.dblclick();
          await bridge.waitForCalls(c.cmd);
          const busy = [await control.getAttribute("aria-busy"), await control.getAttribute("aria-disabled")];
          if (busy.join() !== "true,true") faults.push(`${c.name}: aria-busy, aria-disabled while out: ${busy}`);
          // A click on the busy control is dropped too; a call it sent would arrive meanwhile.
          await control.click({ timeout: 1000 }).catch(() => undefined);
          await page.waitForTimeout(300);
          answer.release();
          await page.waitForFunction(() => !document.querySelector('[aria-busy="true"]'), null, { timeout: 10000 });
          const sent = bridge.names().filter((n) => n === c.cmd).length;
          if (sent !== 1) faults.push(`${c.name}: ${c.cmd} sent ${sent} times`);
          if (page.problems.length) faults.push(`${c.name}: ${page.problems.join("; ")}`);
          await context.close();
        },
      );
    }
    assert.deepEqual(faults, []);
  });
});
