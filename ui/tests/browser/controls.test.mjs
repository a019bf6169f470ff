// Captions, dialogs and menus, the title bar's drag region, and the settings that the
// lists and pages save, against a fake bridge that records the calls.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "./harness.mjs";
import { idleJob, openDesktop, withBridge } from "./desktop-page.mjs";
import { crowded, snapshot } from "./fixtures.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return {
      inDialog: !!el?.closest('[aria-modal="true"]'),
      testId: el?.dataset.testid ?? null,
      label: el?.getAttribute("aria-label") ?? null,
    };
  });

describe("controls", () => {
  test("a click on a caption of choice buttons changes nothing", async () => {
    await withBridge({}, async (bridge) => {
      const { context, page } = await openDesktop(browser, bridge, {
        prefs: { theme: "dark", accent: "blue", autoCheckUpdates: false },
      });
      await page.click('[data-testid="open-settings"]');
      await page.click('[data-section="appearance"]');
      for (const caption of ["Theme", "Accent colour"]) {
        await page.locator(".field-label", { hasText: caption }).click();
      }
      await page.waitForTimeout(200);
      const root = await page.evaluate(() => ({
        theme: document.documentElement.dataset.theme,
        accent: document.documentElement.dataset.accent,
      }));
      assert.deepEqual(root, { theme: "dark", accent: "blue" });
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("velmora.preferences.v1")));
      assert.equal(stored.theme, "dark");
      assert.equal(stored.accent, "blue");
      await context.close();
    });
  });

  test("dialogs keep the focus inside and give it back to the button that opened them", async () => {
    await withBridge({ get_snapshot: () => crowded() }, async (bridge) => {
      const { context, page } = await openDesktop(browser, bridge, { prefs: { autoCheckUpdates: false } });
      await page.click('[data-testid="open-settings"]');
      const dialog = page.locator('[data-testid="settings-dialog"]');
      await dialog.waitFor();
      const count = await dialog.locator("button, input, select, textarea").count();
      for (let i = 0; i < count + 3; i++) {
        await page.keyboard.press("Tab");
        assert.equal((await focused(page)).inDialog, true, `Tab ${i + 1} left the dialog`);
      }
      for (let i = 0; i < count + 3; i++) {
        await page.keyboard.press("Shift+Tab");
        assert.equal((await focused(page)).inDialog, true, `Shift+Tab ${i + 1} left the dialog`);
      }
      // A click on the backdrop takes the focus out; the next Tab brings it back in.
      await page.mouse.click(5, 400);
      await page.keyboard.press("Tab");
      assert.equal((await focused(page)).inDialog, true);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      assert.equal((await focused(page)).testId, "open-settings");

      // Closed by its own buttons as well, from a row of a table.
      await page.click('.nav [data-page="models"]');
      await page.locator('tr[data-model="m2"] [data-action="edit"]').click();
      await page.locator('[data-testid="model-dialog"]').getByRole("button", { name: "Cancel" }).click();
      await page.locator('[data-testid="model-dialog"]').waitFor({ state: "detached" });
      assert.deepEqual(
        await page.evaluate(() => [
          document.activeElement?.getAttribute("aria-label"),
          document.activeElement?.closest("tr")?.dataset.model,
        ]),
        ["Edit Model with a rather long display name number 2", "m2"],
      );
      await page.locator('tr[data-model="m3"] [data-action="delete"]').click();
      await page.getByRole("dialog", { name: "Delete model" }).getByRole("button", { name: "Close" }).click();
      assert.deepEqual(
        await page.evaluate(() => [
          document.activeElement?.getAttribute("aria-label"),
          document.activeElement?.closest("tr")?.dataset.model,
        ]),
        ["Delete Model with a rather long display name number 3", "m3"],
      );
      await context.close();
    });
  });

  test("the gateway menu closes on Escape and gives the focus back to its button", async () => {
    await withBridge({}, async (bridge) => {
      const { context, page } = await openDesktop(browser, bridge);
      const button = page.locator(".gateway-control > button");
      await button.click();
      await page.getByRole("menuitem", { name: "Pause" }).waitFor();
      await page.keyboard.press("Escape");
      await page.locator(".gateway-control .menu").waitFor({ state: "detached" });
      assert.equal(await button.getAttribute("aria-expanded"), "false");
      assert.equal(
        await page.evaluate(() => document.activeElement === document.querySelector(".gateway-control > button")),
        true,
      );
      assert.equal(bridge.names().includes("pause_proxy"), false);
      await context.close();
    });
  });

  test("title bar: a press that does not move starts no drag, so a double click maximizes and restores", async () => {
    let maximized = false;
    await withBridge(
      {
        "shell.window_toggle_maximize": () => (maximized = !maximized),
        "shell.window_start_drag": () => null,
      },
      async (bridge) => {
        const { context, page } = await openDesktop(browser, bridge);
        const box = await page.locator(".titlebar-drag").boundingBox();
        const x = box.x + box.width / 2,
          y = box.y + box.height / 2;
        await page.mouse.move(x, y);
        await page.mouse.down();
        await page.mouse.up();
        await page.mouse.down({ clickCount: 2 });
        await page.mouse.up({ clickCount: 2 });
        await bridge.waitForCalls("shell.window_toggle_maximize", 1);
        await page.getByRole("button", { name: "Restore" }).waitFor();
        await page.locator(".titlebar-drag").dblclick();
        await bridge.waitForCalls("shell.window_toggle_maximize", 2);
        await page.getByRole("button", { name: "Maximize" }).waitFor();
        assert.equal(bridge.names().includes("shell.window_start_drag"), false);

        // A press that moves hands the drag over once, however far it goes.
        await page.mouse.move(x, y);
        await page.mouse.down();
        await page.mouse.move(x + 2, y);
        await page.mouse.move(x + 12, y + 3, { steps: 4 });
        await page.mouse.move(x + 40, y + 10, { steps: 4 });
        await bridge.waitForCalls("shell.window_start_drag", 1);
        await page.mouse.up();
        await page.waitForTimeout(200);
        assert.equal(bridge.names().filter((n) => n === "shell.window_start_drag").length, 1);
        await context.close();
      },
    );
  });

  test("the provider list's switch saves a type other than responses and messages as chat_completions", async () => {
    const saved = [];
    await withBridge(
      {
        get_snapshot: () => crowded(),
        save_provider: (args) => {
          saved.push(args);
          return snapshot();
        },
      },
      async (bridge) => {
        const { context, page } = await openDesktop(browser, bridge);
        await page.click('.nav [data-page="providers"]');
        await page.locator('[data-provider="second"] .toggle').click();
        await bridge.waitForCalls("save_provider");
        assert.equal(saved[0].provider.id, "second");
        assert.equal(saved[0].provider.enabled, true);
        assert.equal(saved[0].provider.api_type, "chat_completions");
        assert.equal(saved[0].originalId, "second");
        assert.equal(saved[0].creating, false);
        await context.close();
      },
    );
  });

  test("the Models page chooses the automatic speed-test interval; settings then show it", async () => {
    let settings = { version: 1, enabled: true, interval_minutes: 30 };
    await withBridge(
      {
        get_model_performance: () => ({ settings, models: {}, job: idleJob }),
        save_performance_settings: (args) => {
          settings = args.settings;
          return null;
        },
      },
      async (bridge) => {
        const { context, page } = await openDesktop(browser, bridge, { prefs: { autoCheckUpdates: false } });
        await page.click('.nav [data-page="models"]');
        const interval = page.locator("main").getByLabel("Automatic speed tests");
        await page.waitForFunction(() => document.querySelector("main select")?.value === "30");
        const offered = await interval.locator("option").evaluateAll((o) => o.map((x) => x.value));
        assert.deepEqual(offered, ["5", "15", "30", "60", "120"]);
        await interval.selectOption("60");
        await bridge.waitForCalls("save_performance_settings");
        const call = bridge.calls.find((c) => c.cmd === "save_performance_settings");
        assert.deepEqual(call.args, { settings: { version: 1, enabled: true, interval_minutes: 60 } });
        await page.click('[data-testid="open-settings"]');
        await page.click('[data-section="gateway"]');
        await page.getByRole("tab", { name: "Model speed tests" }).click();
        const dialog = page.locator('[data-testid="settings-dialog"]');
        await page.waitForFunction(
          () => document.querySelector('[data-testid="settings-dialog"] select')?.value === "60",
        );
        assert.equal(await dialog.getByLabel("Interval").inputValue(), "60");
        await context.close();
      },
    );
  });
});
