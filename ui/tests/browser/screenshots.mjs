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
  for (const [lang, theme] of [["en", "light"], ["zh-CN", "light"], ["en", "dark"]]) {
    const context = await browser.newContext({ viewport: VIEWPORT, locale: lang });
    await context.addInitScript(([l, th]) => {
      localStorage.setItem("velmora.preferences.v1", JSON.stringify({ language: l, theme: th }));
    }, [lang, theme]);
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
