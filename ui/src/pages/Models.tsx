import { useState } from "preact/hooks";
import { useApp } from "../app/context";
import { useChainedPoll, useInterval } from "../app/hooks";
import { ActionButton } from "../components/action";
import { icons } from "../components/icons";
import {
  Badge,
  Breakable,
  Empty,
  Field,
  Modal,
  NumberInput,
  PageHeader,
  RowActions,
  Select,
  TableScroll,
  TextInput,
  Toggle,
} from "../components/ui";
import { fmtInt, fmtMs, fmtPrice } from "../lib/format";
import { errorText, t, tb, tn } from "../lib/i18n";
import { newModelDraft } from "../lib/providers";
import type { HealthView, Model, ModelPerformanceView, ModelTier } from "../lib/types";
import { SPEED_TEST_INTERVALS } from "./Settings";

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

/** A model id proposal for a new model: provider and upstream id in id-safe characters. */
function proposeId(providerId: string, modelId: string): string {
  return `${providerId}-${modelId}`
    .toLowerCase()
    .replace(/[^a-z0-9_-]+/g, "-")
    .replace(/^-+|-+$/g, "");
}

function PriceField(props: {
  label: string;
  value: number;
  known: boolean | null | undefined;
  onChange: (v: number, known: boolean) => void;
}) {
  const known = props.known ?? props.value > 0;
  return (
    <Field label={props.label} group>
      <div class="inline">
        <NumberInput
          value={props.value}
          min={0}
          step={0.01}
          aria-label={props.label}
          onValue={(v) => props.onChange(Number.isFinite(v) ? v : 0, v > 0 ? true : known)}
        />
        <label class="check">
          <input
            type="checkbox"
            checked={known}
            onChange={(e) => props.onChange(props.value, (e.target as HTMLInputElement).checked)}
          />
          {t("Known")}
        </label>
      </div>
    </Field>
  );
}

// The fields a model cannot be saved without, as the backend checks them.
const REQUIRED_FIELDS = ["model_id", "name", "id"] as const;
type RequiredField = (typeof REQUIRED_FIELDS)[number];
const MSG_REQUIRED = "Model ID, provider model ID and name are required";

function ModelDialog(props: { model: Model | null; onClose: () => void }) {
  const { snapshot, run } = useApp();
  const creating = props.model === null;
  const [draft, setDraft] = useState<Model>(() => props.model ?? newModelDraft(snapshot.providers[0]?.id ?? ""));
  const [idTouched, setIdTouched] = useState(!creating);
  // Marked after a refused save; a field loses its mark once it is filled in.
  const [missing, setMissing] = useState<RequiredField[]>([]);
  const change = (next: Model) => {
    setDraft(next);
    setMissing((list) => list.filter((f) => !next[f].trim()));
  };
  const set = (patch: Partial<Model>) => {
    const next = { ...draft, ...patch };
    if (creating && !idTouched) next.id = proposeId(next.provider_id, next.model_id.trim());
    change(next);
  };
  const save = async () => {
    const model = { ...draft, model_id: draft.model_id.trim() };
    const blank = REQUIRED_FIELDS.filter((f) => !model[f].trim());
    setMissing(blank);
    if (blank.length > 0) return;
    const result = await run("save_model", { model }, t("Model saved"));
    if (result !== undefined) props.onClose();
  };
  const invalid = (f: RequiredField) => (missing.includes(f) ? true : undefined);
  return (
    <Modal
      title={creating ? t("Add model") : t("Edit model")}
      onClose={props.onClose}
      wide
      testId="model-dialog"
      footer={
        <>
          <span class="spacer" />
          <button onClick={props.onClose}>{t("Cancel")}</button>
          <ActionButton class="primary" onClick={save}>
            {t("Save")}
          </ActionButton>
        </>
      }
    >
      {missing.length > 0 && (
        <div class="notice error" role="alert" data-testid="model-required">
          {t(MSG_REQUIRED)}
        </div>
      )}
      <div class="form-grid">
        <Field label={t("Provider")}>
          <Select
            value={draft.provider_id}
            onValue={(provider_id) => set({ provider_id })}
            aria-label={t("Provider")}
            options={snapshot.providers.map((p) => ({ value: p.id, label: p.name }))}
          />
        </Field>
        <Field label={t("Upstream model ID")}>
          <TextInput
            value={draft.model_id}
            onValue={(model_id) => set({ model_id })}
            class="mono"
            aria-label={t("Upstream model ID")}
            aria-invalid={invalid("model_id")}
          />
        </Field>
        <Field label={t("Name")}>
          <TextInput
            value={draft.name}
            onValue={(name) => set({ name })}
            aria-label={t("Name")}
            aria-invalid={invalid("name")}
          />
        </Field>
        <Field label={t("Model ID")} hint={creating ? undefined : t("The ID cannot change after creation.")}>
          <TextInput
            value={draft.id}
            disabled={!creating}
            class="mono"
            aria-label={t("Model ID")}
            aria-invalid={invalid("id")}
            onValue={(id) => {
              setIdTouched(true);
              change({ ...draft, id });
            }}
          />
        </Field>
        <Field label={t("Tier")}>
          <Select<ModelTier>
            value={draft.tier}
            onValue={(tier) => set({ tier })}
            aria-label={t("Tier")}
            options={[
              { value: "fast", label: t("Fast") },
              { value: "balanced", label: t("Balanced") },
              { value: "strong", label: t("Strong") },
            ]}
          />
        </Field>
        <Field label={t("API type")}>
          <Select
            value={draft.api_type}
            onValue={(api_type) => set({ api_type })}
            aria-label={t("API type")}
            options={[
              { value: "", label: t("Provider default") },
              { value: "chat_completions", label: t("Chat Completions") },
              { value: "responses", label: t("Responses") },
              { value: "messages", label: t("Messages") },
            ]}
          />
        </Field>
        <Field label={t("Context window (tokens)")}>
          <NumberInput
            value={draft.context_window}
            min={0}
            onValue={(v) => set({ context_window: Number.isFinite(v) ? Math.max(0, Math.round(v)) : 0 })}
            aria-label={t("Context window (tokens)")}
          />
        </Field>
        <div class="field">
          <span class="field-label">{t("Capabilities")}</span>
          <Toggle
            checked={draft.supports_tools}
            onChange={(supports_tools) => set({ supports_tools })}
            label={t("Tools")}
          />
          <Toggle
            checked={draft.supports_vision}
            onChange={(supports_vision) => set({ supports_vision })}
            label={t("Vision")}
          />
          <Toggle
            checked={draft.supports_reasoning}
            onChange={(supports_reasoning) => set({ supports_reasoning })}
            label={t("Reasoning")}
          />
        </div>
        <PriceField
          label={t("Input price per million tokens")}
          value={draft.input_cost_per_million}
          known={draft.input_price_known}
          onChange={(v, k) => set({ input_cost_per_million: v, input_price_known: k })}
        />
        <PriceField
          label={t("Output price per million tokens")}
          value={draft.output_cost_per_million}
          known={draft.output_price_known}
          onChange={(v, k) => set({ output_cost_per_million: v, output_price_known: k })}
        />
        <PriceField
          label={t("Cache price per million tokens")}
          value={draft.cache_cost_per_million}
          known={draft.cache_price_known}
          onChange={(v, k) => set({ cache_cost_per_million: v, cache_price_known: k })}
        />
      </div>
      <Toggle checked={draft.enabled} onChange={(enabled) => set({ enabled })} label={t("Enabled")} />
    </Modal>
  );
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
