import { useState } from "preact/hooks";
import { useApp } from "../app/context";
import { useChainedPoll, useInterval } from "../app/hooks";
import { ActionButton } from "../components/action";
import { icons } from "../components/icons";
import { Badge, Breakable, Empty, PageHeader, RowActions, Select, TableScroll, Toggle } from "../components/ui";
import { fmtInt, fmtMs, fmtPrice } from "../lib/format";
import { errorText, t, tb, tn } from "../lib/i18n";
import type { HealthView, Model, ModelPerformanceView } from "../lib/types";
import { SPEED_TEST_INTERVALS } from "./Settings";
import { ModelDialog } from "./ModelDialog";

export function tierLabel(tier: string): string {
  switch (tier) {
    case "fast":
      return t("Fast");
    case "strong":
      return t("Strong");
    default:
      return t("Balanced");
  }
}

function healthLabel(state: string): string {
  switch (state) {
    case "cooldown":
      return t("Cooling down");
    case "ready_to_probe":
      return t("Ready to probe");
    case "probing":
      return t("Probing");
    default:
      return t("Healthy");
  }
}

export function ModelsPage() {
  const { snapshot, call, run, notify, link } = useApp();
  const [health, setHealth] = useState<HealthView[]>(snapshot.health);
  const [perf, setPerf] = useState<ModelPerformanceView | null>(null);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [editing, setEditing] = useState<Model | null | undefined>(undefined);

  const refreshHealth = () =>
    call("get_gateway_health")
      .then(setHealth)
      .catch(() => undefined);
  useInterval(refreshHealth, 3000);
  useChainedPoll(() => call("get_model_performance").then(setPerf), 2000);

  const models = snapshot.models;
  const providerName = (id: string) => snapshot.providers.find((p) => p.id === id)?.name ?? id;
  const toggleSelected = (id: string) => {
    const next = new Set(selected);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setSelected(next);
  };
  const speedTest = () => {
    const ids = selected.size > 0 ? [...selected] : models.map((m) => m.id);
    return run("start_model_speed_tests", { ids }, t("Speed test started"));
  };
  const job = perf?.job;
  const interval =
    perf && SPEED_TEST_INTERVALS.includes(perf.settings.interval_minutes) ? perf.settings.interval_minutes : 30;
  const saveInterval = (interval_minutes: number) => {
    if (!perf) return;
    const settings = { ...perf.settings, interval_minutes };
    call("save_performance_settings", { settings })
      .then(() => {
        setPerf((p) => (p ? { ...p, settings } : p));
        notify(t("Speed test settings saved"));
      })
      .catch((e) => notify(errorText(e), "error"));
  };

  return (
    <section class="page">
      <PageHeader
        title={t("Models")}
        subtitle={t("Upstream models the gateway can use, with their health and measured speed.")}
        actions={
          <>
            <label class="inline-field">
              <span class="muted small">{t("Automatic speed tests")}</span>
              <Select
                value={String(interval)}
                onValue={(v) => saveInterval(Number(v))}
                aria-label={t("Automatic speed tests")}
                explicit
                disabled={!perf}
                options={SPEED_TEST_INTERVALS.map((m) => ({
                  value: String(m),
                  label: t("Every {n} minutes", { n: m }),
                }))}
              />
            </label>
            {job?.running ? (
              <ActionButton onClick={() => run("cancel_model_speed_tests", {}, t("Speed test cancelled"))}>
                <icons.stop size={15} /> {t("Cancel speed test")}
              </ActionButton>
            ) : (
              <ActionButton onClick={speedTest} disabled={models.length === 0} data-testid="speed-test">
                <icons.bolt size={15} />{" "}
                {selected.size > 0 ? t("Test selected ({count})", { count: selected.size }) : t("Speed test all")}
              </ActionButton>
            )}
            <button
              class="primary"
              disabled={snapshot.providers.length === 0}
              onClick={() => setEditing(null)}
              data-testid="add-model"
            >
              <icons.plus size={15} /> {t("Add model")}
            </button>
          </>
        }
      />
      {job?.running && (
        <div class="notice">
          {tn(
            "Speed test running: {done} of {total} model",
            "Speed test running: {done} of {total} models",
            job.total_models,
            { done: job.completed_models, total: job.total_models },
          )}
          <progress max={job.total || 1} value={job.completed} />
        </div>
      )}
      {job?.error && (
        <div class="notice error" data-testid="speed-test-error">
          {tb(job.error)}
        </div>
      )}
      {models.length === 0 ? (
        <Empty title={t("No models yet")}>{t("Add a model to one of your providers.")}</Empty>
      ) : (
        <div class="card flush">
          <TableScroll>
            <table class="table models-table">
              <thead>
                <tr>
                  <th class="narrow">
                    <span class="sr-only">{t("Select")}</span>
                  </th>
                  <th>{t("Model")}</th>
                  <th class="num wide-only">{t("Context")}</th>
                  <th class="num wide-only">{t("Price in/out")}</th>
                  <th class="num wide-only">{t("First token")}</th>
                  <th class="num wide-only">{t("Speed")}</th>
                  <th>{t("Health")}</th>
                  <th>{t("Enabled")}</th>
                  <th>
                    <span class="sr-only">{t("Actions")}</span>
                  </th>
                </tr>
              </thead>
              <tbody>
                {models.map((m) => {
                  const h = health.find((x) => x.model_id === m.id);
                  const stats = perf?.models[m.id];
                  const facts = [
                    { label: t("Context"), value: m.context_window ? fmtInt(m.context_window) : "—" },
                    {
                      label: t("Price in/out"),
                      value: `${fmtPrice(m.input_cost_per_million, m.input_price_known)} / ${fmtPrice(m.output_cost_per_million, m.output_price_known)}`,
                    },
                    { label: t("First token"), value: fmtMs(stats?.first_content_ms) },
                    {
                      label: t("Speed"),
                      value:
                        stats?.tokens_per_second != null
                          ? t("{n} tok/s", { n: stats.tokens_per_second.toFixed(1) })
                          : "—",
                    },
                  ];
                  return (
                    <tr key={m.id} data-model={m.id}>
                      <td>
                        <input
                          type="checkbox"
                          aria-label={t("Select {name}", { name: m.name })}
                          checked={selected.has(m.id)}
                          onChange={() => toggleSelected(m.id)}
                        />
                      </td>
                      <td class="text-cell">
                        <div>{m.name}</div>
                        <div class="muted small mono">
                          <Breakable text={`${providerName(m.provider_id)}/${m.model_id}`} />
                        </div>
                        <div class="caps">
                          <Badge tone="accent">{tierLabel(m.tier)}</Badge>
                          {m.supports_tools && <Badge>{t("Tools")}</Badge>}
                          {m.supports_vision && <Badge>{t("Vision")}</Badge>}
                          {m.supports_reasoning && <Badge>{t("Reasoning")}</Badge>}
                        </div>
                        <div class="facts small narrow-only">
                          {facts.map((f) => (
                            <span key={f.label}>
                              <span class="muted">{f.label}</span> {f.value}
                            </span>
                          ))}
                        </div>
                      </td>
                      {facts.map((f) => (
                        <td key={f.label} class="num wide-only">
                          {f.value}
                        </td>
                      ))}
                      <td>
                        {link !== "up" ? (
                          <Badge>{t("Unknown")}</Badge>
                        ) : h && h.state !== "healthy" ? (
                          <div class="health">
                            <Badge tone="warn">{healthLabel(h.state)}</Badge>
                            {h.retry_after_seconds > 0 && (
                              <span class="muted small">{t("{n} s", { n: h.retry_after_seconds })}</span>
                            )}
                            <ActionButton
                              class="link"
                              aria-label={t("Clear cooldown of {name}", { name: m.name })}
                              onClick={() =>
                                run("reset_gateway_health", { modelId: m.id }, t("Cooldown cleared")).then(
                                  refreshHealth,
                                )
                              }
                            >
                              {t("Clear cooldown")}
                            </ActionButton>
                          </div>
                        ) : (
                          <Badge tone="ok">{t("Healthy")}</Badge>
                        )}
                      </td>
                      <td>
                        <Toggle
                          checked={m.enabled}
                          label=""
                          ariaLabel={t("{name} enabled", { name: m.name })}
                          onChange={(enabled) => run("save_model", { model: { ...m, enabled } })}
                        />
                      </td>
                      <td>
                        <RowActions
                          name={m.name}
                          onEdit={() => setEditing(m)}
                          remove={{
                            title: t("Delete model"),
                            question: t("Delete {name}? Routes that use it lose it.", { name: m.name }),
                            onConfirm: () => void run("delete_model", { id: m.id }, t("Model deleted")),
                          }}
                        />
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </TableScroll>
        </div>
      )}
      {editing !== undefined && <ModelDialog model={editing} onClose={() => setEditing(undefined)} />}
    </section>
  );
}
