// Software updates in the desktop app: check, install, restart. The gateway is stopped
// (which restores every agent) before anything replaces or restarts the program; when
// that stop fails its error is reported and nothing further happens.

import type { Call } from "./commands";
import { SHELL, UPDATE_NO_PLATFORM, type UpdateInfo } from "./shell";

export const FIRST_CHECK_DELAY_MS = 3000;
export const CHECK_INTERVAL_MS = 14_400_000;
export const CHECK_TIMEOUT_MS = 15_000;

export const MSG_NO_PLATFORM = "This release does not include an update for your platform yet.";
export const MSG_CHECK_FAILED = "Could not check for updates. Check your connection and try again.";
export const MSG_INSTALL_FAILED = "Update installation failed. You can retry the download.";
export const MSG_RESTART_FAILED = "Could not restart. Quit and reopen Velmora to finish updating.";

export type { Call } from "./commands";
export type { UpdateInfo } from "./shell";

export type CheckResult =
  { kind: "none" } | { kind: "available"; update: UpdateInfo } | { kind: "error"; message: string };

export async function checkForUpdate(call: Call, timeoutMs = CHECK_TIMEOUT_MS): Promise<CheckResult> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error("timeout")), timeoutMs);
  });
  try {
    const info = await Promise.race([call(SHELL.checkUpdate), timeout]);
    if (info && typeof info === "object" && typeof info.version === "string")
      return { kind: "available", update: info };
    return { kind: "none" };
  } catch (error) {
    const text = error instanceof Error ? error.message : String(error);
    return { kind: "error", message: text === UPDATE_NO_PLATFORM ? MSG_NO_PLATFORM : MSG_CHECK_FAILED };
  } finally {
    clearTimeout(timer);
  }
}

export interface Progress {
  downloaded: number;
  total: number | null;
}

/** What `stop_proxy` answered (the new snapshot): the page installs it, whatever follows. */
export type OnStopped = (answer: unknown) => void;

/** Rejects with the stop error (nothing downloaded) or with the installation message. */
export async function installUpdate(
  call: Call,
  onProgress: (p: Progress) => void,
  onStopped: OnStopped = () => {},
): Promise<void> {
  onStopped(await call("stop_proxy"));
  try {
    await call(SHELL.downloadAndInstallUpdate, {}, (value) => {
      const v = value as Partial<Progress> | null;
      if (v && typeof v.downloaded === "number")
        onProgress({ downloaded: v.downloaded, total: typeof v.total === "number" ? v.total : null });
    });
  } catch {
    throw new Error(MSG_INSTALL_FAILED);
  }
}

export async function restartApp(call: Call, onStopped: OnStopped = () => {}): Promise<void> {
  onStopped(await call("stop_proxy"));
  try {
    await call(SHELL.restart);
  } catch {
    throw new Error(MSG_RESTART_FAILED);
  }
}
