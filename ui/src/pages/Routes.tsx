import { useState } from "preact/hooks";
import { useApp } from "../app/context";
import { ActionButton } from "../components/action";
import { icons } from "../components/icons";
import {
  Badge,
  Empty,
  Field,
  Modal,
  NumberInput,
  PageHeader,
  RowActions,
  Select,
  TextInput,
  Toggle,
  copyText,
  radioGroupKeys,
} from "../components/ui";
import { t } from "../lib/i18n";
import { keyArg } from "../lib/providers";
import {
  PREFERENCES,
  PRIORITY_MAX,
  PRIORITY_MIN,
  WEIGHT_MAX,
  WEIGHT_MIN,
  decisionPreference,
  editorStrategy,
  newRoute,
  routeForEditing,
  routeModelName,
  routeToSave,
} from "../lib/routes";
import type { ArgsOf } from "../lib/commands";
import type { RouteRule } from "../lib/types";

export function preferenceLabel(p: string): string {
  switch (p) {
    case "speed":
      return t("Speed");
    case "cost":
      return t("Cost");
    case "quality":
      return t("Quality");
    default:
      return t("Balanced");
  }
}

export function strategyLabel(strategy: string): string {
  return editorStrategy(strategy) === "zun" ? t("Intelligent selection") : t("Load balancing");
}

/** What decided a request's model: a routing mode, the local rules, Zun, or a preference. */
export function sourceLabel(source: string): string {
  switch (source) {
    case "local":
      return t("Local rules");
    case "zun":
      return "Zun";
    case "observe":
      return t("Observe");
    case "assist":
      return t("Assist");
    case "auto":
      return t("Auto");
    case "speed":
    case "cost":
    case "quality":
    case "balanced":
      return preferenceLabel(source);
    default:
      return source;
  }
}

function RouteDialog(props: { route: RouteRule | null; onClose: () => void }) {
  const { snapshot, run } = useApp();
  const creating = props.route === null;
  const [draft, setDraft] = useState<RouteRule>(() =>
    props.route ? routeForEditing(props.route, snapshot) : newRoute(),
  );
  const [preference, setPreference] = useState(() =>
    props.route ? decisionPreference(props.route, snapshot.policy) : snapshot.policy.decision_preference || "balanced",
  );
  const [apiKey, setApiKey] = useState("");
  const set = (patch: Partial<RouteRule>) => setDraft({ ...draft, ...patch });
  const toggleModel = (id: string, on: boolean) => {
    const ids = on ? [...draft.model_ids, id] : draft.model_ids.filter((m) => m !== id);
    const settings = { ...draft.model_settings };
    if (on && !settings[id]) settings[id] = { priority: 0, weight: 1 };
    if (!on) delete settings[id];
    set({ model_ids: ids, model_settings: settings });
  };
  const setting = (id: string, key: "priority" | "weight", value: number) =>
    set({
      model_settings: {
        ...draft.model_settings,
        [id]: { ...{ priority: 0, weight: 1 }, ...draft.model_settings[id], [key]: value },
      },
    });

  const save = async () => {
    const route = routeToSave(draft, preference, snapshot.policy, props.route);
    const args: ArgsOf<"save_route"> = { route, creating, apiKey: keyArg(apiKey) };
    if (!creating) args.originalId = props.route!.id;
    const result = await run("save_route", args, t("Route saved"));
    if (result !== undefined) props.onClose();
  };
  const zun = draft.strategy === "zun";

  return (
    <Modal
      title={creating ? t("Add route") : t("Edit route")}
      onClose={props.onClose}
      wide
      testId="route-dialog"
      footer={
        <>
          <span class="spacer" />
          <button onClick={props.onClose}>{t("Cancel")}</button>
          <ActionButton class="primary" onClick={save} data-testid="save-route">
            {t("Save")}
          </ActionButton>
        </>
      }
    >
      <div class="form-grid">
        <Field label={t("Name")}>
          <TextInput value={draft.name} onValue={(name) => set({ name })} aria-label={t("Name")} />
        </Field>
        <Field label={t("Route ID")} hint={t("Agents ask for velmora/{id}", { id: draft.id || "…" })}>
          <TextInput value={draft.id} onValue={(id) => set({ id })} class="mono" aria-label={t("Route ID")} />
        </Field>
      </div>
      <div class="segmented" role="radiogroup" aria-label={t("Strategy")} onKeyDown={radioGroupKeys}>
        <button
          role="radio"
          aria-checked={!zun}
          tabIndex={zun ? -1 : 0}
          class={!zun ? "active" : ""}
          onClick={() => set({ strategy: "round_robin" })}
        >
          <strong>{t("Load balancing")}</strong>
          <span class="muted small">{t("Weighted rotation among the highest-priority models")}</span>
        </button>
        <button
          role="radio"
          aria-checked={zun}
          tabIndex={zun ? 0 : -1}
          class={zun ? "active" : ""}
          onClick={() => set({ strategy: "zun" })}
        >
          <strong>{t("Intelligent selection")}</strong>
          <span class="muted small">{t("The Zun decision model picks a model for each request")}</span>
        </button>
      </div>
      {zun && (
        <div class="form-grid">
          <Field label={t("Decision preference")}>
            <Select
              value={preference}
              onValue={setPreference}
              aria-label={t("Decision preference")}
              options={PREFERENCES.map((p) => ({ value: p, label: preferenceLabel(p) }))}
            />
          </Field>
          <Field
            label={t("Zun API key")}
            hint={snapshot.policy.has_velmora_key ? t("A key is stored. Leave empty to keep it.") : undefined}
          >
            <input
              type="password"
              autocomplete="off"
              value={apiKey}
              aria-label={t("Zun API key")}
              onInput={(e) => setApiKey((e.target as HTMLInputElement).value)}
            />
          </Field>
          <Toggle
            checked={draft.all_models}
            onChange={(all_models) => set({ all_models })}
            label={t("Use every configured model")}
          />
        </div>
      )}
      {!(zun && draft.all_models) && (
        <div class="candidates">
          <div class="candidate head">
            <span>{t("Model")}</span>
            {!zun && <span>{t("Priority")}</span>}
            {!zun && <span>{t("Weight")}</span>}
          </div>
          {snapshot.models.length === 0 && <p class="muted">{t("Add models first.")}</p>}
          {snapshot.models.map((m) => {
            const on = draft.model_ids.includes(m.id);
            const s = draft.model_settings[m.id] ?? { priority: 0, weight: 1 };
            const provider = snapshot.providers.find((p) => p.id === m.provider_id);
            return (
              <div class="candidate" key={m.id} data-candidate={m.id}>
                <label class="check">
                  <input
                    type="checkbox"
                    checked={on}
                    onChange={(e) => toggleModel(m.id, (e.target as HTMLInputElement).checked)}
                  />
                  <span>
                    {m.name}{" "}
                    <span class="muted small mono">
                      {provider?.name ?? m.provider_id}/{m.model_id}
                    </span>
                  </span>
                </label>
                {!zun && (
                  <NumberInput
                    value={s.priority}
                    min={PRIORITY_MIN}
                    max={PRIORITY_MAX}
                    disabled={!on}
                    aria-label={t("Priority")}
                    onValue={(v) => setting(m.id, "priority", v)}
                  />
                )}
                {!zun && (
                  <NumberInput
                    value={s.weight}
                    min={WEIGHT_MIN}
                    max={WEIGHT_MAX}
                    disabled={!on}
                    aria-label={t("Weight")}
                    onValue={(v) => setting(m.id, "weight", v)}
                  />
                )}
              </div>
            );
          })}
        </div>
      )}
      <Toggle checked={draft.enabled} onChange={(enabled) => set({ enabled })} label={t("Enabled")} />
    </Modal>
  );
}

export function RoutesPage() {
  const { snapshot, run, notify } = useApp();
  const [editing, setEditing] = useState<RouteRule | null | undefined>(undefined);
  const modelName = (id: string) => snapshot.models.find((m) => m.id === id)?.name ?? id;
  return (
    <section class="page">
      <PageHeader
        title={t("Routes")}
        subtitle={t("Named groups of models that agents can ask for by one model name.")}
        actions={
          <button class="primary" onClick={() => setEditing(null)} data-testid="add-route">
            <icons.plus size={15} /> {t("Add route")}
          </button>
        }
      />
      {snapshot.routes.length === 0 ? (
        <Empty title={t("No routes yet")}>
          {t("A route spreads requests over several models or lets Zun choose.")}
        </Empty>
      ) : (
        <div class="list">
          {snapshot.routes.map((r) => (
            <div class="card row" key={r.id} data-route={r.id}>
              <div class="row-main">
                <div class="row-title">
                  <strong>{r.name || r.id}</strong>
                  <Badge tone="accent">{strategyLabel(r.strategy)}</Badge>
                  {r.strategy === "zun" && <Badge>{preferenceLabel(decisionPreference(r, snapshot.policy))}</Badge>}
                </div>
                <div class="mono small copy-line">
                  {routeModelName(r.id)}
                  <button
                    class="icon-button"
                    title={t("Copy model name")}
                    aria-label={t("Copy model name of {name}", { name: r.name || r.id })}
                    data-testid="copy-route"
                    onClick={() =>
                      void copyText(routeModelName(r.id)).then(
                        (ok) => ok && notify(t("Copied {text}", { text: routeModelName(r.id) })),
                      )
                    }
                  >
                    <icons.copy size={14} />
                  </button>
                </div>
                <div class="muted small">
                  {r.strategy === "zun" && r.all_models
                    ? t("All configured models")
                    : r.model_ids.map(modelName).join(", ") || t("No models")}
                </div>
              </div>
              <div class="row-actions">
                <Toggle
                  checked={r.enabled}
                  label={r.enabled ? t("Enabled") : t("Disabled")}
                  ariaLabel={t("{name} enabled", { name: r.name || r.id })}
                  onChange={(enabled) =>
                    run("save_route", { route: { ...r, enabled }, creating: false, originalId: r.id })
                  }
                />
                <RowActions
                  name={r.name || r.id}
                  onEdit={() => setEditing(r)}
                  remove={{
                    title: t("Delete route"),
                    question: t("Delete the route {name}?", { name: r.name || r.id }),
                    onConfirm: () => void run("delete_route", { id: r.id }, t("Route deleted")),
                  }}
                />
              </div>
            </div>
          ))}
        </div>
      )}
      {editing !== undefined && <RouteDialog route={editing} onClose={() => setEditing(undefined)} />}
    </section>
  );
}
