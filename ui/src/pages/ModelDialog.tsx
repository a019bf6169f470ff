// The dialog that adds or edits a model of a provider: ids, tier, abilities and prices.
import { useState } from "preact/hooks";
import { useApp } from "../app/context";
import { ActionButton } from "../components/action";
import { Field, Modal, NumberInput, Select, TextInput, Toggle } from "../components/ui";
import { t } from "../lib/i18n";
import { newModelDraft } from "../lib/providers";
import type { Model, ModelTier } from "../lib/types";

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

export function ModelDialog(props: { model: Model | null; onClose: () => void }) {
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
