import type { ComponentChildren, JSX } from "preact";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";

/**
 * Runs `action` at most once at a time: a start while an earlier run's promise is still
 * out is dropped, so a double click or a key held down sends one command. `busy` is true
 * while a run is out. The latest `action` is used for each start.
 */
export function useAction<A extends unknown[]>(action: (...args: A) => unknown): [(...args: A) => void, boolean] {
  const latest = useRef(action);
  latest.current = action;
  // A ref, not the state: two clicks can arrive before the page renders again.
  const out = useRef(false);
  const mounted = useRef(true);
  const [busy, setBusy] = useState(false);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );
  const start = useCallback((...args: A) => {
    if (out.current) return;
    let result: unknown;
    try {
      result = latest.current(...args);
    } catch (error) {
      console.error(error);
      return;
    }
    if (!(result instanceof Promise)) return;
    out.current = true;
    setBusy(true);
    const done = () => {
      out.current = false;
      if (mounted.current) setBusy(false);
    };
    result.then(done, done);
  }, []);
  return [start, busy];
}

type ButtonProps = Omit<JSX.ButtonHTMLAttributes<HTMLButtonElement>, "onClick"> & {
  /** The action; a returned promise keeps the button busy and disabled until it settles. */
  onClick: () => unknown;
  /** Shown instead of the children while busy. */
  busyText?: ComponentChildren;
  children?: ComponentChildren;
};

/**
 * A button for an action that calls the backend: busy and disabled while its call is out.
 * Busy, it stays focusable (aria-disabled, clicks dropped): a disabled button would drop
 * the focus to the page's body.
 */
export function ActionButton(props: ButtonProps) {
  const { onClick, busyText, children, disabled, class: className, ...rest } = props;
  const [start, busy] = useAction(onClick);
  return (
    <button
      {...rest}
      class={[className, busy && "busy"].filter(Boolean).join(" ") || undefined}
      disabled={disabled}
      aria-disabled={busy || undefined}
      aria-busy={busy || undefined}
      onClick={() => start()}
    >
      {busy && <span class="spinner" aria-hidden="true" />}
      {busy && busyText !== undefined ? busyText : children}
    </button>
  );
}
