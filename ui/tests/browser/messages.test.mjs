// What the page tells the user: the gateway's state after updates, why a request
// failed, a stale session, backend texts in Chinese, counts and small amounts.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "./harness.mjs";
import { logs, snapshot } from "./fixtures.mjs";
import { idleJob, openDesktop, withBridge } from "./desktop-page.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const stopped = () =>
  snapshot({ proxy: { running: false, paused: false, port: 9527, base_url: "http://127.0.0.1:9527" } });

describe("what the page says", () => {
  test("the side bar shows the stopped gateway after a failed install and after a failed restart", async () => {
    let installs = 0;
    await withBridge(
      {
        "shell.check_update": () => ({ version: "0.2.0" }),
        stop_proxy: () => stopped(),
        start_proxy: () => snapshot(),
        "shell.download_and_install_update": () => {
          installs += 1;
          if (installs === 1) throw new Error("signature mismatch");
          return null;
        },
        "shell.restart": () => {
          throw new Error("no");
        },
      },
      async (bridge) => {
        const { context, page } = await openDesktop(browser, bridge, { prefs: { autoCheckUpdates: false } });
        const status = page.locator('[data-testid="gateway-status"]');
        assert.equal(await status.innerText(), "Proxy online");
        await page.click('[data-testid="open-settings"]');
        await page.click('[data-section="about"]');
        await page.click('[data-testid="check-updates"]');
        await page.click('[data-testid="install-update"]');
        await page.getByText("Update installation failed. You can retry the download.").waitFor();
        assert.equal(await status.innerText(), "Proxy stopped");

        await page.keyboard.press("Escape");
        await page.getByRole("button", { name: "Start" }).click();
        await page.waitForFunction(
          () => document.querySelector('[data-testid="gateway-status"]').innerText === "Proxy online",
        );
        await page.click('[data-testid="open-settings"]');
        await page.click('[data-section="about"]');
        await page.click('[data-testid="install-update"]');
        await page.click('[data-testid="restart-app"]');
        await page.getByText("Could not restart. Quit and reopen Velmora to finish updating.").waitFor();
        assert.equal(await status.innerText(), "Proxy stopped");
        await context.close();
      },
    );
  });

  test("the debug console says why a request failed, in the page's language, and shows the reply body", async () => {
    const keyMissing = JSON.stringify({
      error: {
        code: 428,
        message: "Mock requires an API key. Add it in Velmora → Providers.",
        type: "velmora_proxy_error",
      },
    });
    const timedOut = JSON.stringify({
      type: "error",
      error: { type: "api_error", message: "Upstream response timed out" },
    });
    const replies = [
      [428, keyMissing],
      [504, timedOut],
      [428, keyMissing],
      [504, timedOut],
    ];
    await withBridge(
      {
        debug_request: () => {
          const [status, body] = replies.shift();
          return {
            status,
            model: "",
            source: "",
            elapsed_ms: 2,
            body,
            telemetry: { error: `Request failed (HTTP ${status})` },
            request_body: {},
            parsed_body: null,
          };
        },
      },
      async (bridge) => {
        for (const [prefs, expected] of [
          [
            { language: "en" },
            ["Mock requires an API key. Add it in Velmora → Providers.", "Upstream response timed out"],
          ],
          [{ language: "zh-CN" }, ["Mock 需要 API 密钥。请在 Velmora → 提供商中添加。", "上游响应超时"]],
        ]) {
          const { context, page } = await openDesktop(browser, bridge, { prefs });
          await page.click('.nav [data-page="debug"]');
          for (const [i, text] of expected.entries()) {
            await page.fill('[data-testid="prompt"]', "hello");
            await page.press('[data-testid="prompt"]', "Enter");
            const turn = page.locator(".turn.assistant").nth(i);
            await turn.locator(".meta").waitFor();
            assert.equal(await turn.locator('[data-testid="turn-error"]').innerText(), text);
            await turn.locator(".meta summary").click();
            assert.equal(await turn.locator('[data-testid="reply-body"]').innerText(), i === 0 ? keyMissing : timedOut);
          }
          // A failed turn is not sent back as part of the conversation.
          assert.deepEqual(bridge.calls.filter((c) => c.cmd === "debug_request").at(-1).args.history, [
            { role: "user", content: "hello" },
          ]);
          await context.close();
        }
      },
    );
  });

  test("a restarted host: a refused call says to open the printed address, and a new fragment token takes effect without reload", async () => {
    let restarted = false;
    await withBridge(
      {
        get_snapshot: () =>
          snapshot(
            restarted ? { proxy: { running: true, paused: false, port: 9530, base_url: "http://127.0.0.1:9530" } } : {},
          ),
        pause_proxy: () =>
          snapshot({ proxy: { running: true, paused: true, port: 9530, base_url: "http://127.0.0.1:9530" } }),
      },
      async (bridge) => {
        for (const [language, refused] of [
          [
            "en",
            "Velmora did not accept this page's session, as happens after it restarts. Open the address Velmora printed when it started.",
          ],
          [
            "zh-CN",
            "Velmora 没有接受此页面的会话，Velmora 重新启动后会出现这种情况。请打开 Velmora 启动时输出的地址。",
          ],
        ]) {
          restarted = false;
          bridge.setToken("test-token");
          const { context, page } = await openDesktop(browser, bridge, { window: false, prefs: { language } });
          await page.evaluate(() => {
            window.__sameDocument = true;
          });
          // The menu opens before the host restarts: once any call of the page is refused (the
          // update check, the overview's poll), the side bar rightly hides the gateway's button,
          // and only the open menu's item is left for the user's own refused call.
          await page.locator(".gateway-control button").click();
          const pause = page.locator('.menu [role="menuitem"]').first();
          await pause.waitFor();
          restarted = true;
          bridge.setToken("token-after-restart");
          await pause.click();
          await page.waitForFunction(
            (want) => document.querySelector('[data-testid="toast"]')?.innerText === want,
            refused,
            { timeout: 5000 },
          );
          assert.equal(await page.locator('[data-testid="link-notice"]').innerText(), refused);
          assert.equal(
            await page.locator('[data-testid="gateway-status"]').innerText(),
            language === "en" ? "Session not accepted" : "会话未被接受",
          );
          assert.equal(await page.locator(".gateway-control > button").count(), 0);

          const snapshots = bridge.calls.filter((c) => c.cmd === "get_snapshot").length;
          await page.evaluate(() => {
            location.hash = "#token=token-after-restart";
          });
          await bridge.waitForCalls("get_snapshot", snapshots + 1);
          await page.waitForFunction(() => document.querySelector(".port-line")?.textContent === "127.0.0.1:9530");
          assert.equal(
            await page.evaluate(() =>
              [window.__sameDocument, location.hash, sessionStorage.getItem("velmora.bridge.token")].join(),
            ),
            "true,,token-after-restart",
          );
          await page.locator(".gateway-control button").click();
          await page.locator('.menu [role="menuitem"]').first().click();
          await bridge.waitForCalls("pause_proxy");
          await page.waitForFunction(() =>
            document
              .querySelector('[data-testid="gateway-status"]')
              ?.innerText.includes(document.documentElement.lang === "en" ? "Gateway paused" : "网关已暂停"),
          );
          bridge.calls.length = 0;
          await context.close();
        }
      },
    );
  });

  test("a Chinese page shows no backend message of these replies in English", async () => {
    const reasons = {
      "Used the model directly selected for this agent.": "使用了为此智能体直接选择的模型。",
      "Kept the model selected for this agent session.": "沿用了此智能体会话所选的模型。",
      "Zun unavailable or returned an invalid candidate; used local selection. Selected the strong eligible model based on tool use, long context.":
        "Zun 不可用或返回了无效的候选模型；已改用本地选择。已选择强档的可用模型，依据：工具调用、长上下文。",
      "Cost priority: kept the session model; switching does not offer a confirmed saving above 20%, including estimated cache reuse.":
        "成本优先：沿用会话模型；计入预估的缓存复用后，切换无法确定节省超过 20%。",
    };
    const errors = {
      "Mock requires an API key. Add it in Velmora → Providers.": "Mock 需要 API 密钥。请在 Velmora → 提供商中添加。",
      "All candidate models are cooling down or unavailable. Retry shortly.":
        "所有候选模型都在冷却或不可用。请稍后重试。",
    };
    const jobError = [
      "Some speed tests failed. Check model availability and credentials.",
      "部分测速失败。请检查模型可用性和凭据。",
    ];
    const startError = [
      "No enabled model with an enabled provider. Add or enable a model in Velmora → Models.",
      "没有提供商已启用的已启用模型。请在 Velmora → 模型中添加或启用模型。",
    ];
    const events = Object.keys(reasons).map((reason, i) => ({
      id: `e${i}`,
      created_at: new Date().toISOString(),
      endpoint: "chat/completions",
      provider_name: "Mock",
      model_name: "Mock One",
      reason,
      source: "local",
      estimated_input_tokens: 10,
      estimated_cost: 0.001,
      estimated_savings: 0,
      success: true,
    }));
    const logged = logs(2).map((log, i) => ({
      ...log,
      source: "local",
      reason: Object.keys(reasons)[i + 2],
      error: Object.keys(errors)[i],
    }));
    await withBridge(
      {
        get_snapshot: () => snapshot({ events }),
        get_request_logs: () => logged,
        get_model_performance: () => ({
          settings: { version: 1, enabled: true, interval_minutes: 30 },
          models: {},
          job: { ...idleJob, error: jobError[0] },
        }),
        start_model_speed_tests: () => {
          throw new Error(startError[0]);
        },
      },
      async (bridge) => {
        const { context, page } = await openDesktop(browser, bridge, { prefs: { language: "zh-CN" } });
        const shown = () => page.evaluate(() => document.body.innerText);
        const expectChinese = (text, pairs) => {
          for (const [en, zh] of pairs) {
            assert.ok(!text.includes(en), `stays English: ${en}`);
            assert.ok(text.includes(zh), `missing: ${zh}`);
          }
        };
        expectChinese(await shown(), Object.entries(reasons));

        await page.click('.nav [data-page="logs"]');
        await page.waitForSelector("tr[data-log]");
        // One record's detail is open at a time.
        for (const [i, log] of logged.entries()) {
          await page.locator(`tr[data-log="${log.id}"]`).click();
          expectChinese(await shown(), [Object.entries(reasons)[i + 2], Object.entries(errors)[i]]);
        }

        await page.click('.nav [data-page="models"]');
        await page.locator('[data-testid="speed-test-error"]').waitFor();
        await page.click('[data-testid="speed-test"]');
        await page.locator('[data-testid="toast"]').waitFor();
        expectChinese(await shown(), [jobError, startError]);
        await context.close();
      },
    );
  });

  test("counts, small costs, a route without a strategy, the routing mode and the model dialog's required fields", async () => {
    const one = snapshot();
    const two = snapshot({
      models: [...one.models, { ...one.models[0], id: "m2", model_id: "mock-2", name: "Mock Two" }],
    });
    let current = one;
    const [log] = logs(1);
    const tiny = { ...log, route_id: "none", route_strategy: "", estimated_cost: 0.0000123 };
    await withBridge(
      {
        get_snapshot: () => current,
        get_request_logs: () => [tiny, { ...log, id: "log-unpriced", estimated_cost: null }],
        save_model: () => current,
      },
      async (bridge) => {
        for (const [language, texts] of [
          [
            "en",
            {
              one: "1 model",
              two: "2 models",
              requests: "2 requests",
              unpriced: /^1 request without a price and 0 /,
              running: "Speed test running",
            },
          ],
          [
            "zh-CN",
            {
              one: "1 个模型",
              two: "2 个模型",
              requests: "2 个请求",
              unpriced: /^1 个没有价格的请求和 0 个/,
              running: "正在测速",
            },
          ],
        ]) {
          for (const [state, count] of [
            [one, texts.one],
            [two, texts.two],
          ]) {
            current = state;
            const { context, page } = await openDesktop(browser, bridge, { prefs: { language } });
            await page.click('.nav [data-page="providers"]');
            assert.match(await page.locator('[data-provider="mock"]').innerText(), new RegExp(`· ${count}$`, "m"));
            await context.close();
          }
          const { context, page } = await openDesktop(browser, bridge, { prefs: { language } });
          await page.click('.nav [data-page="logs"]');
          await page.locator(`tr[data-log="${tiny.id}"]`).click();
          assert.equal(await page.locator(`tr[data-log="${tiny.id}"] td.num`).last().innerText(), "$0.000012");
          const route = await page.locator("tr.detail dd").nth(2).innerText();
          assert.equal(route, "none");
          assert.equal(await page.locator(".pager .muted").innerText(), texts.requests);
          await page.click('.nav [data-page="usage"]');
          assert.match(await page.locator('[data-testid="usage-caveats"]').innerText(), texts.unpriced);
          assert.equal(await page.locator('[data-testid="total-cost"] .stat-value').innerText(), "$0.000012");

          // The whole routing-mode choice is readable in its select.
          await page.click('[data-testid="open-settings"]');
          await page.click('[data-section="gateway"]');
          const fits = await page.getByLabel(language === "en" ? "Routing mode" : "路由模式").evaluate((select) => {
            const probe = document.createElement("span");
            probe.style.font = getComputedStyle(select).font;
            probe.style.whiteSpace = "nowrap";
            document.body.append(probe);
            const widest = Math.max(
              ...[...select.options].map((o) => {
                probe.textContent = o.text;
                return probe.getBoundingClientRect().width;
              }),
            );
            probe.remove();
            // Room for the padding and the drop-down arrow.
            return { widest, room: select.clientWidth - 40 };
          });
          assert.ok(fits.widest <= fits.room, `routing mode texts need ${fits.widest} px, the select has ${fits.room}`);
          await page.keyboard.press("Escape");

          // A refused save marks the empty fields; filling one in clears its mark.
          current = one;
          await page.click('.nav [data-page="models"]');
          await page.click('[data-testid="add-model"]');
          const dialog = page.locator('[data-testid="model-dialog"]');
          await dialog.locator(".modal-foot button.primary").click();
          await dialog.locator('[data-testid="model-required"]').waitFor();
          const marked = await dialog
            .locator('input[aria-invalid="true"]')
            .evaluateAll((l) => l.map((i) => i.getAttribute("aria-label")));
          const labels =
            language === "en" ? ["Upstream model ID", "Name", "Model ID"] : ["上游模型 ID", "名称", "模型 ID"];
          assert.deepEqual(marked, labels);
          await dialog.getByLabel(labels[2], { exact: true }).fill("mock-named");
          await dialog.getByLabel(labels[1], { exact: true }).fill("Named");
          assert.deepEqual(
            await dialog
              .locator('input[aria-invalid="true"]')
              .evaluateAll((l) => l.map((i) => i.getAttribute("aria-label"))),
            [labels[0]],
          );
          assert.equal(bridge.names().includes("save_model"), false);
          await context.close();
        }
      },
    );
  });

  test("the settings say how to stop Velmora where there is a tray, a window without one, or no window", async () => {
    let tray = true;
    await withBridge({ "shell.has_tray": () => tray }, async (bridge) => {
      const note = async (window, language = "en") => {
        const { context, page } = await openDesktop(browser, bridge, { window, prefs: { language } });
        await page.click('[data-testid="open-settings"]');
        const text = await page.locator('[data-testid="quit-note"]').innerText();
        await context.close();
        return text;
      };
      assert.equal(
        await note(true),
        "Closing the window keeps the gateway running. Quit from the tray icon to stop it.",
      );
      tray = false;
      assert.equal(
        await note(true),
        "Closing the window minimizes it and keeps the gateway running. There is no tray icon here: to stop Velmora, press Ctrl+C in the terminal that started it or end its process; it restores your agents before it exits.",
      );
      assert.match(await note(true, "zh-CN"), /^关闭窗口只会将其最小化.*这里没有托盘图标/);
      const asked = bridge.calls.filter((c) => c.cmd === "shell.has_tray").length;
      assert.equal(
        await note(false),
        "Closing this page keeps the gateway running. To stop Velmora, press Ctrl+C in the terminal where it runs; it restores your agents before it exits.",
      );
      assert.match(
        await note(false, "zh-CN"),
        /^关闭此页面后网关仍会运行。要停止 Velmora，请在运行它的终端中按 Ctrl\+C/,
      );
      // A page without a window has no tray to ask about.
      assert.equal(bridge.calls.filter((c) => c.cmd === "shell.has_tray").length, asked);
    });
  });
});
