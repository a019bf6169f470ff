import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { Call, Link, Mode } from "../lib/bridge";
import type { ArgsOf, CommandName, ResultOf } from "../lib/commands";
import type { Preferences } from "../lib/preferences";
import type { Snapshot } from "../lib/types";
import type { UpdateController } from "./useUpdates";

export type { Call } from "../lib/bridge";

export type PageId = "overview" | "providers" | "models" | "routes" | "agents" | "debug" | "logs" | "usage";
export const PAGES: PageId[] = ["overview", "providers", "models", "routes", "agents", "debug", "logs", "usage"];

export type SettingsSection = "general" | "appearance" | "gateway" | "about";

export interface App {
  mode: Mode;
  call: Call;
  snapshot: Snapshot;
  setSnapshot: (s: Snapshot) => void;
  /** Runs a command, takes over a returned snapshot, reports errors; answers undefined on failure. */
  run: <C extends CommandName>(cmd: C, args: ArgsOf<C>, success?: string) => Promise<ResultOf<C> | undefined>;
  notify: (text: string, kind?: "info" | "error") => void;
  prefs: Preferences;
  setPrefs: (p: Preferences) => void;
  prefsError: boolean;
  page: PageId;
  setPage: (p: PageId) => void;
  openSettings: (section?: SettingsSection) => void;
  updates: UpdateController;
  /** Whether the bridge answers; while it does not, what the page shows may be out of date. */
  link: Link;
}

export const AppContext = createContext<App | null>(null);

export function useApp(): App {
  const app = useContext(AppContext);
  if (!app) throw new Error("AppContext missing");
  return app;
}

export function isSnapshot(value: unknown): value is Snapshot {
  return !!value && typeof value === "object" && "proxy" in value && "providers" in value && "install_id" in value;
}
