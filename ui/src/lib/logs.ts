// Request-log range, filters, paging and totals for the Logs and Usage pages.

import type { RequestLog } from "./types";

export const RANGES = [1, 7, 30, 90] as const;
export type RangeDays = (typeof RANGES)[number];
export const DEFAULT_RANGE: RangeDays = 7;
export const PAGE_SIZE = 25;

/** Local midnight of the range's first day (today counts as one of the days), in UTC ISO text. */
export function sinceFor(days: number, now: Date = new Date()): string {
  const start = new Date(now.getFullYear(), now.getMonth(), now.getDate() - (days - 1), 0, 0, 0, 0);
  return start.toISOString();
}

export interface LogFilters {
  agent: string;
  provider: string;
  status: string;
  text: string;
}

export const NO_FILTERS: LogFilters = { agent: "", provider: "", status: "", text: "" };

const SEARCH_FIELDS = [
  "id",
  "agent",
  "route_id",
  "route_strategy",
  "route_preference",
  "requested_model",
  "model_name",
  "model_id",
  "provider_name",
  "endpoint",
  "error",
] as const;

export function searchText(log: RequestLog): string {
  return SEARCH_FIELDS.map((f) => log[f] ?? "")
    .join(" ")
    .toLowerCase();
}

export function filterLogs(logs: RequestLog[], f: LogFilters): RequestLog[] {
  const needle = f.text.trim().toLowerCase();
  return logs.filter(
    (log) =>
      (!f.agent || log.agent === f.agent) &&
      (!f.provider || log.provider_name === f.provider) &&
      (!f.status || log.status === f.status) &&
      (!needle || searchText(log).includes(needle)),
  );
}

export function pageOf<T>(items: T[], page: number): T[] {
  return items.slice(page * PAGE_SIZE, (page + 1) * PAGE_SIZE);
}

export function pageCount(count: number): number {
  return Math.max(1, Math.ceil(count / PAGE_SIZE));
}

export interface Totals {
  requests: number;
  successes: number;
  inputTokens: number;
  outputTokens: number;
  cacheReadTokens: number;
  cacheWriteTokens: number;
  cost: number;
  unpriced: number;
  missingTokens: number;
  durationMs: number;
}

export function totals(logs: RequestLog[]): Totals {
  const t: Totals = {
    requests: 0,
    successes: 0,
    inputTokens: 0,
    outputTokens: 0,
    cacheReadTokens: 0,
    cacheWriteTokens: 0,
    cost: 0,
    unpriced: 0,
    missingTokens: 0,
    durationMs: 0,
  };
  for (const log of logs) {
    t.requests += 1;
    if (log.status === "success") t.successes += 1;
    if (log.input_tokens == null || log.output_tokens == null) t.missingTokens += 1;
    t.inputTokens += log.input_tokens ?? 0;
    t.outputTokens += log.output_tokens ?? 0;
    t.cacheReadTokens += log.cache_read_tokens ?? 0;
    t.cacheWriteTokens += log.cache_write_tokens ?? 0;
    if (log.estimated_cost == null) t.unpriced += 1;
    else t.cost += log.estimated_cost;
    t.durationMs += log.duration_ms ?? 0;
  }
  return t;
}

export function distinct(logs: RequestLog[], field: "agent" | "provider_name" | "status"): string[] {
  return [...new Set(logs.map((l) => l[field]).filter((v) => v))].sort();
}

/**
 * An ISO time text ("…T08:00:00.000Z") in the form stored `created_at` values have ("+00:00", the
 * fraction left out when zero), in which text order is time order, as the backend compares them.
 */
export function storedForm(iso: string): string {
  const m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?Z$/.exec(iso);
  if (!m) return iso;
  const fraction = (m[2] ?? "").replace(/0+$/, "");
  return `${m[1]}${fraction ? "." + m[2] : ""}+00:00`;
}

/** Milliseconds since the epoch of a stored `created_at` (any fraction length), or NaN. */
export function createdAtMs(createdAt: string): number {
  const m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)$/i.exec(createdAt);
  if (!m) return NaN;
  const whole = Date.parse(m[1] + (m[3].toUpperCase() === "Z" ? "Z" : m[3]));
  return whole + Number(((m[2] ?? "") + "000").slice(0, 3));
}

/**
 * How far before the newest row held a poll starts. A row is stored when its request ends but
 * carries the time the request began, so a long request that began before the newest row held
 * arrives later with an older time: the poll reaches back past the longest request seen.
 */
export function pollLookbackMs(held: RequestLog[]): number {
  let longest = 0;
  for (const log of held) longest = Math.max(longest, log.duration_ms ?? 0);
  return Math.max(10 * 60_000, longest + 60_000);
}

/**
 * The `since` of a poll for a range whose first moment is `rangeSince` (ISO): from the range's start
 * when nothing is held, else from shortly before the newest row held (inclusive), never before the
 * range's start.
 */
export function pollSince(held: RequestLog[], rangeSince: string): string {
  const newest = held.length > 0 ? createdAtMs(held[0].created_at) : NaN;
  if (Number.isNaN(newest)) return rangeSince;
  const from = newest - pollLookbackMs(held);
  return from <= Date.parse(rangeSince) ? rangeSince : new Date(from).toISOString();
}

function sameRows(a: RequestLog[], b: RequestLog[]): boolean {
  return a.length === b.length && a.every((log, i) => log === b[i] || JSON.stringify(log) === JSON.stringify(b[i]));
}

/**
 * The rows a full read of the range would give, from the rows `held` (newest first), the answer
 * `fresh` of a poll from `polledSince` (every row from that moment on, newest first) and the range's
 * first moment `rangeSince` (both ISO). Rows from `polledSince` on are the answer's; older held rows
 * stay unless the answer has their id; rows before the range's start are dropped. Returns `held`
 * itself when nothing changed, so the page need not draw again.
 */
export function mergePolled(
  held: RequestLog[],
  fresh: RequestLog[],
  polledSince: string,
  rangeSince: string,
): RequestLog[] {
  const bound = storedForm(polledSince);
  const start = storedForm(rangeSince);
  let polled = 0;
  while (polled < held.length && held[polled].created_at >= bound) polled++;
  let kept = held.length;
  while (kept > polled && held[kept - 1].created_at < start) kept--;
  if (kept === held.length && sameRows(fresh, held.slice(0, polled))) return held;
  const ids = new Set(fresh.map((log) => log.id));
  const older = held.slice(polled, kept).filter((log) => !ids.has(log.id));
  return fresh.filter((log) => log.created_at >= start).concat(older);
}

/** What the completed names of stored rows depend on: the models' and providers' names. */
export function namingKey(
  models: { id: string; name: string; model_id: string; provider_id: string }[],
  providers: { id: string; name: string }[],
): string {
  return JSON.stringify([
    models.map((m) => [m.id, m.name, m.model_id, m.provider_id]),
    providers.map((p) => [p.id, p.name]),
  ]);
}

/** Drops answers of calls that a newer call has overtaken. */
export class LatestOnly {
  private seq = 0;
  next(): () => boolean {
    const mine = ++this.seq;
    return () => mine === this.seq;
  }
}
