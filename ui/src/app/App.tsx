import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import {
  EVENT_LIFECYCLE_ERROR,
  MSG_BRIDGE_REFUSED,
  MSG_BRIDGE_UNREACHABLE,
  SHELL,
  linkOf,
  subscribeEvents,
  takeFragmentToken,
  type Link,
  type Mode,
  type UntypedCall,
} from "../lib/bridge";
import type { ArgsOf, CommandName, ResultOf } from "../lib/commands";
import { errorText, setLanguage, t, tb } from "../lib/i18n";
import {
  applyToRoot,
  effectiveLanguage,
  effectiveTheme,
  isPreferencesEvent,
  readPreferences,
  writePreferences,
  type Preferences,
} from "../lib/preferences";
import type { Snapshot } from "../lib/types";
import { icons } from "../components/icons";
import { Modal } from "../components/ui";
import {
  AppContext,
  PAGES,
  isSnapshot,
  type App as AppValue,
  type Call,
  type PageId,
  type SettingsSection,
} from "./context";
import { useUpdates } from "./useUpdates";
import { Sidebar } from "./Sidebar";
import { TitleBar, ResizeHandles } from "./TitleBar";
import { SettingsDialog } from "../pages/Settings";
import { OverviewPage } from "../pages/Overview";
import { ProvidersPage } from "../pages/Providers";
import { ModelsPage } from "../pages/Models";
import { RoutesPage } from "../pages/Routes";
import { AgentsPage } from "../pages/Agents";
import { DebugPage } from "../pages/Debug";
import { LogsPage, UsagePage } from "../pages/Logs";

export const TOAST_MS = 3200;
/** How often a page that lost the bridge asks again whether it answers. */
export const RECONNECT_MS = 2000;

function useSystemDark() {
  const query = useMemo(() => window.matchMedia?.("(prefers-color-scheme: dark)"), []);
  const [dark, setDark] = useState(query?.matches ?? false);
  useEffect(() => {
    if (!query) return;
    const on = () => setDark(query.matches);
    query.addEventListener("change", on);
    return () => query.removeEventListener("change", on);
  }, [query]);
  return dark;
}

interface Toast {
  id: number;
  text: string;
  kind: "info" | "error";
}

/**
 * The bridge's state as the latest call or event stream saw it, and the call the page
 * uses, which keeps that state. While the bridge is lost the state is asked again every
 * RECONNECT_MS; once it answers, `onBack` runs.
 */
function useLink(mode: Mode, raw: Call, onBack: () => void): [Link, (link: Link) => void, Call] {
  const [link, setLink] = useState<Link>("up");
  const call = useMemo(() => {
    if (!mode.desktop) return raw;
    const tracked: UntypedCall = (cmd, args, onProgress) =>
      (raw as UntypedCall)(cmd, args, onProgress).then(
        (value) => {
          setLink("up");
          return value;
        },
        (error) => {
          setLink(linkOf(error));
          throw error;
        },
      );
    return tracked as Call;
  }, [mode, raw]);
  const back = useRef(onBack);
  back.current = onBack;
  const lost = useRef(false);
  useEffect(() => {
    if (link === "up") {
      if (lost.current) back.current();
      lost.current = false;
      return;
    }
    lost.current = true;
    const id = setInterval(() => void call("get_snapshot").catch(() => undefined), RECONNECT_MS);
    return () => clearInterval(id);
  }, [link, call]);
  return [link, setLink, call];
}

export function App(props: { mode: Mode; call: Call }) {
  const { mode } = props;
  const [prefs, setPrefsState] = useState<Preferences>(() => readPreferences(window.localStorage));
  const [prefsError, setPrefsError] = useState(false);
  const systemDark = useSystemDark();
  const language = effectiveLanguage(prefs.language, navigator.language);
  const theme = effectiveTheme(prefs.theme, systemDark);
  setLanguage(language);

  useLayoutEffect(() => {
    applyToRoot(document.documentElement, language, theme, prefs.accent);
    document.title = t("Velmora — Local model router");
  }, [language, theme, prefs.accent]);

  useEffect(() => {
    const on = (e: StorageEvent) => {
      if (e.storageArea && e.storageArea !== window.localStorage) return;
      if (isPreferencesEvent(e)) setPrefsState(readPreferences(window.localStorage));
    };
    window.addEventListener("storage", on);
    return () => window.removeEventListener("storage", on);
  }, []);

  const setPrefs = useCallback((next: Preferences) => {
    setPrefsState(next);
    setPrefsError(!writePreferences(window.localStorage, next));
  }, []);

  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [page, setPage] = useState<PageId>("overview");
  const [settings, setSettings] = useState<SettingsSection | null>(null);
  const [toast, setToast] = useState<Toast | null>(null);
  const [alerts, setAlerts] = useState<string[]>([]);
  const toastTimer = useRef<ReturnType<typeof setTimeout>>();

  const notify = useCallback((text: string, kind: "info" | "error" = "info") => {
    clearTimeout(toastTimer.current);
    setToast({ id: Date.now() + Math.random(), text, kind });
    toastTimer.current = setTimeout(() => setToast(null), TOAST_MS);
  }, []);

  // A bridge that answers again after it was lost may be a new process: start over too.
  const [session, setSession] = useState(0);
  const [link, setLink, call] = useLink(mode, props.call, () => setSession((n) => n + 1));

  const load = useCallback(() => {
    setLoadError(null);
    call("get_snapshot")
      .then(setSnapshot)
      .catch((e) => setLoadError(e instanceof Error ? e.message : String(e)));
  }, [call]);

  // The address Velmora prints after a restart differs from the open tab's only in its
  // fragment, which the browser does not reload for: take the new token and start over.
  useEffect(() => {
    const onHash = () => {
      const token = takeFragmentToken(window);
      if (token === null) return;
      // The preview talks to no bridge; only a fresh start can switch it to one.
      if (!mode.desktop) return window.location.reload();
      mode.token = token;
      setSession((n) => n + 1);
    };
    window.addEventListener("hashchange", onHash);
    return () => window.removeEventListener("hashchange", onHash);
  }, [mode]);

  useEffect(load, [load, session]);

  useEffect(() => {
    if (!mode.desktop) return;
    return subscribeEvents(
      mode,
      (name, data) => {
        if (name === EVENT_LIFECYCLE_ERROR)
          setAlerts((list) => [...list, typeof data === "string" ? data : JSON.stringify(data)]);
      },
      undefined,
      setLink,
    );
  }, [mode, session]);

  // A command's answer that is, or carries, the new snapshot replaces the shown one.
  const takeSnapshot = useCallback((result: unknown) => {
    if (isSnapshot(result)) setSnapshot(result);
    else if (result && typeof result === "object" && isSnapshot((result as { snapshot?: unknown }).snapshot))
      setSnapshot((result as { snapshot: Snapshot }).snapshot);
  }, []);

  const run = useCallback(
    async <C extends CommandName>(cmd: C, args: ArgsOf<C>, success?: string): Promise<ResultOf<C> | undefined> => {
      try {
        // None of the commands run here takes a progress channel.
        const result = (await (call as UntypedCall)(cmd, args)) as ResultOf<C>;
        takeSnapshot(result);
        if (success) notify(success);
        return result;
      } catch (error) {
        notify(errorText(error), "error");
        return undefined;
      }
    },
    [call, notify, takeSnapshot],
  );

  const updates = useUpdates(call, mode.desktop, prefs.autoCheckUpdates, takeSnapshot);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const mod = e.ctrlKey || e.metaKey;
      if (!mod) return;
      if (e.key === ",") {
        e.preventDefault();
        setSettings("general");
      } else if (mode.hasWindow && e.key.toLowerCase() === "w" && !e.shiftKey && !e.altKey) {
        e.preventDefault();
        void call(SHELL.windowClose).catch(() => undefined);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [mode, call]);

  useEffect(() => {
    document.documentElement.classList.toggle("desktop-window", mode.hasWindow);
  }, [mode.hasWindow]);

  const frame = (content: preact.ComponentChildren) => (
    <div class="app-frame">
      {mode.hasWindow && <TitleBar call={call} />}
      {mode.hasWindow && <ResizeHandles call={call} />}
      {content}
    </div>
  );

  if (!snapshot) {
    return frame(
      <div class="splash" data-testid="splash">
        <icons.logo size={36} />
        {loadError ? (
          <>
            <p class="error-text" role="alert">
              {tb(loadError)}
            </p>
            <button class="primary" onClick={load}>
              {t("Try again")}
            </button>
          </>
        ) : (
          <p>{t("Starting local router…")}</p>
        )}
      </div>,
    );
  }

  const app: AppValue = {
    mode,
    call,
    snapshot,
    setSnapshot,
    run,
    notify,
    prefs,
    setPrefs,
    prefsError,
    page,
    setPage,
    openSettings: (section = "general") => setSettings(section),
    updates,
    link,
  };

  const pages: Record<PageId, () => preact.JSX.Element> = {
    overview: () => <OverviewPage />,
    providers: () => <ProvidersPage />,
    models: () => <ModelsPage />,
    routes: () => <RoutesPage />,
    agents: () => <AgentsPage />,
    debug: () => <DebugPage />,
    logs: () => <LogsPage />,
    usage: () => <UsagePage />,
  };

  return (
    <AppContext.Provider value={app}>
      {frame(
        <div class="shell">
          <Sidebar />
          <main class="content" data-page={page} key={page + language}>
            {!mode.desktop && (
              <div class="preview-banner">
                {t("Browser preview: changes stay in this page and nothing reaches a provider.")}
              </div>
            )}
            {link !== "up" && (
              <div class="notice error" role="alert" data-testid="link-notice">
                {t(link === "refused" ? MSG_BRIDGE_REFUSED : MSG_BRIDGE_UNREACHABLE)}
              </div>
            )}
            {snapshot.recovery_notice && <div class="notice warn">{tb(snapshot.recovery_notice)}</div>}
            {PAGES.includes(page) && pages[page]()}
          </main>
        </div>,
      )}
      {settings && <SettingsDialog section={settings} onSection={setSettings} onClose={() => setSettings(null)} />}
      {toast && (
        <div class={"toast " + toast.kind} role="status" data-testid="toast" key={toast.id}>
          {toast.text}
        </div>
      )}
      {alerts.length > 0 && (
        <Modal
          title={t("Gateway error")}
          role="alertdialog"
          onClose={() => undefined}
          testId="lifecycle-alert"
          footer={
            <button class="primary" onClick={() => setAlerts((list) => list.slice(1))}>
              {t("OK")}
            </button>
          }
        >
          <p class="prewrap">{tb(alerts[0])}</p>
        </Modal>
      )}
    </AppContext.Provider>
  );
}
