// Layout at the window's own sizes: every control of every page can be reached (scrolled
// to, then hit where it is drawn), and nothing makes the document scroll sideways; with a
// new user's real names, every row's controls are in view as the page opens.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "./harness.mjs";
import { baseHandlers, openDesktop } from "./desktop-page.mjs";
import { startFakeBridge } from "./fake-bridge.mjs";
import { crowded, logs, realistic, realisticLogs, realisticPerformance } from "./fixtures.mjs";

const SIZES = [
  { width: 1260, height: 800 },
  { width: 960, height: 640 },
];
const PAGES = ["overview", "providers", "models", "routes", "agents", "debug", "logs", "usage"];

let browser, bridge, real;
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
  const everyday = realistic();
  real = await startFakeBridge(
    baseHandlers({
      get_snapshot: () => everyday,
      get_request_logs: () => realisticLogs(50),
      get_gateway_health: () => everyday.health,
      get_model_performance: () => realisticPerformance(),
    }),
  );
});
after(async () => {
  await browser?.close();
  await bridge?.close();
  await real?.close();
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

// Without scrolling anything: each control of each row (and each cell of a table) is drawn
// whole inside its table's box and the window, and a press at its centre reaches it (rows
// past the window's bottom edge are allowed only where `belowTheFold`, the long logs). Answers
// what is not, and how far each table's box would have to scroll sideways.
function rowsInView([rowSelector, belowTheFold]) {
  const misses = [];
  const where = (el) => {
    const r = el.getBoundingClientRect();
    return { r, box: (el.closest(".table-scroll") ?? el.closest("main")).getBoundingClientRect() };
  };
  const inside = (r, box) =>
    r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.right <= window.innerWidth && r.left >= 0;
  for (const row of document.querySelectorAll(rowSelector)) {
    const id = Object.values(row.dataset)[0];
    const controls = row.querySelectorAll('button, select, a[href], input:not([role="switch"]), .toggle');
    for (const el of controls) {
      if (el.getClientRects().length === 0) continue;
      const { r, box } = where(el);
      const name =
        el.getAttribute("aria-label") ||
        el.querySelector("[aria-label]")?.getAttribute("aria-label") ||
        el.textContent.trim().slice(0, 30);
      const x = r.left + r.width / 2;
      const y = r.top + r.height / 2;
      // The rows of a long list below the window's bottom edge are only checked sideways.
      const shown = y >= 0 && y < window.innerHeight;
      const hit = shown ? document.elementFromPoint(x, y) : null;
      const reached = shown ? hit && (hit === el || el.contains(hit)) : belowTheFold;
      if (!inside(r, box) || !reached)
        misses.push(`${id}: ${el.tagName.toLowerCase()} "${name}" at ${Math.round(r.left)}..${Math.round(r.right)}`);
    }
  }
  // Every header and cell whole inside its box, its text not cut.
  for (const cell of document.querySelectorAll("main .table-scroll th, main .table-scroll td")) {
    if (cell.getClientRects().length === 0 || cell.closest("tr.detail")) continue;
    const { r, box } = where(cell);
    if (!inside(r, box) || cell.scrollWidth > cell.clientWidth + 1)
      misses.push(
        `${cell.tagName.toLowerCase()} "${cell.innerText.trim().slice(0, 30)}" at ${Math.round(r.left)}..${Math.round(r.right)}`,
      );
  }
  const overflow = [...document.querySelectorAll("main .table-scroll")]
    .map((box) => box.scrollWidth - box.clientWidth)
    .filter((d) => d > 0);
  return { misses, overflow };
}

describe("rows in view", () => {
  const ROWS = {
    providers: "[data-provider]",
    models: "tr[data-model]",
    routes: "[data-route]",
    agents: "[data-agent]",
    logs: "tr[data-log]",
  };
  for (const viewport of SIZES) {
    for (const language of ["en", "zh-CN"]) {
      test(`at ${viewport.width}×${viewport.height} (${language}) every row's controls and every column are in view without scrolling`, async () => {
        const { context, page } = await openDesktop(browser, real, {
          viewport,
          prefs: { language, autoCheckUpdates: false },
        });
        try {
          for (const [name, rows] of Object.entries(ROWS)) {
            await page.click(`.nav [data-page="${name}"]`);
            await page.locator(rows).first().waitFor();
            if (name === "models") await page.locator(".health .link").first().waitFor();
            const found = await page.evaluate(rowsInView, [rows, name === "logs"]);
            assert.deepEqual(found, { misses: [], overflow: [] }, `${name} page`);
          }
          // The last column, drawn whole above, is the cost.
          await page.click('.nav [data-page="logs"]');
          const cost = await page.evaluate(() => ({
            header: [...document.querySelectorAll("[data-testid=log-table] th")].at(-1).innerText,
            cell: document.querySelector("tr[data-log] td:last-child").innerText,
          }));
          assert.deepEqual(cost, { header: language === "en" ? "Cost" : "费用", cell: "—" });
        } finally {
          await context.close();
        }
      });
    }
  }
});
