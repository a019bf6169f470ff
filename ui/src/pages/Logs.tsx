import { useMemo, useRef, useState } from "preact/hooks";
import { useApp } from "../app/context";
import { useDocumentVisible, useInterval } from "../app/hooks";
import { icons } from "../components/icons";
import { Badge, Breakable, Empty, PageHeader, Select, TableScroll, TextInput } from "../components/ui";
import { fmtCost, fmtDayAndTime, fmtInt, fmtMs, fmtTokens } from "../lib/format";
import { errorText, t, tb, tn } from "../lib/i18n";
import {
  DEFAULT_RANGE,
  LatestOnly,
  NO_FILTERS,
  RANGES,
  distinct,
  filterLogs,
  mergePolled,
  namingKey,
  pageCount,
  pageOf,
  pollSince,
  sinceFor,
  totals,
  type LogFilters,
  type RangeDays,
} from "../lib/logs";
import type { RequestLog } from "../lib/types";
import { preferenceLabel, sourceLabel, strategyLabel } from "./Routes";

function rangeLabel(days: number) {
  return days === 1 ? t("Today") : t("Last {n} days", { n: days });
}

function statusLabel(status: string) {
  switch (status) {
    case "success":
      return t("Success");
    case "error":
      return t("Error");
    case "cancelled":
      return t("Cancelled");
    case "pending":
      return t("Pending");
    default:
      return status;
  }
}

/** A request's day and time, which wrap onto two lines (and no further) where the column is narrow. */
function When(props: { text: string }) {
  const { day, time } = fmtDayAndTime(props.text);
  return (
    <span class="when">
      <span>{day}</span> <span>{time}</span>
    </span>
  );
}

/** The route a request named, with its strategy and preference when the route was known. */
function routeText(log: RequestLog): string {
  if (!log.route_id) return "—";
  const details = [
    log.route_strategy && strategyLabel(log.route_strategy),
    log.route_preference && preferenceLabel(log.route_preference),
  ].filter((x) => x);
  return details.length ? `${log.route_id} (${details.join(", ")})` : log.route_id;
}

// The range's rows, read whole once and then polled from shortly before the newest row held, so a
// page left open does not move the whole range again every few seconds. A change of range, or of
// the names the backend completes rows with, reads the range whole again.
function useLogs(range: RangeDays) {
  const { call, snapshot } = useApp();
  const visible = useDocumentVisible();
  const [logs, setLogs] = useState<RequestLog[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const latest = useRef(new LatestOnly());
  const held = useRef<{ key: string; rows: RequestLog[] } | null>(null);
  const inFlight = useRef<string | null>(null);
  const key = `${range} ${namingKey(snapshot.models, snapshot.providers)}`;
  useInterval(
    () => {
      // A slow answer is not overtaken by the next poll of the same read.
      if (inFlight.current === key) return;
      inFlight.current = key;
      const current = latest.current.next();
      const rangeSince = sinceFor(range);
      const have = held.current?.key === key ? held.current.rows : null;
      const since = have ? pollSince(have, rangeSince) : rangeSince;
      call("get_request_logs", { since })
        .then((list) => {
          if (!current()) return;
          const rows = have ? mergePolled(have, list, since, rangeSince) : list;
          held.current = { key, rows };
          setLogs(rows);
          setError(null);
        })
        .catch((e) => {
          if (current()) setError(errorText(e));
        })
        .finally(() => {
          if (inFlight.current === key) inFlight.current = null;
        });
    },
    5000,
    visible,
    [key],
  );
  return { logs, error };
}

function Filters(props: {
  logs: RequestLog[];
  range: RangeDays;
  onRange: (r: RangeDays) => void;
  filters: LogFilters;
  onFilters: (f: LogFilters) => void;
  withStatus: boolean;
}) {
  const { filters: f, onFilters } = props;
  const all = (label: string) => ({ value: "", label });
  return (
    <div class="filters">
      <Select
        value={String(props.range)}
        onValue={(v) => props.onRange(Number(v) as RangeDays)}
        aria-label={t("Range")}
        options={RANGES.map((d) => ({ value: String(d), label: rangeLabel(d) }))}
      />
      <Select
        value={f.agent}
        onValue={(agent) => onFilters({ ...f, agent })}
        aria-label={t("Agent")}
        options={[all(t("All agents")), ...distinct(props.logs, "agent").map((v) => ({ value: v, label: tb(v) }))]}
      />
      <Select
        value={f.provider}
        onValue={(provider) => onFilters({ ...f, provider })}
        aria-label={t("Provider")}
        options={[
          all(t("All providers")),
          ...distinct(props.logs, "provider_name").map((v) => ({ value: v, label: v })),
        ]}
      />
      {props.withStatus && (
        <Select
          value={f.status}
          onValue={(status) => onFilters({ ...f, status })}
          aria-label={t("Status")}
          options={[
            all(t("All statuses")),
            ...["success", "error", "cancelled", "pending"].map((v) => ({ value: v, label: statusLabel(v) })),
          ]}
        />
      )}
      <TextInput
        type="search"
        value={f.text}
        onValue={(text) => onFilters({ ...f, text })}
        placeholder={t("Search")}
        aria-label={t("Search")}
        class="grow"
      />
    </div>
  );
}

export function LogsPage() {
  const [range, setRange] = useState<RangeDays>(DEFAULT_RANGE);
  const [filters, setFilters] = useState<LogFilters>(NO_FILTERS);
  const [page, setPage] = useState(0);
  const [open, setOpen] = useState<string | null>(null);
  const { logs, error } = useLogs(range);
  const filtered = useMemo(() => filterLogs(logs ?? [], filters), [logs, filters]);
  const pages = pageCount(filtered.length);
  const current = Math.min(page, pages - 1);
  const change = (f: LogFilters) => {
    setFilters(f);
    setPage(0);
  };
  return (
    <section class="page">
      <PageHeader title={t("Logs")} subtitle={t("Every request that passed through the gateway.")} />
      <Filters
        logs={logs ?? []}
        range={range}
        onRange={(r) => {
          setRange(r);
          setPage(0);
        }}
        filters={filters}
        onFilters={change}
        withStatus
      />
      {error && <div class="notice error">{error}</div>}
      {logs === null ? (
        <p class="muted">{t("Loading…")}</p>
      ) : filtered.length === 0 ? (
        <Empty title={t("No requests in this range")}>
          {t("Requests from connected agents appear here within a few seconds.")}
        </Empty>
      ) : (
        <div class="card flush">
          <TableScroll>
            <table class="table logs-table" data-testid="log-table">
              <thead>
                <tr>
                  <th>{t("Time")}</th>
                  <th class="wide-only">{t("Agent")}</th>
                  <th>{t("Model")}</th>
                  <th>{t("Status")}</th>
                  <th class="num">{t("Tokens in/out")}</th>
                  <th class="num">{t("Duration")}</th>
                  <th class="num">{t("Cost")}</th>
                </tr>
              </thead>
              <tbody>
                {pageOf(filtered, current).map((log, i) => [
                  <tr
                    key={log.id}
                    class="clickable"
                    onClick={() => setOpen(open === log.id ? null : log.id)}
                    data-log={log.id}
                  >
                    <td>
                      {/* The row takes a click anywhere; this button is its stop for the keyboard. */}
                      <button
                        class="row-toggle"
                        aria-expanded={open === log.id}
                        aria-controls={open === log.id ? `log-detail-${i}` : undefined}
                      >
                        <icons.chevron size={14} />
                        <When text={log.created_at} />
                      </button>
                    </td>
                    <td class="text-cell wide-only">{tb(log.agent)}</td>
                    <td class="text-cell">
                      <div>
                        <Breakable text={log.model_name || log.requested_model || "—"} />
                      </div>
                      <div class="muted small">{[log.provider_name, log.endpoint].filter(Boolean).join(" · ")}</div>
                      <div class="facts small narrow-only">
                        <span>
                          <span class="muted">{t("Agent")}</span> {tb(log.agent)}
                        </span>
                      </div>
                    </td>
                    <td class="nowrap">
                      <Badge tone={log.status === "success" ? "ok" : log.status === "error" ? "error" : "muted"}>
                        {statusLabel(log.status)}
                      </Badge>{" "}
                      <span class="muted small">{log.status_code || ""}</span>
                    </td>
                    <td class="num nowrap">
                      {fmtTokens(log.input_tokens)} / {fmtTokens(log.output_tokens)}
                    </td>
                    <td class="num">{fmtMs(log.duration_ms)}</td>
                    <td class="num">{fmtCost(log.estimated_cost)}</td>
                  </tr>,
                  open === log.id && (
                    <tr key={log.id + "-detail"} class="detail" id={`log-detail-${i}`}>
                      <td colSpan={7}>
                        <dl class="kv">
                          <dt>{t("Request ID")}</dt>
                          <dd class="mono">{log.id}</dd>
                          <dt>{t("Requested model")}</dt>
                          <dd class="mono">{log.requested_model || "—"}</dd>
                          <dt>{t("Route")}</dt>
                          <dd>{routeText(log)}</dd>
                          <dt>{t("Decision")}</dt>
                          <dd>{log.source ? `${sourceLabel(log.source)}: ${tb(log.reason)}` : "—"}</dd>
                          <dt>{t("First byte")}</dt>
                          <dd>{fmtMs(log.first_byte_ms)}</dd>
                          <dt>{t("Cache read/write")}</dt>
                          <dd>
                            {fmtInt(log.cache_read_tokens)} / {fmtInt(log.cache_write_tokens)}
                          </dd>
                          {log.error && (
                            <>
                              <dt>{t("Error")}</dt>
                              <dd class="error-text prewrap">{tb(log.error)}</dd>
                            </>
                          )}
                        </dl>
                        {log.attempts.length > 0 && (
                          <table class="table small">
                            <thead>
                              <tr>
                                <th>{t("Attempt")}</th>
                                <th>{t("Provider")}</th>
                                <th>{t("Model")}</th>
                                <th>{t("Status")}</th>
                                <th class="num">{t("Duration")}</th>
                              </tr>
                            </thead>
                            <tbody>
                              {log.attempts.map((a, i) => (
                                <tr key={i}>
                                  <td>{i + 1}</td>
                                  <td>{a.provider}</td>
                                  <td class="mono">{a.model}</td>
                                  <td>{a.status}</td>
                                  <td class="num">{fmtMs(a.duration_ms)}</td>
                                </tr>
                              ))}
                            </tbody>
                          </table>
                        )}
                      </td>
                    </tr>
                  ),
                ])}
              </tbody>
            </table>
          </TableScroll>
          <div class="pager">
            <span class="muted small">{tn("{count} request", "{count} requests", filtered.length)}</span>
            <span class="spacer" />
            <button disabled={current === 0} onClick={() => setPage(current - 1)}>
              {t("Previous")}
            </button>
            <span class="small" data-testid="page-indicator">
              {t("Page {page} of {pages}", { page: current + 1, pages })}
            </span>
            <button disabled={current >= pages - 1} onClick={() => setPage(current + 1)}>
              {t("Next")}
            </button>
          </div>
        </div>
      )}
    </section>
  );
}

function groupTotals(logs: RequestLog[], key: (l: RequestLog) => string) {
  const groups = new Map<string, RequestLog[]>();
  for (const log of logs) {
    const k = key(log) || "—";
    groups.set(k, [...(groups.get(k) ?? []), log]);
  }
  return [...groups.entries()]
    .map(([name, list]) => ({ name, ...totals(list) }))
    .sort((a, b) => b.requests - a.requests);
}

export function UsagePage() {
  const [range, setRange] = useState<RangeDays>(DEFAULT_RANGE);
  const [filters, setFilters] = useState<LogFilters>(NO_FILTERS);
  const { logs, error } = useLogs(range);
  const filtered = useMemo(() => filterLogs(logs ?? [], { ...filters, status: "" }), [logs, filters]);
  const sum = totals(filtered);
  const card = (label: string, value: string, id: string) => (
    <div class="card stat" data-testid={"total-" + id}>
      <span class="stat-value">{value}</span>
      <span class="stat-label">{label}</span>
    </div>
  );
  return (
    <section class="page">
      <PageHeader title={t("Usage")} subtitle={t("Tokens, cost and time over the chosen range.")} />
      <Filters
        logs={logs ?? []}
        range={range}
        onRange={setRange}
        filters={filters}
        onFilters={setFilters}
        withStatus={false}
      />
      {error && <div class="notice error">{error}</div>}
      <div class="grid four">
        {card(t("Requests"), fmtInt(sum.requests), "requests")}
        {card(t("Successful"), fmtInt(sum.successes), "successes")}
        {card(t("Input tokens"), fmtTokens(sum.inputTokens), "input")}
        {card(t("Output tokens"), fmtTokens(sum.outputTokens), "output")}
        {card(t("Cache read tokens"), fmtTokens(sum.cacheReadTokens), "cache-read")}
        {card(t("Cache write tokens"), fmtTokens(sum.cacheWriteTokens), "cache-write")}
        {card(t("Estimated cost"), fmtCost(sum.cost), "cost")}
        {card(t("Total duration"), fmtMs(sum.durationMs), "duration")}
      </div>
      {(sum.unpriced > 0 || sum.missingTokens > 0) && (
        <p class="muted small" data-testid="usage-caveats">
          {tn(
            "{unpriced} request without a price and {missing} without token counts are not in the cost.",
            "{unpriced} requests without a price and {missing} without token counts are not in the cost.",
            sum.unpriced,
            { unpriced: sum.unpriced, missing: sum.missingTokens },
          )}
        </p>
      )}
      {filtered.length === 0 ? (
        <Empty title={t("No requests in this range")} />
      ) : (
        <div class="grid two">
          {[
            { title: t("By model"), rows: groupTotals(filtered, (l) => l.model_name) },
            { title: t("By agent"), rows: groupTotals(filtered, (l) => l.agent) },
          ].map((g) => (
            <div class="card flush" key={g.title}>
              <h2 class="section-title pad">{g.title}</h2>
              <TableScroll>
                <table class="table">
                  <thead>
                    <tr>
                      <th>{t("Name")}</th>
                      <th class="num">{t("Requests")}</th>
                      <th class="num">{t("Tokens in/out")}</th>
                      <th class="num">{t("Cost")}</th>
                    </tr>
                  </thead>
                  <tbody>
                    {g.rows.map((r) => (
                      <tr key={r.name}>
                        <td class="text-cell">{tb(r.name)}</td>
                        <td class="num">{fmtInt(r.requests)}</td>
                        <td class="num">
                          {fmtTokens(r.inputTokens)} / {fmtTokens(r.outputTokens)}
                        </td>
                        <td class="num">{fmtCost(r.cost)}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </TableScroll>
            </div>
          ))}
        </div>
      )}
    </section>
  );
}
