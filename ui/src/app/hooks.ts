import { useEffect, useRef, useState } from "preact/hooks";
import { rovingIndex } from "../lib/keys";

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
      ref
        .current()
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

/** The keys and the dismissal of an open menu (role "menu" inside `ref`, opened by its
 * button with aria-haspopup="menu"): it takes the focus on its first item, the arrow keys,
 * Home and End move between the items, and a press outside, Escape or Tab closes it (Escape
 * gives the focus back to the menu's button). */
export function useMenuDismiss(open: boolean, close: () => void, ref: { current: HTMLElement | null }) {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!open) return;
    const items = () => [...(ref.current?.querySelectorAll<HTMLElement>('[role="menuitem"]:not(:disabled)') ?? [])];
    items()[0]?.focus();
    const onPress = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) latest.current();
    };
    const onKey = (e: KeyboardEvent) => {
      const button = ref.current?.querySelector<HTMLElement>('[aria-haspopup="menu"]');
      if (e.key === "Escape") {
        e.preventDefault();
        latest.current();
        button?.focus();
        return;
      }
      if (e.key === "Tab") {
        // From the button, the Tab key goes on to the control next to the menu.
        if (ref.current?.contains(document.activeElement)) button?.focus();
        latest.current();
        return;
      }
      const list = items();
      const next = rovingIndex(e, list.indexOf(document.activeElement as HTMLElement), list.length, "vertical");
      if (next === null || !ref.current?.contains(document.activeElement)) return;
      e.preventDefault();
      list[next].focus();
    };
    document.addEventListener("mousedown", onPress);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onPress);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);
}
