import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import type { Call } from "../lib/bridge";
import {
  CHECK_INTERVAL_MS,
  FIRST_CHECK_DELAY_MS,
  checkForUpdate,
  installUpdate,
  restartApp,
  type OnStopped,
  type Progress,
  type UpdateInfo,
} from "../lib/updates";

export type UpdateStatus =
  "idle" | "checking" | "none" | "available" | "downloading" | "installed" | "restarting" | "error";

export interface UpdateController {
  supported: boolean;
  status: UpdateStatus;
  update: UpdateInfo | null;
  progress: Progress | null;
  /** English text (translated when shown) */
  message: string | null;
  check: () => void;
  install: () => void;
  restart: () => void;
}

/** `onStopped` takes the snapshot that stopping the gateway before an install or restart answers. */
export function useUpdates(call: Call, desktop: boolean, autoCheck: boolean, onStopped: OnStopped): UpdateController {
  const [status, setStatus] = useState<UpdateStatus>("idle");
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [progress, setProgress] = useState<Progress | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const busy = useRef(false);

  const check = useCallback(() => {
    if (!desktop || busy.current) return;
    busy.current = true;
    setStatus("checking");
    setMessage(null);
    void checkForUpdate(call).then((result) => {
      busy.current = false;
      if (result.kind === "available") {
        setUpdate(result.update);
        setStatus("available");
      } else if (result.kind === "none") {
        setStatus("none");
      } else {
        setStatus("error");
        setMessage(result.message);
      }
    });
  }, [call, desktop]);

  const install = useCallback(() => {
    if (busy.current) return;
    busy.current = true;
    setStatus("downloading");
    setProgress({ downloaded: 0, total: null });
    setMessage(null);
    installUpdate(call, setProgress, onStopped)
      .then(() => setStatus("installed"))
      .catch((error) => {
        setStatus("available");
        setMessage(error instanceof Error ? error.message : String(error));
      })
      .finally(() => {
        busy.current = false;
      });
  }, [call, onStopped]);

  const restart = useCallback(() => {
    setStatus("restarting");
    setMessage(null);
    restartApp(call, onStopped).catch((error) => {
      setStatus("installed");
      setMessage(error instanceof Error ? error.message : String(error));
    });
  }, [call, onStopped]);

  useEffect(() => {
    if (!desktop || !autoCheck) return;
    let interval: ReturnType<typeof setInterval> | undefined;
    const first = setTimeout(() => {
      check();
      interval = setInterval(check, CHECK_INTERVAL_MS);
    }, FIRST_CHECK_DELAY_MS);
    return () => {
      clearTimeout(first);
      clearInterval(interval);
    };
  }, [desktop, autoCheck, check]);

  return { supported: desktop, status, update, progress, message, check, install, restart };
}
