import type { ComponentChildren, JSX } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { t } from "../lib/i18n";
import { icons } from "./icons";

export function Modal(props: {
  title: string;
  onClose: () => void;
  children: ComponentChildren;
  footer?: ComponentChildren;
  wide?: boolean;
  role?: "dialog" | "alertdialog";
  testId?: string;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && props.role !== "alertdialog") props.onClose();
    };
    window.addEventListener("keydown", onKey);
    ref.current?.querySelector<HTMLElement>("input, select, textarea, button.primary")?.focus();
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  return (
    <div class="modal-backdrop">
      <div ref={ref} class={"modal" + (props.wide ? " wide" : "")} role={props.role ?? "dialog"} aria-modal="true"
        aria-label={props.title} data-testid={props.testId}>
        <header class="modal-head">
          <h2>{props.title}</h2>
          {props.role !== "alertdialog" && (
            <button class="icon-button" title={t("Close")} aria-label={t("Close")} onClick={props.onClose}>
              <icons.close />
            </button>
          )}
        </header>
        <div class="modal-body">{props.children}</div>
        {props.footer && <footer class="modal-foot">{props.footer}</footer>}
      </div>
    </div>
  );
}

export function Field(props: { label: string; hint?: string; children: ComponentChildren; wide?: boolean }) {
  return (
    <label class={"field" + (props.wide ? " wide" : "")}>
      <span class="field-label">{props.label}</span>
      {props.children}
      {props.hint && <span class="field-hint">{props.hint}</span>}
    </label>
  );
}

export function Toggle(props: { checked: boolean; onChange: (v: boolean) => void; label: string; disabled?: boolean; ariaLabel?: string }) {
  return (
    <label class="toggle">
      <input type="checkbox" role="switch" checked={props.checked} disabled={props.disabled} aria-label={props.ariaLabel}
        onChange={(e) => props.onChange((e.target as HTMLInputElement).checked)} />
      <span class="toggle-track" aria-hidden="true"><span class="toggle-thumb" /></span>
      <span>{props.label}</span>
    </label>
  );
}

export function TextInput(props: Omit<JSX.InputHTMLAttributes<HTMLInputElement>, "onInput" | "value"> & { value: string; onValue: (v: string) => void }) {
  const { onValue, ...rest } = props;
  return <input {...rest} value={props.value} onInput={(e) => onValue((e.target as HTMLInputElement).value)} />;
}

export function NumberInput(props: { value: number; onValue: (v: number) => void; min?: number; max?: number; step?: number; disabled?: boolean; "aria-label"?: string }) {
  return (
    <input type="number" value={Number.isFinite(props.value) ? props.value : ""} min={props.min} max={props.max} step={props.step ?? 1}
      disabled={props.disabled} aria-label={props["aria-label"]}
      onInput={(e) => props.onValue(parseFloat((e.target as HTMLInputElement).value))} />
  );
}

export function Select<T extends string>(props: { value: T; onValue: (v: T) => void; options: { value: T; label: string; group?: string }[]; "aria-label"?: string; disabled?: boolean }) {
  const groups = [...new Set(props.options.map((o) => o.group).filter(Boolean))] as string[];
  const option = (o: { value: T; label: string }) => <option key={o.value} value={o.value}>{o.label}</option>;
  return (
    <select value={props.value} disabled={props.disabled} aria-label={props["aria-label"]}
      onChange={(e) => props.onValue((e.target as HTMLSelectElement).value as T)}>
      {groups.length === 0
        ? props.options.map(option)
        : groups.map((g) => <optgroup key={g} label={g}>{props.options.filter((o) => o.group === g).map(option)}</optgroup>)}
    </select>
  );
}

export function Badge(props: { tone?: "ok" | "warn" | "error" | "muted" | "accent"; children: ComponentChildren }) {
  return <span class={"badge " + (props.tone ?? "muted")}>{props.children}</span>;
}

export function Empty(props: { title: string; children?: ComponentChildren }) {
  return (
    <div class="empty">
      <strong>{props.title}</strong>
      {props.children && <p>{props.children}</p>}
    </div>
  );
}

export function PageHeader(props: { title: string; subtitle?: string; actions?: ComponentChildren }) {
  return (
    <header class="page-head">
      <div>
        <h1>{props.title}</h1>
        {props.subtitle && <p class="muted">{props.subtitle}</p>}
      </div>
      {props.actions && <div class="actions">{props.actions}</div>}
    </header>
  );
}

export function Tabs<T extends string>(props: { value: T; onValue: (v: T) => void; tabs: { value: T; label: string }[] }) {
  return (
    <div class="tabs" role="tablist">
      {props.tabs.map((tab) => (
        <button key={tab.value} role="tab" aria-selected={tab.value === props.value} class={tab.value === props.value ? "active" : ""}
          onClick={() => props.onValue(tab.value)}>
          {tab.label}
        </button>
      ))}
    </div>
  );
}

export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = document.createElement("textarea");
    area.value = text;
    document.body.appendChild(area);
    area.select();
    const ok = document.execCommand("copy");
    area.remove();
    return ok;
  }
}
