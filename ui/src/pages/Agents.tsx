import { useState } from "preact/hooks";
import { useApp } from "../app/context";
import { ActionButton } from "../components/action";
import { icons } from "../components/icons";
import { Badge, Empty, PageHeader, RowActions, useExplicitChoice } from "../components/ui";
import { t, tb } from "../lib/i18n";
import {
  SELECTIONS_KEY,
  connectArgs,
  listedAgents,
  parseSelections,
  resolveSelections,
  selectableRoutes,
  updateAllPlan,
  usableModels,
  type Selections,
} from "../lib/targets";
import type { AgentStatus, Snapshot } from "../lib/types";
import { CustomAgentDialog } from "./CustomAgentDialog";
import { ManualConnectionDialog } from "./ManualConnectionDialog";

function readSelections(): Selections {
  try {
    return parseSelections(window.localStorage.getItem(SELECTIONS_KEY));
  } catch {
    return {};
  }
}

function selectionLabel(value: string, snapshot: Snapshot): string {
  if (value.startsWith("model/")) {
    const m = snapshot.models.find((x) => x.id === value.slice(6));
    const p = m && snapshot.providers.find((x) => x.id === m.provider_id);
    return m ? `${p?.name ?? m.provider_id}/${m.model_id}` : value;
  }
  return snapshot.routes.find((r) => r.id === value)?.name || value;
}

function SelectionEditor(props: { agent: string; value: string[]; onChange: (v: string[]) => void }) {
  const { snapshot } = useApp();
  const add = useExplicitChoice("", (v) => {
    if (v) props.onChange([...props.value, v]);
  });
  const options = [
    ...selectableRoutes(snapshot).map((r) => ({ value: r.id, label: r.name || r.id, group: t("Routes") })),
    ...usableModels(snapshot).map((m) => ({
      value: `model/${m.id}`,
      label: selectionLabel(`model/${m.id}`, snapshot),
      group: t("Models"),
    })),
  ].filter((o) => !props.value.includes(o.value));
  return (
    <div class="selection">
      {props.value.map((v, i) => (
        <span class={"chip" + (i === 0 ? " default" : "")} key={v} data-selection={v}>
          {i === 0 && <span class="chip-tag">{t("Default")}</span>}
          {selectionLabel(v, snapshot)}
          {i > 0 && (
            <button
              class="chip-action"
              title={t("Make default")}
              aria-label={t("Make {item} the default for {agent}", {
                item: selectionLabel(v, snapshot),
                agent: props.agent,
              })}
              onClick={() => props.onChange([v, ...props.value.filter((x) => x !== v)])}
            >
              ★
            </button>
          )}
          <button
            class="chip-action"
            title={t("Remove")}
            aria-label={t("Remove {item} from {agent}", { item: selectionLabel(v, snapshot), agent: props.agent })}
            onClick={() => props.onChange(props.value.filter((x) => x !== v))}
          >
            ×
          </button>
        </span>
      ))}
      {options.length > 0 && (
        <select aria-label={t("Add model or route for {agent}", { agent: props.agent })} {...add}>
          <option value="">{t("Add model or route…")}</option>
          {[t("Routes"), t("Models")].map((g) => {
            const list = options.filter((o) => o.group === g);
            return list.length ? (
              <optgroup key={g} label={g}>
                {list.map((o) => (
                  <option key={o.value} value={o.value}>
                    {o.label}
                  </option>
                ))}
              </optgroup>
            ) : null;
          })}
        </select>
      )}
    </div>
  );
}

export function AgentsPage() {
  const { snapshot, setSnapshot, run, call, notify } = useApp();
  const [stored, setStored] = useState<Selections>(readSelections);
  const [editing, setEditing] = useState<AgentStatus | null | undefined>(undefined);
  const [manual, setManual] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [report, setReport] = useState<{ ok: string[]; failed: { name: string; error: string }[] } | null>(null);
  const agents = listedAgents(snapshot.agents);
  const selectionsOf = (agent: AgentStatus) => resolveSelections(agent, stored, snapshot);

  const store = (id: string, list: string[]) => {
    const next = { ...stored, [id]: list };
    setStored(next);
    try {
      window.localStorage.setItem(SELECTIONS_KEY, JSON.stringify(next));
    } catch {
      notify(t("Could not save model and route selections."), "error");
    }
  };

  const connect = async (agent: AgentStatus) => {
    const selection = selectionsOf(agent);
    if (selection.length === 0) {
      notify(t("Choose a model or route first."), "error");
      return;
    }
    setBusy(agent.id);
    await run("connect_agent", connectArgs(agent.id, selection), t("{name} connected", { name: agent.name }));
    setBusy(null);
  };

  const updateAll = async () => {
    const plan = updateAllPlan(snapshot.agents, selectionsOf);
    if (plan.length === 0) {
      notify(t("No connected agents to update."));
      return;
    }
    setBusy("*");
    const ok: string[] = [];
    const failed: { name: string; error: string }[] = [];
    for (const { agent, selection } of plan) {
      try {
        const snap = await call("connect_agent", connectArgs(agent.id, selection, true));
        setSnapshot(snap);
        ok.push(agent.name);
      } catch (error) {
        failed.push({ name: agent.name, error: error instanceof Error ? error.message : String(error) });
      }
    }
    setBusy(null);
    setReport({ ok, failed });
  };

  const detect = async () => {
    const list = await run("detect_agents", {});
    if (list) setSnapshot({ ...snapshot, agents: list });
  };

  return (
    <section class="page">
      <PageHeader
        title={t("Agents")}
        subtitle={t("Connect coding agents to the gateway. Their own configuration is changed and can be restored.")}
        actions={
          <>
            <ActionButton onClick={detect}>
              <icons.refresh size={15} /> {t("Detect")}
            </ActionButton>
            <button onClick={() => setManual(true)} data-testid="manual-connection">
              <icons.link size={15} /> {t("Manual connection")}
            </button>
            <ActionButton onClick={updateAll} disabled={busy !== null} data-testid="update-all">
              <icons.refresh size={15} /> {t("Update connected agents")}
            </ActionButton>
            <button class="primary" onClick={() => setEditing(null)}>
              <icons.plus size={15} /> {t("Add custom agent")}
            </button>
          </>
        }
      />
      {report && (
        <div class={"notice " + (report.failed.length ? "warn" : "ok")} data-testid="update-report">
          {report.ok.length > 0 && <div>{t("Updated: {names}", { names: report.ok.join(", ") })}</div>}
          {report.failed.map((f) => (
            <div key={f.name}>{t("{name} failed: {error}", { name: f.name, error: tb(f.error) })}</div>
          ))}
          <button class="link" onClick={() => setReport(null)}>
            {t("Dismiss")}
          </button>
        </div>
      )}
      {agents.length === 0 ? (
        <Empty title={t("No agents found")}>{t("Install a supported coding agent or add a custom one.")}</Empty>
      ) : (
        <div class="list">
          {agents.map((agent) => {
            const selection = selectionsOf(agent);
            return (
              <div class="card agent" key={agent.id} data-agent={agent.id}>
                <div class="row">
                  <div class="row-main">
                    <div class="row-title">
                      <strong>{agent.name}</strong>
                      {agent.connected ? (
                        <Badge tone="ok">{t("Connected")}</Badge>
                      ) : (
                        <Badge>{t("Not connected")}</Badge>
                      )}
                      {agent.custom && <Badge tone="accent">{t("Custom")}</Badge>}
                      {!agent.installed && <Badge tone="warn">{t("Not installed")}</Badge>}
                    </div>
                    <div class="muted small">{tb(agent.detail)}</div>
                    {agent.config_path && <div class="muted small mono">{agent.config_path}</div>}
                    {agent.connection_note && <div class="notice warn small">{tb(agent.connection_note)}</div>}
                  </div>
                  <div class="row-actions">
                    {agent.can_connect && (
                      <ActionButton
                        class="primary"
                        disabled={busy !== null && busy !== agent.id}
                        aria-label={
                          agent.connected
                            ? t("Update {name}", { name: agent.name })
                            : t("Connect {name}", { name: agent.name })
                        }
                        onClick={() => connect(agent)}
                        data-testid="connect"
                      >
                        <icons.link size={15} /> {agent.connected ? t("Update") : t("Connect")}
                      </ActionButton>
                    )}
                    {agent.connected && (
                      <ActionButton
                        disabled={busy !== null}
                        aria-label={t("Restore {name}", { name: agent.name })}
                        onClick={() =>
                          run("restore_agent", { id: agent.id }, t("{name} restored", { name: agent.name }))
                        }
                      >
                        <icons.unlink size={15} /> {t("Restore")}
                      </ActionButton>
                    )}
                    <ActionButton
                      class="icon-button"
                      title={t("Launch in terminal")}
                      aria-label={t("Launch {name} in a terminal", { name: agent.name })}
                      onClick={() => run("launch_agent", { id: agent.id })}
                    >
                      <icons.terminal size={16} />
                    </ActionButton>
                    <ActionButton
                      class="icon-button"
                      title={t("Open configuration file")}
                      aria-label={t("Open the configuration file of {name}", { name: agent.name })}
                      onClick={() => run("open_agent_config", { id: agent.id, index: 0 })}
                    >
                      <icons.file size={16} />
                    </ActionButton>
                    {agent.custom && <RowActions name={agent.name} onEdit={() => setEditing(agent)} />}
                  </div>
                </div>
                {agent.can_connect && (
                  <SelectionEditor agent={agent.name} value={selection} onChange={(list) => store(agent.id, list)} />
                )}
              </div>
            );
          })}
        </div>
      )}
      {editing !== undefined && <CustomAgentDialog agent={editing} onClose={() => setEditing(undefined)} />}
      {manual && <ManualConnectionDialog onClose={() => setManual(false)} />}
    </section>
  );
}
