// The dialog that adds or edits a route: its models, strategy and their settings.
import { useState } from "preact/hooks";
import { useApp } from "../app/context";
import { ActionButton } from "../components/action";
import { Field, Modal, NumberInput, Select, TextInput, Toggle, radioGroupKeys } from "../components/ui";
import { t } from "../lib/i18n";
import { keyArg } from "../lib/providers";
import {
  PREFERENCES,
  PRIORITY_MAX,
  PRIORITY_MIN,
  WEIGHT_MAX,
  WEIGHT_MIN,
  decisionPreference,
  newRoute,
  routeForEditing,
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

export function RouteDialog(props: { route: RouteRule | null; onClose: () => void }) {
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
