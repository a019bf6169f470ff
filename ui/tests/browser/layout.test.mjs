// Layout at the window's own sizes: every control of every page can be reached (scrolled
// to, then hit where it is drawn), and nothing makes the document scroll sideways.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "./harness.mjs";
import { baseHandlers, openDesktop } from "./desktop-page.mjs";
import { startFakeBridge } from "./fake-bridge.mjs";
import { crowded, logs } from "./fixtures.mjs";

const SIZES = [
  { width: 1260, height: 800 },
  { width: 960, height: 640 },
];
const PAGES = ["overview", "providers", "models", "routes", "agents", "debug", "logs", "usage"];

let browser, bridge;
before(async () => {
  browser = await launchBrowser();
  const state = crowded();
  const long = logs(30).map((l, i) => ({
    ...l,
    model_name: state.models[i % 3].model_id,
    agent: `Agent with a long name ${i}`,
  }));
  bridge = await startFakeBridge(
    baseHandlers({
      get_snapshot: () => state,
      get_request_logs: () => long,
      get_gateway_health: () => state.health,
    }),
  );
});
after(async () => {
  await browser?.close();
  await bridge?.close();
});

// Scrolls only what a user can scroll (overflow auto or scroll) to bring each control to
// the middle, then asks what is drawn at its centre. Answers the controls that cannot be
// reached that way, and the sideways overflow of the document and of the content area.
function reachability() {
  const reveal = (el) => {
    for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
      const style = getComputedStyle(p);
      const r = el.getBoundingClientRect();
      const box = p.getBoundingClientRect();
      if (/auto|scroll/.test(style.overflowX)) p.scrollLeft += r.left + r.width / 2 - (box.left + box.width / 2);
      if (/auto|scroll/.test(style.overflowY)) p.scrollTop += r.top + r.height / 2 - (box.top + box.height / 2);
    }
  };
  const selector = [
    "main button",
    "main select",
    "main textarea",
    "main a[href]",
    "main .toggle",
    'main input:not([role="switch"])',
    "main td:last-child",
  ].join(", ");
  const misses = [];
  for (const el of document.querySelectorAll(selector)) {
    if (el.getClientRects().length === 0 || el.closest(".sr-only")) continue;
    reveal(el);
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!hit || !(hit === el || el.contains(hit))) {
      const name = el.getAttribute("aria-label") || el.textContent.trim().slice(0, 30) || el.tagName;
      misses.push(`${el.tagName.toLowerCase()} "${name}" at ${Math.round(r.left)},${Math.round(r.top)}`);
    }
  }
  const content = document.querySelector("main.content");
  return {
    misses,
    documentOverflow: Math.max(0, document.documentElement.scrollWidth - window.innerWidth),
    contentOverflow: Math.max(0, content.scrollWidth - content.clientWidth),
  };
}

describe("layout", () => {
  for (const viewport of SIZES) {
    // The window (own title bar) in English, a browser tab given the token in Chinese.
    for (const [language, window] of [
      ["en", true],
      ["zh-CN", false],
    ]) {
      test(`every control reachable at ${viewport.width}×${viewport.height} (${language}, ${window ? "window" : "tab"}), no sideways scroll`, async () => {
        const { context, page } = await openDesktop(browser, bridge, {
          viewport,
          window,
          prefs: { language, autoCheckUpdates: false },
        });
        try {
          for (const name of PAGES) {
            await page.click(`.nav [data-page="${name}"]`);
            if (name === "models") await page.locator(".health .link").first().waitFor();
            if (name === "logs") await page.locator("tr[data-log]").first().click();
            if (name === "usage") await page.locator(".card.flush table").first().waitFor();
            const found = await page.evaluate(reachability);
            assert.deepEqual(found, { misses: [], documentOverflow: 0, contentOverflow: 0 }, `${name} page`);
          }
        } finally {
          await context.close();
        }
      });
    }
  }
});
