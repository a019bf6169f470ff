// Names and shapes the host's own functions share with the command map, the transport and
// the update flow. A leaf module: it imports nothing, so those three never import each other in a circle.

/** Host-side functions, invoked like commands. Keep in step with the C++ bridge. */
export const SHELL = {
  windowMinimize: "shell.window_minimize",
  /** answers true when the window is maximized afterwards */
  windowToggleMaximize: "shell.window_toggle_maximize",
  windowClose: "shell.window_close",
  windowStartDrag: "shell.window_start_drag",
  /** args {edge}: "n" | "s" | "e" | "w" | "ne" | "nw" | "se" | "sw" */
  windowStartResize: "shell.window_start_resize",
  /** answers whether a tray icon is there to reopen the window and quit */
  hasTray: "shell.has_tray",
  /** answers the version text */
  appVersion: "shell.app_version",
  /** answers null (up to date) or {version, notes?, date?}; fails with UPDATE_NO_PLATFORM */
  checkUpdate: "shell.check_update",
  /** args {onProgress}; progress {downloaded, total|null}; answers null once installed */
  downloadAndInstallUpdate: "shell.download_and_install_update",
  restart: "shell.restart",
  /** args {url} */
  openUrl: "shell.open_url",
} as const;

/** Error text of shell.check_update when the manifest has no build for this platform. */
export const UPDATE_NO_PLATFORM = "This release does not include an update for your platform yet.";

export type ProgressHandler = (value: unknown) => void;

/** What shell.check_update answers when a newer release is there. */
export interface UpdateInfo {
  version: string;
  notes?: string;
  date?: string;
}
