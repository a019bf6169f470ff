// The dialog that adds or edits a provider: its preset, address, key and a test before the save.
import { useState } from "preact/hooks";
import { useApp } from "../app/context";
import { ActionButton } from "../components/action";
import { icons } from "../components/icons";
import { Field, Modal, Select, TextInput, Toggle, radioGroupKeys } from "../components/ui";
import { errorText, t, tb } from "../lib/i18n";
import {
  PRESETS,
  applyPreset,
  detectPreset,
  keyArg,
  newProviderDraft,
  normalizeApiType,
  sameTest,
  testEndpoint,
  testFingerprint,
  type TestFingerprint,
} from "../lib/providers";
import type { ArgsOf } from "../lib/commands";
import type { Provider } from "../lib/types";

export function presetLabel(id: string): string {
  switch (id) {
    case "custom-openai":
      return t("OpenAI Compatible");
    case "custom-anthropic":
      return t("Anthropic Compatible");
    default:
      return PRESETS.find((p) => p.id === id)?.name ?? id;
  }
}

export function ProviderDialog(props: { provider: Provider | null; onClose: () => void }) {
  const { run, call } = useApp();
  const creating = props.provider === null;
  const [draft, setDraft] = useState<Provider>(() =>
    props.provider ? { ...props.provider, api_type: normalizeApiType(props.provider.api_type) } : newProviderDraft(),
  );
  const [apiKey, setApiKey] = useState("");
  const [testResult, setTestResult] = useState<{ ok: boolean; text: string } | null>(null);
  const [lastSuccess, setLastSuccess] = useState<TestFingerprint | null>(null);
  const preset = detectPreset(draft);
  const set = (patch: Partial<Provider>) => setDraft({ ...draft, ...patch });

  const test = async () => {
    if (!draft.test_model.trim()) {
      setTestResult({ ok: false, text: t("Enter a test model") });
      return;
    }
    setTestResult(null);
    const fingerprint = testFingerprint(draft, apiKey);
    try {
      const text = await call("test_provider_draft", { provider: draft, apiKey: keyArg(apiKey) });
      setTestResult({ ok: true, text: tb(text) });
      setLastSuccess(fingerprint);
      if (creating) setDraft((d) => ({ ...d, enabled: true }));
    } catch (error) {
      setTestResult({ ok: false, text: errorText(error) });
    }
  };

  const save = async () => {
    const provider = { ...draft, api_type: normalizeApiType(draft.api_type) };
    const args: ArgsOf<"save_provider"> = {
      provider,
      apiKey: keyArg(apiKey),
      addTestModel: creating && sameTest(lastSuccess, testFingerprint(provider, apiKey)),
      creating,
    };
    if (!creating) args.originalId = props.provider!.id;
    const result = await run("save_provider", args, t("Provider saved"));
    if (result !== undefined) props.onClose();
  };

  return (
    <Modal
      title={creating ? t("Add provider") : t("Edit provider")}
      onClose={props.onClose}
      wide
      testId="provider-dialog"
      footer={
        <>
          <ActionButton onClick={test} busyText={t("Testing…")} data-testid="test-provider">
            <icons.bolt size={15} /> {t("Test")}
          </ActionButton>
          <span class="spacer" />
          <button onClick={props.onClose}>{t("Cancel")}</button>
          <ActionButton class="primary" onClick={save} data-testid="save-provider">
            {t("Save")}
          </ActionButton>
        </>
      }
    >
      <div class="preset-grid" role="radiogroup" aria-label={t("Preset")} onKeyDown={radioGroupKeys}>
        {PRESETS.map((p) => (
          <button
            key={p.id}
            role="radio"
            aria-checked={preset.id === p.id}
            tabIndex={preset.id === p.id ? 0 : -1}
            class={"preset" + (preset.id === p.id ? " active" : "")}
            data-preset={p.id}
            onClick={() => setDraft(applyPreset(draft, p, creating))}
          >
            <strong>{presetLabel(p.id)}</strong>
            <span class="muted small">{p.baseUrl || t("Enter your own URL")}</span>
          </button>
        ))}
      </div>
      <div class="form-grid">
        <Field label={t("Name")}>
          <TextInput value={draft.name} onValue={(name) => set({ name })} aria-label={t("Name")} />
        </Field>
        <Field label={t("Provider ID")} hint={t("Letters, numbers, hyphens and underscores")}>
          <TextInput value={draft.id} onValue={(id) => set({ id })} aria-label={t("Provider ID")} class="mono" />
        </Field>
        <Field label={t("Base URL")} wide>
          <TextInput
            value={draft.base_url}
            onValue={(base_url) => set({ base_url })}
            aria-label={t("Base URL")}
            class="mono"
            placeholder="https://"
          />
        </Field>
        <Field label={t("API type")}>
          <Select
            value={normalizeApiType(draft.api_type)}
            onValue={(api_type) => set({ api_type })}
            aria-label={t("API type")}
            options={[
              { value: "chat_completions", label: t("Chat Completions") },
              { value: "responses", label: t("Responses") },
              { value: "messages", label: t("Messages") },
            ]}
          />
        </Field>
        <Field label={t("Test model")} hint={t("Upstream model ID used by the connection test")}>
          <TextInput
            value={draft.test_model}
            onValue={(test_model) => set({ test_model })}
            aria-label={t("Test model")}
            class="mono"
          />
        </Field>
        <Field
          label={t("API key")}
          wide
          hint={
            draft.kind === "ollama"
              ? t("Ollama needs no key.")
              : !creating && props.provider?.has_api_key
                ? t("A key is stored. Leave empty to keep it.")
                : t(
                    "Required: the gateway sends no request to this provider until it has a key, even when a test passes.",
                  )
          }
        >
          <input
            type="password"
            autocomplete="off"
            value={apiKey}
            aria-label={t("API key")}
            placeholder={!creating && props.provider?.has_api_key ? "••••••••" : ""}
            onInput={(e) => setApiKey((e.target as HTMLInputElement).value)}
          />
        </Field>
      </div>
      <div class="endpoint-preview">
        <span class="muted small">{t("Test endpoint")}</span>
        <code data-testid="test-endpoint">{testEndpoint(draft.base_url, draft.api_type)}</code>
      </div>
      <Toggle checked={draft.enabled} onChange={(enabled) => set({ enabled })} label={t("Enabled")} />
      {testResult && (
        <div class={"notice " + (testResult.ok ? "ok" : "error")} role="status" data-testid="test-result">
          {testResult.text}
        </div>
      )}
    </Modal>
  );
}
