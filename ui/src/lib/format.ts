import { getLanguage } from "./i18n";

function locale() {
  return getLanguage() === "zh-CN" ? "zh-CN" : "en-US";
}

export function fmtInt(n: number | null | undefined): string {
  return n == null ? "—" : Math.round(n).toLocaleString(locale());
}

export function fmtTokens(n: number | null | undefined): string {
  if (n == null) return "—";
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(n >= 10_000_000 ? 0 : 1)}M`;
  if (n >= 10_000) return `${(n / 1000).toFixed(0)}k`;
  return fmtInt(n);
}

export function fmtCost(n: number | null | undefined): string {
  if (n == null) return "—";
  if (n === 0) return "$0";
  const size = Math.abs(n);
  if (size >= 0.01) return `$${n.toFixed(2)}`;
  if (size >= 0.0001) return `$${n.toFixed(4)}`;
  // A single small request costs far less than a cent: keep two significant digits
  // rather than rounding it to "$0.0000".
  const digits = Math.min(20, Math.ceil(-Math.log10(size)) + 1);
  return `$${n.toFixed(digits)}`;
}

export function fmtMs(n: number | null | undefined): string {
  if (n == null) return "—";
  return n >= 1000 ? `${(n / 1000).toFixed(n >= 10_000 ? 0 : 1)} s` : `${Math.round(n)} ms`;
}

/** A moment as its day and its time of day, shown one above the other where space is short. */
export function fmtDayAndTime(text: string): { day: string; time: string } {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return { day: text, time: "" };
  return {
    day: d.toLocaleDateString(locale(), { month: "short", day: "numeric" }),
    time: d.toLocaleTimeString(locale(), { hour: "2-digit", minute: "2-digit", second: "2-digit" }),
  };
}

export function fmtTime(text: string): string {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  return d.toLocaleTimeString(locale(), { hour: "2-digit", minute: "2-digit" });
}

export function fmtPrice(n: number, known: boolean | null | undefined): string {
  const counts = known == null ? n > 0 : known;
  return counts ? `$${n}` : "—";
}
