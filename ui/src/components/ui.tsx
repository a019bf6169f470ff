import { Fragment, type ComponentChildren, type JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { t } from "../lib/i18n";
import { rovingIndex, stepsClosedList } from "../lib/keys";
import { icons } from "./icons";
import { useAction } from "./action";

/** A delete confirmation: Cancel closes it, Delete closes it and then runs `onConfirm`. It opens
 * on Cancel, so that an Enter pressed out of habit deletes nothing. */
export function ConfirmDelete(props: {
  title: string;
  onCancel: () => void;
  onConfirm: () => void;
  children: ComponentChildren;
}) {
  return (
    <Modal
      title={props.title}
      onClose={props.onCancel}
      footer={
        <>
          <button onClick={props.onCancel} data-autofocus>
            {t("Cancel")}
          </button>
          <button
            class="primary danger"
            onClick={() => {
              props.onCancel();
              props.onConfirm();
            }}
          >
            {t("Delete")}
          </button>
        </>
      }
    >
      {props.children}
    </Modal>
  );
}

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
  const onClose = useRef(props.onClose);
  onClose.current = props.onClose;
  // Taken while the first render runs, before anything inside can take the focus.
  const [opener] = useState(() => document.activeElement as HTMLElement | null);
  useEffect(() => {
    const dialog = ref.current!;
    // Only the dialog opened last (last in the document) answers keys and holds the focus.
    const onTop = () => {
      const open = document.querySelectorAll('[aria-modal="true"]');
      return open[open.length - 1] === dialog;
    };
    const onKey = (e: KeyboardEvent) => {
      if (!onTop()) return;
      if (e.key === "Escape" && props.role !== "alertdialog") {
        e.preventDefault();
        onClose.current();
      } else if (e.key === "Tab") {
        const list = focusable(dialog);
        if (list.length === 0) return;
        const at = list.indexOf(document.activeElement as HTMLElement);
        if (e.shiftKey && at <= 0) {
          e.preventDefault();
          list[list.length - 1].focus();
        } else if (!e.shiftKey && (at === -1 || at === list.length - 1)) {
          e.preventDefault();
          list[0].focus();
        }
      }
    };
    const onFocusIn = (e: FocusEvent) => {
      if (onTop() && !dialog.contains(e.target as Node)) focusable(dialog)[0]?.focus();
    };
    // A focused control that turns disabled while its action runs (or goes away) drops the
    // focus to the document: it is held by the dialog itself then, and handed back to the
    // control once that can take it again.
    let dropped: HTMLElement | null = null;
    const onFocusOut = (e: FocusEvent) => {
      if (e.relatedTarget !== null || !onTop()) return;
      const from = e.target as HTMLElement;
      queueMicrotask(() => {
        if (!dialog.isConnected || (document.activeElement && document.activeElement !== document.body)) return;
        dropped = from.isConnected && isDisabled(from) ? from : null;
        dialog.focus();
      });
    };
    const regain = new MutationObserver(() => {
      if (dropped && document.activeElement === dialog && dropped.isConnected && !isDisabled(dropped)) {
        dropped.focus();
        dropped = null;
      }
    });
    regain.observe(dialog, { attributes: true, attributeFilter: ["disabled"], subtree: true });
    window.addEventListener("keydown", onKey);
    document.addEventListener("focusin", onFocusIn);
    dialog.addEventListener("focusout", onFocusOut);
    (
      dialog.querySelector<HTMLElement>("[data-autofocus]") ??
      dialog.querySelector<HTMLElement>("input, select, textarea, button.primary")
    )?.focus();
    return () => {
      regain.disconnect();
      window.removeEventListener("keydown", onKey);
      document.removeEventListener("focusin", onFocusIn);
      dialog.removeEventListener("focusout", onFocusOut);
      if (opener?.isConnected) opener.focus();
    };
  }, []);
  return (
    <div class="modal-backdrop">
      <div
        ref={ref}
        class={"modal" + (props.wide ? " wide" : "")}
        role={props.role ?? "dialog"}
        tabIndex={-1}
        aria-modal="true"
        aria-label={props.title}
        data-testid={props.testId}
      >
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

/** A caption over its control. `group` is for several controls (choice buttons, a value
 * and its checkbox): a <label> would hand a click on the caption to the first of them. */
const FOCUSABLE =
  'a[href], button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

function isDisabled(el: HTMLElement): boolean {
  return el.matches(":disabled");
}

function focusable(root: HTMLElement): HTMLElement[] {
  // Not the tabs and radios that the arrow keys reach (tabindex -1).
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => el.tabIndex >= 0 && el.getClientRects().length > 0,
  );
}

export function Field(props: {
  label: string;
  hint?: string;
  children: ComponentChildren;
  wide?: boolean;
  group?: boolean;
}) {
  const Tag = props.group ? "div" : "label";
  return (
    <Tag class={"field" + (props.wide ? " wide" : "")}>
      <span class="field-label">{props.label}</span>
      {props.children}
      {props.hint && <span class="field-hint">{props.hint}</span>}
    </Tag>
  );
}

/** A switch; an `onChange` that answers a promise (a save) keeps it busy until that settles. */
export function Toggle(props: {
  checked: boolean;
  onChange: (v: boolean) => unknown;
  label: string;
  disabled?: boolean;
  ariaLabel?: string;
}) {
  const [change, busy] = useAction(props.onChange);
  return (
    <label class="toggle">
      <input
        type="checkbox"
        role="switch"
        checked={props.checked}
        disabled={props.disabled}
        aria-label={props.ariaLabel}
        aria-disabled={busy || undefined}
        aria-busy={busy || undefined}
        onClick={(e) => busy && e.preventDefault()}
        onChange={(e) => change((e.target as HTMLInputElement).checked)}
      />
      <span class="toggle-track" aria-hidden="true">
        <span class="toggle-thumb" />
      </span>
      <span>{props.label}</span>
    </label>
  );
}

export function TextInput(
  props: Omit<JSX.InputHTMLAttributes<HTMLInputElement>, "onInput" | "value"> & {
    value: string;
    onValue: (v: string) => void;
  },
) {
  const { onValue, ...rest } = props;
  return <input {...rest} value={props.value} onInput={(e) => onValue((e.target as HTMLInputElement).value)} />;
}

export function NumberInput(props: {
  value: number;
  onValue: (v: number) => void;
  min?: number;
  max?: number;
  step?: number;
  disabled?: boolean;
  "aria-label"?: string;
}) {
  return (
    <input
      type="number"
      value={Number.isFinite(props.value) ? props.value : ""}
      min={props.min}
      max={props.max}
      step={props.step ?? 1}
      disabled={props.disabled}
      aria-label={props["aria-label"]}
      onInput={(e) => props.onValue(parseFloat((e.target as HTMLInputElement).value))}
    />
  );
}

/** The handlers of a drop-down list whose choice acts at once (saves, adds): it takes only an
 * explicit choice, a pick in the open list or Enter after stepping through the closed list with
 * the keys, which the browser reports as a change per step. Escape or leaving the list drops a
 * stepped value that was not taken. */
export function useExplicitChoice<T extends string>(value: T, onValue: (v: T) => void) {
  const [pending, setPending] = useState<T | null>(null);
  const stepped = useRef(false);
  return {
    value: pending ?? value,
    onKeyDown: (e: KeyboardEvent) => {
      // A step's change event comes with the key's own default action, before any timer; a
      // later change (a pick in a list the key opened) is a choice.
      stepped.current = stepsClosedList(e);
      if (stepped.current) setTimeout(() => (stepped.current = false));
      if (e.key === "Enter" && pending !== null) {
        e.preventDefault();
        setPending(null);
        onValue(pending);
      } else if (e.key === "Escape" && pending !== null) {
        e.preventDefault();
        e.stopPropagation();
        setPending(null);
      }
    },
    onChange: (e: Event) => {
      const next = (e.target as HTMLSelectElement).value as T;
      if (stepped.current) {
        stepped.current = false;
        setPending(next === value ? null : next);
      } else {
        setPending(null);
        onValue(next);
      }
    },
    onBlur: () => {
      stepped.current = false;
      setPending(null);
    },
  };
}

export function Select<T extends string>(props: {
  value: T;
  onValue: (v: T) => void;
  options: { value: T; label: string; group?: string }[];
  "aria-label"?: string;
  disabled?: boolean;
  /** Takes only an explicit choice (see useExplicitChoice): for a list whose change acts at once. */
  explicit?: boolean;
}) {
  const groups = [...new Set(props.options.map((o) => o.group).filter(Boolean))] as string[];
  const option = (o: { value: T; label: string }) => (
    <option key={o.value} value={o.value}>
      {o.label}
    </option>
  );
  const choice = useExplicitChoice(props.value, props.onValue);
  const handlers = props.explicit
    ? choice
    : { value: props.value, onChange: (e: Event) => props.onValue((e.target as HTMLSelectElement).value as T) };
  return (
    <select {...handlers} disabled={props.disabled} aria-label={props["aria-label"]}>
      {groups.length === 0
        ? props.options.map(option)
        : groups.map((g) => (
            <optgroup key={g} label={g}>
              {props.options.filter((o) => o.group === g).map(option)}
            </optgroup>
          ))}
    </select>
  );
}

/** The box of a table that may be wider than its card: it scrolls sideways then, and
 * takes the focus so that the keyboard can scroll it too. */
export function TableScroll(props: { children: ComponentChildren }) {
  const ref = useRef<HTMLDivElement>(null);
  const [scrolls, setScrolls] = useState(false);
  useEffect(() => {
    const box = ref.current!;
    const measure = () => setScrolls(box.scrollWidth > box.clientWidth);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(box);
    if (box.firstElementChild) observer.observe(box.firstElementChild);
    return () => observer.disconnect();
  }, []);
  return (
    <div ref={ref} class="table-scroll" tabIndex={scrolls ? 0 : undefined}>
      {props.children}
    </div>
  );
}

/** An id or path that may wrap after each "/" (and, failing that, anywhere: see .text-cell). */
export function Breakable(props: { text: string }) {
  const parts = props.text.split("/");
  return (
    <>
      {parts.map((part, i) => (
        <Fragment key={i}>
          {part}
          {i < parts.length - 1 && (
            <>
              /<wbr />
            </>
          )}
        </Fragment>
      ))}
    </>
  );
}

/** What a row's Delete asks before it runs: the dialog's title and question, and the deletion. */
export interface RowDelete {
  title: string;
  question: string;
  onConfirm: () => void;
}

/**
 * A row's Edit button and, given `remove`, its Delete button with the confirmation it opens;
 * each button is named after the row's `name` for assistive technology.
 */
export function RowActions(props: { name: string; onEdit: () => void; remove?: RowDelete }) {
  const [asking, setAsking] = useState(false);
  const remove = props.remove;
  const button = (
    action: "edit" | "delete",
    title: string,
    label: string,
    icon: ComponentChildren,
    onClick: () => void,
  ) => (
    <button
      class={"icon-button" + (action === "delete" ? " danger" : "")}
      title={title}
      aria-label={label}
      data-action={action}
      onClick={onClick}
    >
      {icon}
    </button>
  );
  return (
    <div class="row-actions">
      {button("edit", t("Edit"), t("Edit {name}", { name: props.name }), <icons.edit size={16} />, props.onEdit)}
      {remove &&
        button("delete", t("Delete"), t("Delete {name}", { name: props.name }), <icons.trash size={16} />, () =>
          setAsking(true),
        )}
      {remove && asking && (
        <ConfirmDelete title={remove.title} onCancel={() => setAsking(false)} onConfirm={remove.onConfirm}>
          <p>{remove.question}</p>
        </ConfirmDelete>
      )}
    </div>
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

/** The keys of a group of role="radio" buttons (the handler goes on the group; only its checked
 * radio takes part in the Tab order): the arrow keys, Home and End check the radio they reach. */
export function radioGroupKeys(e: KeyboardEvent) {
  const radios = [...(e.currentTarget as HTMLElement).querySelectorAll<HTMLElement>('[role="radio"]')];
  const at = radios.indexOf(document.activeElement as HTMLElement);
  if (at < 0) return;
  const next = rovingIndex(e, at, radios.length, "horizontal") ?? rovingIndex(e, at, radios.length, "vertical");
  if (next === null) return;
  e.preventDefault();
  radios[next].focus();
  radios[next].click();
}

/** A row of tabs: one stop for Tab, the arrow keys (and Home, End) move between them and
 * select the tab they reach. */
export function Tabs<T extends string>(props: {
  value: T;
  onValue: (v: T) => void;
  tabs: { value: T; label: string }[];
}) {
  const onKeyDown = (e: KeyboardEvent) => {
    const list = [...(e.currentTarget as HTMLElement).querySelectorAll<HTMLElement>('[role="tab"]')];
    const current = props.tabs.findIndex((tab) => tab.value === props.value);
    const next = rovingIndex(e, current, props.tabs.length, "horizontal");
    if (next === null) return;
    e.preventDefault();
    list[next]?.focus();
    props.onValue(props.tabs[next].value);
  };
  return (
    <div class="tabs" role="tablist" onKeyDown={onKeyDown}>
      {props.tabs.map((tab) => (
        <button
          key={tab.value}
          role="tab"
          aria-selected={tab.value === props.value}
          tabIndex={tab.value === props.value ? 0 : -1}
          class={tab.value === props.value ? "active" : ""}
          onClick={() => props.onValue(tab.value)}
        >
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
