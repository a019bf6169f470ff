import { useEffect, useRef, useState } from "preact/hooks";
import { SHELL } from "../lib/shell";
import { t } from "../lib/i18n";
import { icons } from "../components/icons";
import type { Call } from "./context";

// How far (CSS pixels) a press must move before it becomes a window drag.
const DRAG_THRESHOLD = 4;

export function TitleBar({ call }: { call: Call }) {
  const [maximized, setMaximized] = useState(false);
  // The window manager takes the pointer once a drag starts, and a second click would
  // never reach the page: a press becomes a drag only when it moves, so a double click
  // stays a double click.
  const stopWatching = useRef<(() => void) | null>(null);
  useEffect(() => () => stopWatching.current?.(), []);
  const watchPress = (start: MouseEvent) => {
    stopWatching.current?.();
    const onMove = (e: MouseEvent) => {
      if ((e.buttons & 1) === 0) return stop();
      if (Math.max(Math.abs(e.screenX - start.screenX), Math.abs(e.screenY - start.screenY)) < DRAG_THRESHOLD) return;
      stop();
      void call(SHELL.windowStartDrag).catch(() => undefined);
    };
    const stop = () => {
      window.removeEventListener("mousemove", onMove);
      window.removeEventListener("mouseup", stop);
      stopWatching.current = null;
    };
    window.addEventListener("mousemove", onMove);
    window.addEventListener("mouseup", stop);
    stopWatching.current = stop;
  };
  const toggle = () =>
    call(SHELL.windowToggleMaximize)
      .then((m) => setMaximized(m === true))
      .catch(() => undefined);
  return (
    <header class="titlebar" data-testid="titlebar">
      <div
        class="titlebar-drag"
        onMouseDown={(e) => {
          if (e.button === 0 && e.detail === 1) watchPress(e);
        }}
        onDblClick={toggle}
      >
        <icons.logo size={14} />
        <span>{t("Velmora")}</span>
      </div>
      <div class="titlebar-buttons">
        <button
          title={t("Minimize")}
          aria-label={t("Minimize")}
          onClick={() => void call(SHELL.windowMinimize).catch(() => undefined)}
        >
          <icons.minimize size={14} />
        </button>
        <button
          title={maximized ? t("Restore") : t("Maximize")}
          aria-label={maximized ? t("Restore") : t("Maximize")}
          onClick={toggle}
        >
          {maximized ? <icons.restore size={14} /> : <icons.maximize size={14} />}
        </button>
        <button
          class="close"
          title={t("Close")}
          aria-label={t("Close")}
          onClick={() => void call(SHELL.windowClose).catch(() => undefined)}
        >
          <icons.close size={14} />
        </button>
      </div>
    </header>
  );
}

const EDGES = ["n", "s", "e", "w", "ne", "nw", "se", "sw"] as const;

export function ResizeHandles({ call }: { call: Call }) {
  return (
    <>
      {EDGES.map((edge) => (
        <div
          key={edge}
          class={"resize-handle " + edge}
          aria-hidden="true"
          onMouseDown={(e) => {
            if (e.button !== 0) return;
            e.preventDefault();
            void call(SHELL.windowStartResize, { edge }).catch(() => undefined);
          }}
        />
      ))}
    </>
  );
}
