import { useEffect, useRef, useState } from "preact/hooks";

export function useDocumentVisible(): boolean {
  const [visible, setVisible] = useState(document.visibilityState !== "hidden");
  useEffect(() => {
    const on = () => setVisible(document.visibilityState !== "hidden");
    document.addEventListener("visibilitychange", on);
    return () => document.removeEventListener("visibilitychange", on);
  }, []);
  return visible;
}

/** Calls `fn` at once and every `ms` while `active`; the latest `fn` is used each time. */
export function useInterval(fn: () => void, ms: number, active = true, deps: unknown[] = []) {
  const ref = useRef(fn);
  ref.current = fn;
  useEffect(() => {
    if (!active) return;
    ref.current();
    const id = setInterval(() => ref.current(), ms);
    return () => clearInterval(id);
  }, [ms, active, ...deps]);
}

/** Calls `fn` at once and again `ms` after each answer (success or failure). */
export function useChainedPoll(fn: () => Promise<unknown>, ms: number, active = true) {
  const ref = useRef(fn);
  ref.current = fn;
  useEffect(() => {
    if (!active) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const tick = () => {
      ref.current()
        .catch(() => undefined)
        .finally(() => {
          if (!stopped) timer = setTimeout(tick, ms);
        });
    };
    tick();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [ms, active]);
}
