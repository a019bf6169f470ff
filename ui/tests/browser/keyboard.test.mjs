// The pages with the keyboard alone: log rows that open, lists that act only on an explicit
// choice, menus and tabs with their arrow keys, row controls named after their row, and
// dialogs that keep the focus and open on their safe choice.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "./harness.mjs";
import { openDesktop, withBridge } from "./desktop-page.mjs";
import { realistic, realisticLogs, realisticPerformance } from "./fixtures.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const handlers = (extra = {}) => {
  const state = realistic();
  return {
    get_snapshot: () => state,
    get_request_logs: () => realisticLogs(50),
    get_gateway_health: () => state.health,
    get_model_performance: () => realisticPerformance(),
    ...extra,
  };
};

const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return {
      tag: el?.tagName ?? null,
      role: el?.getAttribute("role") ?? null,
      name: el?.getAttribute("aria-label") || el?.textContent.trim() || null,
      inDialog: !!el?.closest('[aria-modal="true"]'),
      log: el?.closest("tr[data-log]")?.dataset.log ?? null,
    };
  });

/** Opens a page from the side bar with the keyboard. */
async function go(page, name) {
  await page.locator(`.nav [data-page="${name}"]`).focus();
  await page.keyboard.press("Enter");
}

// Long enough for a wrong call or change to show; what must happen is waited for with `until`.
const settle = (page) => page.waitForTimeout(300);

/** Reads until it gives `expected` (renders and effects follow a key after a while on a busy
 * machine), failing with the last reading after 10 s. */
async function until(read, expected, message) {
  const deadline = Date.now() + 10_000;
  for (;;) {
    const now = await read();
    try {
      assert.deepEqual(now, expected, message);
      return;
    } catch (e) {
      if (Date.now() > deadline) throw e;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

describe("keyboard", () => {
  test("a log row is a stop for Tab and opens and closes its details with Enter and Space", async () => {
    await withBridge(handlers(), async (bridge) => {
      const { context, page } = await openDesktop(browser, bridge, { prefs: { autoCheckUpdates: false } });
      await go(page, "logs");
      await page.locator("tr[data-log]").first().waitFor();
      await page.getByLabel("Search").focus();
      await page.keyboard.press("Tab");
      assert.equal((await focused(page)).log, "log-000");
      await page.keyboard.press("Enter");
      const detail = page.locator("tr.detail");
      await detail.waitFor();
      assert.match(await detail.innerText(), /log-000/);
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-expanded")), "true");
      await page.keyboard.press("Space");
      await detail.waitFor({ state: "detached" });
      await page.keyboard.press("Tab");
      assert.equal((await focused(page)).log, "log-001");
      await page.keyboard.press("Space");
      assert.match(await detail.innerText(), /log-001/);
      await context.close();
    });
  });

  test("the agent's model list and the speed-test interval act only on an explicit choice", async () => {
    await withBridge(handlers({ save_performance_settings: () => null }), async (bridge) => {
      const { context, page } = await openDesktop(browser, bridge, { prefs: { autoCheckUpdates: false } });
      await go(page, "agents");
      const claude = page.locator('[data-agent="claude-code"]');
      const list = claude.locator("select");
      const chips = () => claude.locator("[data-selection]").evaluateAll((c) => c.map((x) => x.dataset.selection));
      await list.focus();
      // Stepping through the closed list adds nothing, and neither do Escape nor leaving it.
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      await settle(page);
      assert.deepEqual(await chips(), []);
      const shown = await list.inputValue();
      assert.notEqual(shown, "");
      await page.keyboard.press("Escape");
      await until(() => list.inputValue(), "");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Tab");
      await until(() => list.inputValue(), "");
      await settle(page);
      assert.deepEqual(await chips(), []);
      // Enter takes the item shown, once.
      await list.focus();
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
      await until(chips, [shown]);
      await settle(page);
      assert.deepEqual(await chips(), [shown]);
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("velmora.agent.selections.v1")));
      assert.deepEqual(stored["claude-code"], [shown]);

      await go(page, "models");
      const interval = page.locator("main").getByLabel("Automatic speed tests");
      await page.waitForFunction(() => document.querySelector("main select:not(:disabled)")?.value === "30");
      await interval.focus();
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      await settle(page);
      assert.equal(bridge.names().includes("save_performance_settings"), false);
      await page.keyboard.press("Enter");
      await bridge.waitForCalls("save_performance_settings");
      await settle(page);
      const saves = bridge.calls.filter((c) => c.cmd === "save_performance_settings");
      assert.deepEqual(
        saves.map((c) => c.args.settings.interval_minutes),
        [120],
      );
      await context.close();
    });
  });

  test("menus take the focus on their first item and move with the arrow keys", async () => {
    await withBridge(handlers(), async (bridge) => {
      const { context, page } = await openDesktop(browser, bridge, { prefs: { autoCheckUpdates: false } });
      await go(page, "providers");
      const importButton = page.getByRole("button", { name: "Import" });
      await importButton.focus();
      await page.keyboard.press("Enter");
      const item = async () => {
        const now = await focused(page);
        return `${now.role} ${now.name}`;
      };
      await until(item, "menuitem From cc-switch");
      const walk = [];
      for (const key of ["ArrowDown", "ArrowDown", "End", "Home", "ArrowUp"]) {
        await page.keyboard.press(key);
        walk.push(await item());
      }
      assert.deepEqual(walk, [
        "menuitem From Pellwick",
        "menuitem From cc-switch",
        "menuitem From Pellwick",
        "menuitem From cc-switch",
        "menuitem From Pellwick",
      ]);
      await page.keyboard.press("Escape");
      await page.locator('[role="menu"]').waitFor({ state: "detached" });
      assert.equal(await importButton.evaluate((b) => b === document.activeElement), true);

      await page.locator(".gateway-control > button").focus();
      await page.keyboard.press("Space");
      await until(item, "menuitem Pause");
      await page.keyboard.press("ArrowDown");
      assert.equal((await focused(page)).name, "Stop");
      // Tab leaves the menu and closes it.
      await page.keyboard.press("Tab");
      await page.locator('[role="menu"]').waitFor({ state: "detached" });
      assert.equal(bridge.names().includes("stop_proxy") || bridge.names().includes("pause_proxy"), false);
      await context.close();
    });
  });

  test("tabs are one stop for Tab and the arrow keys move and select", async () => {
    await withBridge(handlers(), async (bridge) => {
      const { context, page } = await openDesktop(browser, bridge, { prefs: { autoCheckUpdates: false } });
      await page.keyboard.press("Control+Comma");
      const dialog = page.locator('[data-testid="settings-dialog"]');
      await dialog.waitFor();
      await dialog.locator('[data-section="gateway"]').focus();
      await page.keyboard.press("Enter");
      const tabs = dialog.getByRole("tab");
      await tabs.first().waitFor();
      assert.deepEqual(await tabs.evaluateAll((list) => list.map((t) => t.tabIndex)), [0, -1, -1]);
      await tabs.first().focus();
      const selected = async () => {
        const now = await focused(page);
        const chosen = await dialog.locator('[role="tab"][aria-selected="true"]').innerText();
        return `${now.role} ${now.name} / ${chosen}`;
      };
      for (const [key, tab] of [
        ["ArrowRight", "Gateway settings"],
        ["ArrowRight", "Model speed tests"],
        ["ArrowRight", "Decision model"],
        ["ArrowLeft", "Model speed tests"],
        ["End", "Model speed tests"],
        ["Home", "Decision model"],
      ]) {
        await page.keyboard.press(key);
        await until(selected, `tab ${tab} / ${tab}`, key);
      }
      await page.keyboard.press("ArrowRight");
      await dialog.getByLabel("Response timeout", { exact: false }).first().waitFor();
      await page.keyboard.press("Tab");
      assert.notEqual((await focused(page)).role, "tab");
      await context.close();
    });
  });

  test("radio groups are one stop for Tab and the arrow keys check the next choice", async () => {
    await withBridge(handlers(), async (bridge) => {
      const { context, page } = await openDesktop(browser, bridge, {
        prefs: { theme: "dark", accent: "blue", autoCheckUpdates: false },
      });
      await page.keyboard.press("Control+Comma");
      const dialog = page.locator('[data-testid="settings-dialog"]');
      await dialog.locator('[data-section="appearance"]').focus();
      await page.keyboard.press("Enter");
      const theme = dialog.getByRole("radiogroup", { name: "Theme" }).getByRole("radio");
      await theme.first().waitFor();
      assert.deepEqual(await theme.evaluateAll((list) => list.map((r) => r.tabIndex)), [-1, 0, -1]);
      await dialog.locator('[data-theme-choice="dark"]').focus();
      const state = async () => [
        await dialog.locator('[role="radio"][aria-checked="true"][data-theme-choice]').innerText(),
        (await focused(page)).name,
        await page.evaluate(() => document.documentElement.dataset.theme),
      ];
      // "System" follows the browser's light scheme.
      for (const [key, choice, shown] of [
        ["ArrowRight", "System", "light"],
        ["ArrowRight", "Light", "light"],
        ["ArrowLeft", "System", "light"],
        ["Home", "Light", "light"],
        ["End", "System", "light"],
        ["ArrowUp", "Dark", "dark"],
      ]) {
        await page.keyboard.press(key);
        await until(state, [choice, choice, shown], key);
      }
      await context.close();
    });
  });

  test("repeated controls of a row carry the row's name, and no two controls share one", async () => {
    await withBridge(handlers(), async (bridge) => {
      const { context, page } = await openDesktop(browser, bridge, { prefs: { autoCheckUpdates: false } });
      const pages = {
        models: ["tr[data-model]", "td.text-cell > div:first-child"],
        providers: ["[data-provider]", ".row-title strong"],
        routes: ["[data-route]", ".row-title strong"],
        agents: ["[data-agent]", ".row-title strong"],
      };
      for (const [name, [rows, title]] of Object.entries(pages)) {
        await go(page, name);
        await page.locator(rows).first().waitFor();
        if (name === "models") await page.locator(".health .link").first().waitFor();
        const found = await page.evaluate(
          ([rows, title]) => {
            const unnamed = [];
            const names = [];
            for (const row of document.querySelectorAll(rows)) {
              const rowName = row.querySelector(title).textContent.trim();
              for (const el of row.querySelectorAll("button, input, select")) {
                const label = el.getAttribute("aria-label") || el.textContent.trim();
                names.push(label);
                if (!label.includes(rowName)) unnamed.push(`${rowName}: ${label}`);
              }
            }
            return { unnamed, repeated: names.filter((n, i) => names.indexOf(n) !== i) };
          },
          [rows, title],
        );
        assert.deepEqual(found, { unnamed: [], repeated: [] }, `${name} page`);
      }
      await context.close();
    });
  });

  test("the provider dialog keeps the focus while its test runs, and on Test after it", async () => {
    let release;
    const answered = new Promise((ok) => (release = ok));
    await withBridge(
      handlers({
        test_provider_draft: async () => {
          await answered;
          return "Test request succeeded.";
        },
      }),
      async (bridge) => {
        const { context, page } = await openDesktop(browser, bridge, { prefs: { autoCheckUpdates: false } });
        await go(page, "providers");
        await page.locator('[data-testid="add-provider"]').focus();
        await page.keyboard.press("Enter");
        const dialog = page.locator('[data-testid="provider-dialog"]');
        await dialog.waitFor();
        await dialog.getByLabel("Test model").focus();
        await page.keyboard.type("gpt-4o-mini");
        await dialog.locator('[data-testid="test-provider"]').focus();
        await page.keyboard.press("Enter");
        await bridge.waitForCalls("test_provider_draft");
        await settle(page);
        assert.equal((await focused(page)).inDialog, true, "while the test runs");
        release();
        await dialog.locator('[data-testid="test-result"]').waitFor();
        await until(
          () => page.evaluate(() => document.activeElement?.dataset.testid),
          "test-provider",
          "after the test",
        );
        await context.close();
      },
    );
  });

  test("a delete confirmation opens on Cancel, so Enter there deletes nothing", async () => {
    await withBridge(handlers({ delete_model: () => realistic() }), async (bridge) => {
      const { context, page } = await openDesktop(browser, bridge, { prefs: { autoCheckUpdates: false } });
      await go(page, "models");
      const remove = page.locator("tr[data-model] button.danger").first();
      await remove.focus();
      await page.keyboard.press("Enter");
      const confirm = page.getByRole("dialog", { name: "Delete model" });
      await until(async () => (await focused(page)).name, "Cancel");
      await page.keyboard.press("Enter");
      await confirm.waitFor({ state: "detached" });
      await until(() => remove.evaluate((b) => b === document.activeElement), true);
      await settle(page);
      assert.equal(bridge.names().includes("delete_model"), false);
      // The deletion is one Tab away.
      await page.keyboard.press("Enter");
      await until(async () => (await focused(page)).name, "Cancel");
      await page.keyboard.press("Tab");
      await page.keyboard.press("Enter");
      await bridge.waitForCalls("delete_model");
      assert.deepEqual(bridge.calls.find((c) => c.cmd === "delete_model").args, {
        id: "openrouter-qwen-qwen3-coder-480b-a35b-instruct",
      });
      await context.close();
    });
  });
});
