import { useRef, useState } from "preact/hooks";
import { t } from "../lib/i18n";
import { ActionButton, useAction } from "../components/action";
import { icons } from "../components/icons";
import { PAGES, useApp, type App, type PageId } from "./context";
import { useMenuDismiss } from "./hooks";

export function pageLabel(page: PageId): string {
  switch (page) {
    case "overview":
      return t("Overview");
    case "providers":
      return t("Providers");
    case "models":
      return t("Models");
    case "routes":
      return t("Routes");
    case "agents":
      return t("Agents");
    case "debug":
      return t("Debug");
    case "logs":
      return t("Logs");
    case "usage":
      return t("Usage");
  }
}

/** The gateway's state in words and a tone, or the bridge's loss when it does not answer. */
export function gatewayStatus(app: App): { text: string; tone: "ok" | "warn" | "muted" | "error" } {
  if (app.link === "unreachable") return { text: t("Velmora not reachable"), tone: "error" };
  if (app.link === "refused") return { text: t("Session not accepted"), tone: "error" };
  const { running, paused } = app.snapshot.proxy;
  if (paused) return { text: t("Gateway paused"), tone: "warn" };
  return running ? { text: t("Proxy online"), tone: "ok" } : { text: t("Proxy stopped"), tone: "muted" };
}

export function GatewayControl() {
  const app = useApp();
  const { snapshot, run, link } = app;
  const { running, paused } = snapshot.proxy;
  const [menu, setMenu] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useMenuDismiss(menu, () => setMenu(false), ref);
  // Pause and stop close the menu at once; its button stays busy until the call answers.
  const [act, acting] = useAction((cmd: "pause_proxy" | "stop_proxy", done: string) => run(cmd, {}, done));
  const status = gatewayStatus(app);
  return (
    <div class="gateway-control" ref={ref}>
      <div class="status-line" data-testid="gateway-status">
        <span class={"dot " + status.tone} aria-hidden="true" />
        <span>{status.text}</span>
      </div>
      {link !== "up" ? null : !running || paused ? (
        <ActionButton class="primary small" onClick={() => run("start_proxy", {}, t("Gateway started"))}>
          <icons.play size={14} /> {t("Start")}
        </ActionButton>
      ) : (
        <button
          class="small"
          aria-haspopup="menu"
          aria-expanded={menu}
          aria-disabled={acting || undefined}
          aria-busy={acting || undefined}
          onClick={() => !acting && setMenu(!menu)}
        >
          {acting && <span class="spinner" aria-hidden="true" />}
          {t("Running")} <icons.chevron size={14} />
        </button>
      )}
      {menu && (
        <div class="menu" role="menu">
          <button
            role="menuitem"
            onClick={() => {
              setMenu(false);
              act("pause_proxy", t("Gateway paused"));
            }}
          >
            <icons.pause size={14} /> {t("Pause")}
          </button>
          <button
            role="menuitem"
            onClick={() => {
              setMenu(false);
              act("stop_proxy", t("Gateway stopped"));
            }}
          >
            <icons.stop size={14} /> {t("Stop")}
          </button>
        </div>
      )}
    </div>
  );
}

export function Sidebar() {
  const { page, setPage, openSettings, updates, snapshot } = useApp();
  return (
    <nav class="sidebar" aria-label={t("Pages")}>
      <div class="brand">
        <span class="brand-mark">
          <icons.logo size={18} />
        </span>
        <div>
          <strong>{t("Velmora")}</strong>
          <span class="muted small">{t("Local model router")}</span>
        </div>
      </div>
      <ul class="nav">
        {PAGES.map((p) => {
          const Icon = icons[p];
          return (
            <li key={p}>
              <button
                class={p === page ? "active" : ""}
                aria-current={p === page ? "page" : undefined}
                data-page={p}
                onClick={() => setPage(p)}
              >
                <Icon size={17} />
                <span>{pageLabel(p)}</span>
              </button>
            </li>
          );
        })}
      </ul>
      <div class="sidebar-foot">
        <GatewayControl />
        <div class="muted small port-line">127.0.0.1:{snapshot.proxy.port}</div>
        <button class="nav-settings" data-testid="open-settings" onClick={() => openSettings()}>
          <icons.settings size={17} />
          <span>{t("Settings")}</span>
          {updates.status === "available" && (
            <span class="update-mark" title={t("Update available")} aria-label={t("Update available")} />
          )}
        </button>
      </div>
    </nav>
  );
}
