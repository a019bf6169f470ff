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
  return SEARCH_FIELDS.map((f) => log[f] ?? "").join(" ").toLowerCase();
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

/** Drops answers of calls that a newer call has overtaken. */
export class LatestOnly {
  private seq = 0;
  next(): () => boolean {
    const mine = ++this.seq;
    return () => mine === this.seq;
  }
}
