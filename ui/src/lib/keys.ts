// Key handling shared by the page's composite widgets (tab lists, menus, lists of choices).

export interface KeyLike {
  key: string;
  altKey?: boolean;
  ctrlKey?: boolean;
  metaKey?: boolean;
}

/** The item an arrow, Home or End key moves to in a row (tabs) or a column (menus) of
 * `count` items, wrapping at both ends; null for any other key. */
export function rovingIndex(
  e: KeyLike,
  current: number,
  count: number,
  orientation: "horizontal" | "vertical",
): number | null {
  if (count <= 0 || e.altKey || e.ctrlKey || e.metaKey) return null;
  const [back, forward] = orientation === "horizontal" ? ["ArrowLeft", "ArrowRight"] : ["ArrowUp", "ArrowDown"];
  switch (e.key) {
    case forward:
      return current < 0 ? 0 : (current + 1) % count;
    case back:
      return current < 0 ? count - 1 : (current - 1 + count) % count;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

/** Whether a key pressed on a closed drop-down list steps its value in place (the browser then
 * fires `change` at once) rather than opening the list or leaving it: arrows, Home, End, page
 * keys and type-ahead letters. Alt or Meta with an arrow, Space, Enter and F4 open the list. */
export function stepsClosedList(e: KeyLike): boolean {
  if (e.ctrlKey) return false;
  if (/^(ArrowUp|ArrowDown|ArrowLeft|ArrowRight)$/.test(e.key)) return !e.altKey && !e.metaKey;
  if (/^(Home|End|PageUp|PageDown)$/.test(e.key)) return true;
  return e.key.length === 1 && e.key !== " " && !e.altKey && !e.metaKey;
}
