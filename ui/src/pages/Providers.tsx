import { useRef, useState } from "preact/hooks";
import { useApp } from "../app/context";
import { useMenuDismiss } from "../app/hooks";
import { ActionButton, useAction } from "../components/action";
import { icons } from "../components/icons";
import {
  Badge,
  Empty,
  Field,
  Modal,
  PageHeader,
  RowActions,
  Select,
  TextInput,
  Toggle,
  radioGroupKeys,
} from "../components/ui";
import { errorText, t, tb, tn } from "../lib/i18n";
import {
  IMPORT_SOURCES,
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

export function apiTypeLabel(apiType: string): string {
  switch (normalizeApiType(apiType)) {
    case "responses":
      return t("Responses");
    case "messages":
      return t("Messages");
    default:
      return t("Chat Completions");
  }
}

function ProviderDialog(props: { provider: Provider | null; onClose: () => void }) {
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

export function ProvidersPage() {
  const { snapshot, run, notify } = useApp();
  const [editing, setEditing] = useState<Provider | null | undefined>(undefined);
  const [importing, setImporting] = useState(false);
  const importMenu = useRef<HTMLDivElement>(null);
  useMenuDismiss(importing, () => setImporting(false), importMenu);

  const [importFrom, importBusy] = useAction(async (source: string) => {
    setImporting(false);
    const result = await run("import_providers", { source });
    if (result)
      notify(
        t("Imported {imported} providers, skipped {skipped}.", { imported: result.imported, skipped: result.skipped }),
      );
  });

  return (
    <section class="page">
      <PageHeader
        title={t("Providers")}
        subtitle={t("Where the gateway sends requests. Keys are stored encrypted on this device.")}
        actions={
          <>
            <div class="menu-anchor" ref={importMenu}>
              <button
                onClick={() => !importBusy && setImporting(!importing)}
                aria-haspopup="menu"
                aria-expanded={importing}
                aria-disabled={importBusy || undefined}
                aria-busy={importBusy || undefined}
              >
                {importBusy ? <span class="spinner" aria-hidden="true" /> : <icons.download size={15} />} {t("Import")}
              </button>
              {importing && (
                <div class="menu" role="menu">
                  {IMPORT_SOURCES.map((source) => (
                    <button key={source} role="menuitem" onClick={() => importFrom(source)}>
                      {source === "ccswitch" ? t("From cc-switch") : t("From Pellwick")}
                    </button>
                  ))}
                </div>
              )}
            </div>
            <button class="primary" onClick={() => setEditing(null)} data-testid="add-provider">
              <icons.plus size={15} /> {t("Add provider")}
            </button>
          </>
        }
      />
      {snapshot.providers.length === 0 ? (
        <Empty title={t("No providers yet")}>{t("Add a provider to start routing requests.")}</Empty>
      ) : (
        <div class="list">
          {snapshot.providers.map((p) => {
            const count = snapshot.models.filter((m) => m.provider_id === p.id).length;
            return (
              <div class="card row" key={p.id} data-provider={p.id}>
                <div class="row-main">
                  <div class="row-title">
                    <strong>{p.name}</strong>
                    <span class="muted mono small">{p.id}</span>
                    <Badge>{presetLabel(detectPreset(p).id)}</Badge>
                    {p.kind !== "ollama" &&
                      (p.has_api_key ? (
                        <Badge tone="ok">{t("Key stored")}</Badge>
                      ) : (
                        <Badge tone="warn">{t("No key")}</Badge>
                      ))}
                  </div>
                  <div class="muted small mono">{p.base_url}</div>
                  <div class="muted small">
                    {apiTypeLabel(p.api_type)} · {tn("{count} model", "{count} models", count)}
                  </div>
                </div>
                <div class="row-actions">
                  <Toggle
                    checked={p.enabled}
                    label={p.enabled ? t("Enabled") : t("Disabled")}
                    ariaLabel={t("{name} enabled", { name: p.name })}
                    onChange={(enabled) =>
                      run("save_provider", {
                        provider: { ...p, enabled, api_type: normalizeApiType(p.api_type) },
                        originalId: p.id,
                        creating: false,
                      })
                    }
                  />
                  <ActionButton
                    aria-label={t("Test {name}", { name: p.name })}
                    onClick={() => run("test_provider", { id: p.id }).then((text) => text && notify(tb(text)))}
                    busyText={t("Testing…")}
                  >
                    <icons.bolt size={15} /> {t("Test")}
                  </ActionButton>
                  <RowActions
                    name={p.name}
                    onEdit={() => setEditing(p)}
                    remove={{
                      title: t("Delete provider"),
                      question: t("Delete {name} and its models?", { name: p.name }),
                      onConfirm: () => void run("delete_provider", { id: p.id }, t("Provider deleted")),
                    }}
                  />
                </div>
              </div>
            );
          })}
        </div>
      )}
      {editing !== undefined && <ProviderDialog provider={editing} onClose={() => setEditing(undefined)} />}
    </section>
  );
}
