// Shared pieces of the browser tests: a static server for the built page, Debian's
// Chromium driven by playwright-core, and the page URL (the built preview by default, or
// a running desktop bridge named by VELMORA_UI_URL and VELMORA_UI_TOKEN).
import { createServer } from "node:http";
import { existsSync, readFileSync, statSync } from "node:fs";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const CHROMIUM = process.env.VELMORA_CHROMIUM || "/usr/bin/chromium";
const here = fileURLToPath(new URL(".", import.meta.url));
export const DIST = resolve(process.env.VELMORA_UI_DIST || join(here, "../../dist"));

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".woff2": "font/woff2",
  ".json": "application/json",
};

/** Serves `root` on a free loopback port with the CSP the desktop bridge sends. */
export async function startStaticServer(root = DIST, extra = undefined) {
  if (!existsSync(join(root, "index.html"))) throw new Error(`no built page in ${root}: run "npm run build" first`);
  const server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    if (extra && extra(req, res, url)) return;
    let path = normalize(decodeURIComponent(url.pathname)).replace(/^(\.\.[/\\])+/, "");
    let file = join(root, path);
    if (!file.startsWith(root) || !existsSync(file) || statSync(file).isDirectory()) file = join(root, "index.html");
    res.writeHead(200, {
      "content-type": TYPES[extname(file)] ?? "application/octet-stream",
      "content-security-policy": "default-src 'self'",
      "cache-control": "no-store",
    });
    res.end(readFileSync(file));
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address();
  const close = () =>
    new Promise((ok) => {
      server.close(ok);
      server.closeAllConnections();
    });
  return { url: `http://127.0.0.1:${port}/`, port, close };
}

export async function launchBrowser() {
  if (!existsSync(CHROMIUM))
    throw new Error(
      `Chromium not found at ${CHROMIUM}: install Debian's package (apt-get install chromium); the browser tests never download one`,
    );
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

/** A new page that records CSP violations and page errors, so tests can assert there are none. */
export async function openPage(context, url) {
  const page = await context.newPage();
  page.problems = [];
  page.on("pageerror", (e) => page.problems.push(String(e)));
  page.on("console", (m) => {
    // A failed load names only its status; the location says which file.
    if (m.type() === "error") page.problems.push(m.location()?.url ? `${m.text()} (${m.location().url})` : m.text());
  });
  await page.goto(url);
  return page;
}

/** The page under test: a running desktop bridge when VELMORA_UI_URL is set, else the preview. */
export async function target() {
  if (process.env.VELMORA_UI_URL) {
    const token = process.env.VELMORA_UI_TOKEN;
    const url = process.env.VELMORA_UI_URL + (token ? `#token=${encodeURIComponent(token)}` : "");
    return { url, close: async () => {}, desktop: true };
  }
  const server = await startStaticServer();
  return { ...server, desktop: false };
}

export const VIEWPORT = { width: 1260, height: 800 };
