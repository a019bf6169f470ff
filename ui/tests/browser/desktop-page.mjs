// The page as the desktop host serves it, opened against a fake bridge: the handlers
// every page needs, and a context with the host's bridge object and stored preferences.
import { VIEWPORT, openPage } from "./harness.mjs";
import { idleJob, snapshot } from "./fixtures.mjs";
import { startFakeBridge } from "./fake-bridge.mjs";

export { idleJob };

export const baseHandlers = (extra = {}) => ({
  get_snapshot: () => snapshot(),
  get_request_logs: () => [],
  get_gateway_health: () => [],
  get_model_performance: () => ({
    settings: { version: 1, enabled: true, interval_minutes: 30 },
    models: {},
    job: idleJob,
  }),
  "shell.app_version": () => "0.1.7",
  "shell.check_update": () => null,
  ...extra,
});

export async function openDesktop(browser, bridge, { window = true, prefs, viewport = VIEWPORT } = {}) {
  const context = await browser.newContext({ viewport });
  if (window)
    await context.addInitScript((token) => {
      globalThis.__VELMORA__ = { token, window: true };
    }, bridge.token);
  if (prefs)
    await context.addInitScript((p) => localStorage.setItem("velmora.preferences.v1", p), JSON.stringify(prefs));
  const page = await openPage(context, bridge.url + (window ? "" : `#token=${bridge.token}`));
  await page.waitForSelector(".sidebar");
  return { context, page };
}

/** Runs `body` with a fake bridge that is closed afterwards, whatever happens. */
export async function withBridge(handlers, body) {
  const bridge = await startFakeBridge(baseHandlers(handlers));
  try {
    await body(bridge);
  } finally {
    await bridge.close();
  }
}
