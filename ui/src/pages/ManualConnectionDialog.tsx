// The dialog that shows the settings any client needs to reach the gateway by hand.
import { useMemo, useState } from "preact/hooks";
import { useApp } from "../app/context";
import { icons } from "../components/icons";
import { Field, Modal, Select, Tabs, TextInput, copyText } from "../components/ui";
import { t } from "../lib/i18n";
import {
  clientKey,
  connectionBaseUrl,
  curlCommand,
  envLines,
  jsonSettings,
  type ClientFormat,
  type ConnectionSettings,
} from "../lib/connection";
import { buildTargets } from "../lib/targets";

export function ManualConnectionDialog(props: { onClose: () => void }) {
  const { snapshot, notify } = useApp();
  const targets = useMemo(() => buildTargets(snapshot), [snapshot]);
  const [client, setClient] = useState("");
  const [format, setFormat] = useState<ClientFormat>("openai");
  const [target, setTarget] = useState(targets[0]?.value ?? "velmora/auto");
  const [view, setView] = useState<"env" | "json" | "curl">("env");
  const settings: ConnectionSettings = {
    format,
    baseUrl: connectionBaseUrl(snapshot.proxy.port, format),
    model: target,
    apiKey: clientKey(client),
  };
  const text = view === "env" ? envLines(settings) : view === "json" ? jsonSettings(settings) : curlCommand(settings);
  return (
    <Modal
      title={t("Manual connection")}
      onClose={props.onClose}
      wide
      testId="manual-dialog"
      footer={
        <>
          <span class="spacer" />
          <button class="primary" onClick={props.onClose}>
            {t("Done")}
          </button>
        </>
      }
    >
      <p class="muted">
        {t("Point any client that speaks the OpenAI or Anthropic format at the gateway with these settings.")}
      </p>
      <div class="form-grid">
        <Field label={t("Client name")} hint={t("Used in the key so the logs show which client asked.")}>
          <TextInput value={client} onValue={setClient} aria-label={t("Client name")} />
        </Field>
        <Field label={t("Format")}>
          <Select<ClientFormat>
            value={format}
            onValue={setFormat}
            aria-label={t("Format")}
            options={[
              { value: "openai", label: t("OpenAI") },
              { value: "anthropic", label: t("Anthropic") },
            ]}
          />
        </Field>
        <Field label={t("Model")} wide>
          <Select
            value={target}
            onValue={setTarget}
            aria-label={t("Model")}
            options={targets.map((x) => ({
              value: x.value,
              label: x.label,
              group: x.group === "Routes" ? t("Routes") : t("Models"),
            }))}
          />
        </Field>
      </div>
      <dl class="kv">
        <dt>{t("Base URL")}</dt>
        <dd class="mono" data-testid="manual-base-url">
          {settings.baseUrl}
        </dd>
        <dt>{t("Model")}</dt>
        <dd class="mono">{settings.model}</dd>
        <dt>{t("API key")}</dt>
        <dd class="mono" data-testid="manual-key">
          {settings.apiKey}
        </dd>
      </dl>
      <Tabs
        value={view}
        onValue={setView}
        tabs={[
          { value: "env", label: t("Environment") },
          { value: "json", label: "JSON" },
          { value: "curl", label: "curl" },
        ]}
      />
      <div class="code-block">
        <pre data-testid="manual-snippet">{text}</pre>
        <button
          class="icon-button"
          title={t("Copy")}
          aria-label={t("Copy")}
          onClick={() => void copyText(text).then((ok) => ok && notify(t("Copied")))}
        >
          <icons.copy size={15} />
        </button>
      </div>
    </Modal>
  );
}
