import { useRef, useState } from "preact/hooks";
import { useApp } from "../app/context";
import { useDocumentVisible, useInterval } from "../app/hooks";
import { gatewayStatus } from "../app/Sidebar";
import { sourceLabel } from "./Routes";
import { icons } from "../components/icons";
import { Badge, Empty, PageHeader, TableScroll, copyText } from "../components/ui";
import { fmtCost, fmtInt, fmtTime, fmtTokens } from "../lib/format";
import { t, tb } from "../lib/i18n";
import { LatestOnly, sinceFor, totals } from "../lib/logs";

export function OverviewPage() {
  const app = useApp();
  const { snapshot, call, setPage, notify } = app;
  const visible = useDocumentVisible();
  const [today, setToday] = useState<{ requests: number; tokens: number } | null>(null);
  const latest = useRef(new LatestOnly());
  useInterval(
    () => {
      const current = latest.current.next();
      call("get_request_logs", { since: sinceFor(1) })
        .then((logs) => {
          if (!current()) return;
          const sum = totals(logs);
          setToday({ requests: sum.requests, tokens: sum.inputTokens + sum.outputTokens });
        })
        .catch(() => undefined);
    },
    5000,
    visible,
  );

  const { proxy, providers, models, routes, agents, events } = snapshot;
  const enabledModels = models.filter((m) => m.enabled).length;
  const connected = agents.filter((a) => a.connected).length;
  const status = gatewayStatus(app);

  return (
    <section class="page">
      <PageHeader title={t("Overview")} subtitle={t("Your local gateway between coding agents and model providers.")} />
      <div class="card hero">
        <div>
          <div class="muted small">{t("Gateway")}</div>
          <div class="hero-status">
            <span class={"dot big " + status.tone} />
            {status.text}
          </div>
          <div class="mono endpoint-line">
            {proxy.base_url}
            <button
              class="icon-button"
              title={t("Copy")}
              aria-label={t("Copy")}
              onClick={() => void copyText(proxy.base_url).then((ok) => ok && notify(t("Copied")))}
            >
              <icons.copy size={15} />
            </button>
          </div>
        </div>
        <div class="stats">
          <div class="stat" data-testid="today-requests">
            <span class="stat-value">{today ? fmtInt(today.requests) : "—"}</span>
            <span class="stat-label">{t("Requests today")}</span>
          </div>
          <div class="stat" data-testid="today-tokens">
            <span class="stat-value">{today ? fmtTokens(today.tokens) : "—"}</span>
            <span class="stat-label">{t("Tokens today")}</span>
          </div>
        </div>
      </div>
      <div class="grid four">
        <button class="card tile" onClick={() => setPage("providers")}>
          <icons.providers />
          <span class="stat-value">{providers.length}</span>
          <span class="stat-label">{t("Providers")}</span>
        </button>
        <button class="card tile" onClick={() => setPage("models")}>
          <icons.models />
          <span class="stat-value">
            {enabledModels}/{models.length}
          </span>
          <span class="stat-label">{t("Enabled models")}</span>
        </button>
        <button class="card tile" onClick={() => setPage("routes")}>
          <icons.routes />
          <span class="stat-value">{routes.length}</span>
          <span class="stat-label">{t("Routes")}</span>
        </button>
        <button class="card tile" onClick={() => setPage("agents")}>
          <icons.agents />
          <span class="stat-value">{connected}</span>
          <span class="stat-label">{t("Connected agents")}</span>
        </button>
      </div>
      <div class="card">
        <h2 class="section-title">{t("Recent routing events")}</h2>
        {events.length === 0 ? (
          <Empty title={t("No routing events yet")}>{t("Requests that pass through the gateway appear here.")}</Empty>
        ) : (
          <TableScroll>
            <table class="table">
              <thead>
                <tr>
                  <th>{t("Time")}</th>
                  <th>{t("Model")}</th>
                  <th>{t("Endpoint")}</th>
                  <th>{t("Source")}</th>
                  <th>{t("Reason")}</th>
                  <th class="num">{t("Est. cost")}</th>
                  <th>{t("Result")}</th>
                </tr>
              </thead>
              <tbody>
                {events.slice(0, 8).map((e) => (
                  <tr key={e.id}>
                    <td class="nowrap">{fmtTime(e.created_at)}</td>
                    <td class="text-cell">
                      <div>{e.model_name}</div>
                      <div class="muted small">{e.provider_name}</div>
                    </td>
                    <td class="mono small">{e.endpoint}</td>
                    <td>{sourceLabel(e.source)}</td>
                    <td class="muted text-cell">{tb(e.reason)}</td>
                    <td class="num">{fmtCost(e.estimated_cost)}</td>
                    <td>
                      {e.success ? <Badge tone="ok">{t("Success")}</Badge> : <Badge tone="error">{t("Failed")}</Badge>}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </TableScroll>
        )}
      </div>
    </section>
  );
}
